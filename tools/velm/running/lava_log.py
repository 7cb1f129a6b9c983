"""A LAVA job's log read back: what `lava-run` writes to its standard error
and what `lavacli jobs logs --raw` prints. Each record is a line holding one
YAML flow mapping, `{"dt": ..., "lvl": ..., "msg": ...}` (lavacli puts "- "
before it); values may carry YAML tags (`! "325640"`), so the lines are not
JSON. read_records parses that subset: flow mappings and sequences,
double- and single-quoted scalars with YAML's escapes, plain scalars, tags.

Job (from records) is what velm needs of one job of velm-lava's: the sync
line's facts (preset, device type, job id, dispatcher), the count typed, the
board's answer to it (every `target` line up to its next prompt), the
monitor's measurements and the job's own result.
"""

import dataclasses
import datetime
import re

from ..board import PROMPT
from . import lava_job


class LogError(Exception):
    """The log is not one that velm can read; the message says why."""


# The subset of YAML's flow style that LAVA's log lines use.

_ESCAPES = {"0": "\0", "a": "\a", "b": "\b", "t": "\t", "\t": "\t", "n": "\n", "v": "\v",
            "f": "\f", "r": "\r", "e": "\x1b", " ": " ", '"': '"', "/": "/", "\\": "\\",
            "N": "\x85", "_": "\xa0", "L": "\u2028", "P": "\u2029"}
_HEX = {"x": 2, "u": 4, "U": 8}


def parse_line(line):
    """The mapping of one log line, or None for a line that holds none
    (a blank line, a header); ValueError for a malformed mapping."""
    text = line.strip()
    if text.startswith("- "):
        text = text[2:].lstrip()
    if not text.startswith("{"):
        return None
    value, end = _value(text, 0)
    if text[end:].strip():
        raise ValueError(f"text after the mapping at column {end + 1}")
    return value


def _skip(text, index):
    while index < len(text) and text[index] in " \t":
        index += 1
    return index


def _value(text, index):
    index = _skip(text, index)
    if index >= len(text):
        raise ValueError("the line ends inside a value")
    char = text[index]
    if char == "!":                  # a tag: `!`, `!!int`, `!<...>`, then the value
        end = index + 1
        while end < len(text) and text[end] not in " \t,}]":
            end += 1
        return _value(text, end)
    if char == "{":
        return _collection(text, index + 1, "}", mapping=True)
    if char == "[":
        return _collection(text, index + 1, "]", mapping=False)
    if char == '"':
        return _double(text, index + 1)
    if char == "'":
        return _single(text, index + 1)
    return _plain(text, index)


def _collection(text, index, closer, mapping):
    items = {} if mapping else []
    index = _skip(text, index)
    if index < len(text) and text[index] == closer:
        return items, index + 1
    while True:
        if mapping:
            key, index = _value(text, index)
            index = _skip(text, index)
            if index < len(text) and text[index] == ":":
                value, index = _value(text, index + 1)
            else:
                value = None
            items[str(key)] = value
        else:
            value, index = _value(text, index)
            items.append(value)
        index = _skip(text, index)
        if index >= len(text):
            raise ValueError(f"no '{closer}' closes the {'mapping' if mapping else 'sequence'}")
        if text[index] == closer:
            return items, index + 1
        if text[index] != ",":
            raise ValueError(f"'{text[index]}' where ',' or '{closer}' belongs, at column "
                             f"{index + 1}")
        index += 1


def _double(text, index):
    out = []
    while index < len(text):
        char = text[index]
        if char == '"':
            return "".join(out), index + 1
        if char == "\\":
            code = text[index + 1:index + 2]
            if code in _HEX:
                digits = text[index + 2:index + 2 + _HEX[code]]
                if len(digits) != _HEX[code] or not all(c in "0123456789abcdefABCDEF"
                                                        for c in digits):
                    raise ValueError(f"a bad \\{code} escape at column {index + 1}")
                out.append(chr(int(digits, 16)))
                index += 2 + _HEX[code]
                continue
            if code not in _ESCAPES:
                raise ValueError(f"an unknown escape \\{code} at column {index + 1}")
            out.append(_ESCAPES[code])
            index += 2
            continue
        out.append(char)
        index += 1
    raise ValueError("a quoted string that does not end")


def _single(text, index):
    out = []
    while index < len(text):
        if text[index] == "'":
            if text[index + 1:index + 2] == "'":
                out.append("'")
                index += 2
                continue
            return "".join(out), index + 1
        out.append(text[index])
        index += 1
    raise ValueError("a quoted string that does not end")


def _plain(text, index):
    end = index
    while end < len(text) and text[end] not in ",}]" and text[end:end + 2] != ": " \
            and not (text[end] == ":" and end + 1 == len(text)):
        end += 1
    return text[index:end].strip(), end


@dataclasses.dataclass
class Record:
    dt: str
    lvl: str
    msg: object


def read_records(text, name="the log"):
    """The records of a log's text, in order. A line that is no record is
    skipped; a malformed one is a LogError naming its line."""
    records = []
    for number, line in enumerate(text.splitlines(), start=1):
        try:
            value = parse_line(line)
        except ValueError as error:
            raise LogError(f"{name}: line {number} is not a LAVA log record: {error}") \
                from None
        if isinstance(value, dict) and "lvl" in value and "msg" in value:
            records.append(Record(str(value.get("dt", "")), str(value["lvl"]), value["msg"]))
    if not records:
        raise LogError(f"{name} holds no LAVA log records (lava-run's standard error, or "
                       "lavacli jobs logs --raw)")
    return records


# One job of velm-lava's, from its records.

SENDING_RE = re.compile(r"^Sending '(.*)'$", re.S)
TMP_RE = re.compile(r"/var/lib/lava/dispatcher/tmp/(\d+)/")
SHIFT_RE = re.compile(r"-icount shift=(\d+)")
BOARD_ID_RE = re.compile(r"^Board ID: (\S+)")


@dataclasses.dataclass
class Job:
    preset: str
    device_type: str
    job_id: str
    dispatcher: str | None
    device: str | None          # the board's id where the log names one
    count: int
    answer: str                 # what the board printed for the count, up to its next prompt
    # From the count typed to the rating's last line, by the dispatcher's
    # clock as the log stamps the lines (LAVA logs a line once it has read
    # it, and the prompt that follows, which no line end closes, later).
    answer_seconds: float | None
    runs_seconds: float | None  # from its start line to its end line, as logged
    icount_shift: int | None
    measurements: dict          # the monitor's test cases: their measurements
    result: str | None          # the job's own: pass or fail
    error: str | None           # its error, where it failed
    started: str | None = None  # its first record's time (UTC, as LAVA stamps it)

    @property
    def emulated(self):
        return self.device_type.startswith(lava_job.QEMU)


def job_of(records, name="the log"):
    """The Job of a log of velm-lava's; LogError when it is none."""
    facts, count, answer, typed_at, answered_at = None, None, None, None, None
    shift, device, result, error, tmp_id = None, None, None, None, None
    answered, rated_at, started_at, ended_at = False, None, None, None
    measurements = {}
    for record in records:
        message = record.msg
        if isinstance(message, str):
            match = TMP_RE.search(message)
            if match and tmp_id is None:
                tmp_id = match.group(1)
        if record.lvl in ("info", "debug") and isinstance(message, str):
            sending = SENDING_RE.match(message)
            if sending and sending.group(1).startswith(lava_job.SYNC + " "):
                facts = sending.group(1).split()
            elif sending and facts and sending.group(1).isdigit() and count is None:
                count, answer, typed_at = int(sending.group(1)), [], record.dt
            shift_match = SHIFT_RE.search(message) if message.startswith("Boot command") \
                else None
            if shift_match:
                shift = int(shift_match.group(1))
            board_id = BOARD_ID_RE.match(message)
            if board_id:
                device = board_id.group(1)
        elif record.lvl == "target" and answer is not None and answered_at is None:
            # The prompt that the count answered (with its echo) comes
            # first; the answer ends at the next one.
            text = str(message)
            if PROMPT in text:
                if answered:
                    answered_at = record.dt
            else:
                answer.append(text)
                answered = answered or text.strip() not in ("", str(count))
                if text.startswith(lava_job.RATING_LINES[1]):
                    rated_at = record.dt
                elif text.startswith("Execution starts"):
                    started_at = record.dt
                elif text == "Execution ends":
                    ended_at = record.dt
        elif record.lvl == "results" and isinstance(message, dict):
            if message.get("definition") == "velm-rating" and "measurement" in message:
                try:
                    measurements[message.get("case")] = float(message["measurement"])
                except (TypeError, ValueError):
                    pass
            if message.get("definition") == "lava" and message.get("case") == "job":
                result, error = message.get("result"), message.get("error_msg")
    if facts is None:
        raise LogError(f"{name} is not a log of a velm-lava job (no '{lava_job.SYNC} ...' line "
                       "typed: was the job written by velm-lava job?)")
    if len(facts) < 5:
        raise LogError(f"{name}: its sync line '{' '.join(facts)}' names no preset, device "
                       "type, job and dispatcher")
    if count is None:
        raise LogError(f"{name}: no count was typed (the job ended before it: "
                       f"{error or 'no error given'})")
    job_id = facts[3] if facts[3].isdigit() else tmp_id
    return Job(preset=facts[1], device_type=facts[2], job_id=job_id, dispatcher=facts[4],
               device=device, count=count, answer="\n".join(answer) + "\n",
               answer_seconds=_seconds_between(typed_at, rated_at),
               runs_seconds=_seconds_between(started_at, ended_at),
               icount_shift=shift, measurements=measurements, result=result, error=error,
               started=next((record.dt for record in records if record.dt), None))


def utc_date(stamp):
    """A record's time (LAVA stamps them in UTC, without a zone) as a results
    file's date, to the second: 2027-01-03T04:11:03+00:00; None where it is
    no time."""
    try:
        moment = datetime.datetime.fromisoformat(stamp)
    except (TypeError, ValueError):
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.isoformat(timespec="seconds")


def _seconds_between(start, end):
    try:
        return (datetime.datetime.fromisoformat(end)
                - datetime.datetime.fromisoformat(start)).total_seconds()
    except (TypeError, ValueError):
        return None
