"""velm on a board: the dialogue over its serial port, the calibration, the
validation of its report and the figures that the board's own clock gives.

The board prints the program's banner and prompt over its UART, echoes what
is typed, takes CR (or LF, or CR LF) as Enter, prints the report, and then
asks again, starting afresh as from reset: so one session calibrates and
measures without a reset. Its report is checked as every other target's
(program.validate, velm's own table of the values). Cycles per run are the
board's clock over its runs per second: the program's clock is the core's
cycle counter (or SysTick at the core clock), read at the board's clock.
"""

import dataclasses
import json
import math
import os
import time

from . import program, serialport
from . import targets as presets
from . import feed

PROMPT = feed.PROMPT
BOARD_FIELDS = {"name": str, "clock_hz": (int, float), "baud": int, "serial": str,
                "qemu": str, "qemu_machine": str, "qemu_clock_hz": (int, float),
                "bin": str, "hex": str}
START_COUNT = 1000
PROMPT_SECONDS = 10.0
# A report and the next prompt take about 1.6 KB: at 9600 baud under 2 s.
TRANSFER_SECONDS = 5.0


class BoardError(Exception):
    """The board cannot be measured; the message says why, in one line."""


@dataclasses.dataclass
class Board:
    preset: str
    name: str
    clock_hz: float
    baud: int
    serial: str
    qemu: str
    qemu_machine: str
    qemu_clock_hz: float
    image: str              # the ELF
    bin: str
    hex: str
    cycle_model: str | None
    nm: str
    objdump: str
    size: str


def load_board(preset, root=None):
    """The board of a built preset, from build/PRESET/velm-target.json."""
    try:
        target = presets.target(preset)
    except presets.UnknownTarget:
        boards = ", ".join(t.name for t in presets.targets() if t.board)
        raise BoardError(f"no board preset {preset} (the boards' presets: {boards})") from None
    build = os.path.join(root, "build", preset) if root else target.build_dir()
    path = os.path.join(build, "velm-target.json")
    try:
        with open(path, encoding="utf-8") as file:
            description = json.load(file)
    except FileNotFoundError:
        raise BoardError(f"{preset} is not built (no {path}): run cmake --workflow --preset "
                         f"{preset}") from None
    except (OSError, ValueError) as error:
        raise BoardError(f"cannot read {path}: {getattr(error, 'strerror', None) or error}") \
            from None
    found = board_from_description(preset, description, path)
    if not os.path.isfile(found.image):
        raise BoardError(f"{preset} is configured but its image {found.image} is not built: "
                         f"run cmake --workflow --preset {preset}")
    return found


def board_from_description(preset, description, path="velm-target.json"):
    board = description.get("board") if isinstance(description, dict) else None
    if not isinstance(board, dict):
        raise BoardError(f"{preset} is not a board preset ({path} describes no board)")
    for key, kind in BOARD_FIELDS.items():
        value = board.get(key)
        if not isinstance(value, kind) or isinstance(value, bool) or value == "":
            raise BoardError(f"{path}: board.{key} is {value!r}, not what a board needs")
    for key in ("clock_hz", "qemu_clock_hz", "baud"):
        if not (math.isfinite(board[key]) and board[key] > 0):
            raise BoardError(f"{path}: board.{key} is {board[key]!r}, not above 0")
    return Board(preset=preset, name=board["name"], clock_hz=board["clock_hz"],
                 baud=board["baud"], serial=board["serial"], qemu=board["qemu"],
                 qemu_machine=board["qemu_machine"], qemu_clock_hz=board["qemu_clock_hz"],
                 image=description.get("program", ""), bin=board["bin"], hex=board["hex"],
                 cycle_model=description.get("cycle_model") or None,
                 nm=description.get("nm", ""), objdump=description.get("objdump", ""),
                 size=description.get("size", ""))


# What the board says.

def text_of(data):
    """The board's bytes as text: CR LF and a lone CR read as a line's end."""
    return data.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n")


def ends_with_prompt(data):
    return text_of(data).endswith(PROMPT)


@dataclasses.dataclass
class Answer:
    """What the board printed for one count, up to its next prompt."""
    count: int
    text: str               # the report, the next banner and prompt excluded
    report: program.Report
    wall_seconds: float     # from Enter to the next prompt, on this host's clock


class Session:
    """The dialogue with one board over an open serial port."""

    def __init__(self, port, prompt_seconds=PROMPT_SECONDS, run_seconds=300.0, progress=None):
        self.port = port
        self.prompt_seconds = prompt_seconds
        self.run_seconds = run_seconds
        self.progress = progress or (lambda text: None)

    def wait_for_prompt(self):
        try:
            self.port.read_until(ends_with_prompt, self.prompt_seconds, "the board's prompt")
        except serialport.Timeout as timeout:
            heard = (f" (it sent {len(timeout.received)} bytes, none of them the prompt: is "
                     f"{getattr(self.port, 'baud', '?')} baud the board's?)"
                     if timeout.received else "")
            raise BoardError(f"no prompt from {self.port.path} within {self.prompt_seconds:g} s"
                             f"{heard}: the board may need a reset (press its reset button, or "
                             "give --reset-command)") from None
        except serialport.SerialError as error:
            raise BoardError(str(error)) from None

    def answer(self, count, seconds=None):
        """Types `count` and Enter (CR, as a terminal sends it) and reads the
        board's output up to its next prompt."""
        seconds = seconds or self.run_seconds
        started = time.monotonic()
        try:
            self.port.write(feed.answer(count, terminal=True).encode())
            data = self.port.read_until(
                lambda received: PROMPT in text_of(received)[len(str(count)):],
                seconds, f"the report of {count} runs")
        except serialport.Timeout as timeout:
            got = text_of(timeout.received)
            if program.PER_SECOND_RE.search(got) or program.TOO_SMALL_TEXT in got:
                raise BoardError(f"the board printed its report of {count} runs but did not ask "
                                 f"again within {seconds:g} s: its image must start afresh "
                                 "after each report") from None
            what = ("it stopped after 'Execution starts'" if "Execution starts" in got else
                    f"it sent {len(timeout.received)} bytes" if got else "it sent nothing")
            raise BoardError(f"no report of {count} runs within {seconds:g} s ({what})") \
                from None
        except serialport.SerialError as error:
            raise BoardError(str(error)) from None
        wall = time.monotonic() - started
        text = text_of(data)
        report_text = text[:text.rfind(PROMPT)]
        return Answer(count, report_text, program.parse_report(report_text), wall)

    def checked(self, count, seconds=None):
        """An answer whose values are right (a rating is not required):
        BoardError otherwise."""
        answer = self.answer(count, seconds)
        check_report(answer.report, answer.text, count)
        return answer


def check_report(report, text, count):
    """The checks of a board's answer `text` (read as `report`) to `count`:
    every value as it must be, and a rating unless the board found the run
    too short to rate; BoardError naming the first faults, or the board's
    refusal of the count. velm-board's and velm-lava's."""
    faults = program.validate(report, count, rated=not report.too_small)
    if faults:
        refusal = _refusal(text)
        if report.count is None and refusal:
            raise BoardError(f"the board refused {count}: {refusal}")
        raise BoardError(f"the report of {count} runs is wrong: " + "; ".join(faults[:3]))


def _refusal(text):
    for line in text.splitlines():
        if line.startswith("velm: "):
            return line
    return None


def run_timeout(count, rate, floor):
    """A bound on the wait for the report of `count` runs at about `rate`
    runs per second (None: not known yet)."""
    if not rate:
        return floor
    return max(floor, 3 * count / rate + TRANSFER_SECONDS + 10)


@dataclasses.dataclass
class Measured:
    count: int
    answer: Answer
    probes: list            # (count, interval or None) of the calibration, in order

    @property
    def runs_per_second(self):
        return self.answer.report.per_second

    @property
    def interval_seconds(self):
        return self.count / self.runs_per_second


def measure(session, runs=None, min_seconds=program.PROGRAM_MINIMUM_SECONDS,
            start_count=START_COUNT, on_board=True, attempts=4):
    """A rated run of `runs`, or of a count calibrated to at least
    `min_seconds` of the board's clock: the count grows until the program
    itself rates a run, and the rated count is sized from its interval. On a
    board its clock is real time, so a probe that the program finds too
    short but that kept this host waiting far longer shows a wrong clock."""
    probes = []
    if runs is not None:
        session.progress(f"running {runs} runs")
        answer = session.checked(runs)
        if answer.report.too_small:
            raise BoardError(f"the board found {runs} runs too short to rate (under "
                             f"{program.PROGRAM_MINIMUM_SECONDS:g} s of its clock): give more "
                             "runs, or leave --runs out to calibrate")
        return confirmed(Measured(runs, answer, probes), session, on_board)
    count, rate = min(start_count, program.MAX_RUNS), None
    for _ in range(40):
        session.progress(f"probing {count} runs")
        answer = session.checked(count, run_timeout(count, rate, session.run_seconds))
        if not answer.report.too_small:
            interval = count / answer.report.per_second
            probes.append((count, interval))
            if interval >= min_seconds:
                return confirmed(Measured(count, answer, probes), session, on_board)
            break
        probes.append((count, None))
        waited = max(answer.wall_seconds - transfer_seconds(len(answer.text), session.port),
                     0.0)
        if on_board and waited > 10 * max(min_seconds, program.PROBE_SECONDS):
            raise BoardError(f"the board found {count} runs too short to rate, but they kept "
                             f"this host waiting {waited:.1f} s: is its clock what the build "
                             "declares?")
        if count >= program.MAX_RUNS:
            raise BoardError(f"even {count} runs were too short for the board to rate")
        growth = grow_by(waited)
        rate = count / waited if waited > 0 else None
        count = min(program.MAX_RUNS, math.ceil(count * growth))
    else:
        raise BoardError("the calibration did not reach a rated run")
    # Sized from the program's own interval.
    for _ in range(attempts):
        count = max(count + 1, program.count_for(min_seconds, count, interval))
        rate = answer.report.per_second
        session.progress(f"rating {count} runs")
        answer = session.checked(count, run_timeout(count, rate, session.run_seconds))
        if answer.report.too_small:
            probes.append((count, None))
            interval = min_seconds / 2
            continue
        interval = count / answer.report.per_second
        probes.append((count, interval))
        if interval >= min_seconds:
            return confirmed(Measured(count, answer, probes), session, on_board)
    raise BoardError(f"{count} runs still took under {min_seconds:g} s of the board's clock")


# A rated run on a board is refused unless the time that it kept this host
# waiting (less the report's time on the wire) agrees with the interval that
# the board's clock gives: within WALL_SHARE of it and WALL_SLACK seconds
# below, WALL_LATE seconds above (a USB serial adapter's latency).
WALL_SHARE, WALL_SLACK, WALL_LATE = 0.1, 0.5, 2.0


def confirmed(measured, session, on_board):
    """`measured`, once this host's clock confirms the board's: a board whose
    clock is not the one its build declares (or that reports runs it did
    not make) is refused. QEMU's model of a board keeps its own virtual
    clock, which no host clock confirms."""
    if not on_board:
        return measured
    interval = measured.interval_seconds
    # The report's time on the wire may be all of its characters at the
    # baud rate, or nothing (a pty): it is taken off only for the upper bound.
    waited = measured.answer.wall_seconds
    on_wire = transfer_seconds(len(measured.answer.text), session.port)
    if not (interval * (1 - WALL_SHARE) - WALL_SLACK <= waited
            and waited - on_wire <= interval * (1 + WALL_SHARE) + WALL_LATE):
        raise BoardError(f"the board's clock gives {measured.count} runs {interval:.2f} s, but "
                         f"they kept this host waiting {waited:.2f} s: is its clock what the "
                         "build declares?")
    return measured


def grow_by(waited):
    """How much a probe's count grows: from the time that it kept this host
    waiting, towards a probe past the program's minimum."""
    if waited <= 0:
        return program.GROWTH[1]
    return min(program.GROWTH[1], max(program.GROWTH[0], program.PROBE_SECONDS / waited))


def transfer_seconds(characters, port):
    """The time that `characters` take on the wire at the port's baud (8N1:
    ten bits a character)."""
    return characters * 10 / port.baud if getattr(port, "baud", None) else 0.0


# The figures.

def figures(runs_per_second, clock_hz):
    """Cycles per run (the board's clock over its runs per second), runs
    per second, runs per second per MHz of the board's clock."""
    if not (runs_per_second > 0 and clock_hz > 0):
        raise ValueError("runs per second and the clock must be above 0")
    return {"cycles_per_run": clock_hz / runs_per_second,
            "runs_per_second": runs_per_second,
            "runs_per_second_per_mhz": runs_per_second / (clock_hz / 1e6)}


def against_model(cycles_per_run, band):
    """The measured cycles per run against a model's band (low, estimate,
    high): (measured / estimate, where it falls)."""
    low, estimate, high = band
    where = ("within the model's band" if low <= cycles_per_run <= high else
             "below the model's band" if cycles_per_run < low else "above the model's band")
    return cycles_per_run / estimate, where


def mhz(hz):
    return f"{hz / 1e6:g} MHz"
