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
    # From the arrival of the start line to that of "Execution ends", on
    # this host's clock: the runs, with the same wire's latency at both
    # ends. None when either line did not come.
    runs_seconds: float | None = None


class Arrivals:
    """When, on this host's clock, the board's start line and its end line
    had come: fed all that was received after each read."""

    def __init__(self, count, clock):
        self.start_line = f"Execution starts, {count} runs through Velmorain\n"
        self.clock = clock
        self.started = self.ended = None

    def __call__(self, received):
        if self.ended is not None:
            return
        text = text_of(received)
        now = self.clock()
        if self.started is None and self.start_line in text:
            self.started = now
        if self.started is not None and "\nExecution ends\n" in text:
            self.ended = now

    @property
    def runs_seconds(self):
        return None if self.ended is None else self.ended - self.started


class Session:
    """The dialogue with one board over an open serial port."""

    def __init__(self, port, prompt_seconds=PROMPT_SECONDS, run_seconds=300.0, progress=None,
                 clock=time.monotonic):
        self.port = port
        self.prompt_seconds = prompt_seconds
        self.run_seconds = run_seconds
        self.progress = progress or (lambda text: None)
        self.clock = clock      # this host's clock, read as each piece of output comes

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
        arrivals = Arrivals(count, self.clock)

        def done(received):
            arrivals(received)
            return PROMPT in text_of(received)[len(str(count)):]

        started = self.clock()
        try:
            self.port.write(feed.answer(count, terminal=True).encode())
            data = self.port.read_until(done, seconds, f"the report of {count} runs")
        except serialport.Timeout as timeout:
            got = text_of(timeout.received)
            if program.PER_SECOND_RE.search(got) or program.TOO_SMALL_TEXT in got:
                raise BoardError(f"the board printed its report of {count} runs but did not ask "
                                 f"again within {seconds:g} s: its image must start afresh "
                                 "after each report") from None
            raise BoardError(f"no report of {count} runs within {seconds:g} s "
                             f"({_how_far(timeout.received, arrivals, self.clock())})") from None
        except serialport.SerialError as error:
            raise BoardError(str(error)) from None
        wall = self.clock() - started
        text = text_of(data)
        report_text = text[:text.rfind(PROMPT)]
        return Answer(count, report_text, program.parse_report(report_text), wall,
                      arrivals.runs_seconds)

    def checked(self, count, seconds=None):
        """An answer whose values are right (a rating is not required):
        BoardError otherwise."""
        answer = self.answer(count, seconds)
        check_report(answer.report, answer.text, count)
        return answer


def _how_far(received, arrivals, now):
    """What the board sent of a report that did not come whole in time."""
    got = text_of(received)
    if arrivals.ended is not None:
        return (f"its runs ended {arrivals.runs_seconds:.1f} s after its start line; "
                f"{len(received)} bytes came, the report still unfinished "
                f"{now - arrivals.ended:.1f} s after its end line")
    if arrivals.started is not None:
        return (f"it stopped after 'Execution starts', {now - arrivals.started:.1f} s "
                "before: its runs did not end")
    return f"it sent {len(received)} bytes" if got else "it sent nothing"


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
    # How this host's clock confirmed the board's interval: (its seconds,
    # their share off the board's interval, what is allowed, between what);
    # None where nothing confirms it (QEMU).
    confirmation: tuple | None = None

    @property
    def runs_per_second(self):
        return self.answer.report.per_second

    @property
    def interval_seconds(self):
        return self.count / self.runs_per_second


def runs_seconds(answer, port):
    """How long the runs of `answer` took on this host's clock: from its
    start line's arrival to its end line's, else (either line lost) the
    whole wait less the report's time on the wire."""
    if answer.runs_seconds is not None:
        return answer.runs_seconds
    return max(answer.wall_seconds - transfer_seconds(len(answer.text), port), 0.0)


def measure(session, runs=None, min_seconds=program.PROGRAM_MINIMUM_SECONDS,
            start_count=START_COUNT, on_board=True, attempts=4):
    """A rated run of `runs`, or of a count calibrated to at least
    `min_seconds` of the board's clock (on a board, at least the interval
    that this host's check of its clock needs): the count grows until the
    program itself rates a run, and the rated count is sized from its
    interval. On a board its clock is real time, so a probe that the
    program finds too short but whose runs took far longer on this host's
    clock shows a wrong clock."""
    probes = []
    if on_board:
        min_seconds = max(min_seconds, confirmable_seconds())
    if runs is not None:
        session.progress(f"running {runs:,} runs")
        answer = session.checked(runs)
        if answer.report.too_small:
            raise BoardError(f"the board found {runs} runs too short to rate (under "
                             f"{program.PROGRAM_MINIMUM_SECONDS:g} s of its clock): give more "
                             "runs, or leave --runs out to calibrate")
        probes.append((runs, runs / answer.report.per_second))
        return confirmed(Measured(runs, answer, probes), session, on_board)
    count, rate = min(start_count, program.MAX_RUNS), None
    for _ in range(40):
        session.progress(f"probing {count:,} runs")
        answer = session.checked(count, run_timeout(count, rate, session.run_seconds))
        if not answer.report.too_small:
            interval = count / answer.report.per_second
            probes.append((count, interval))
            if interval >= min_seconds:
                return confirmed(Measured(count, answer, probes), session, on_board)
            break
        probes.append((count, None))
        waited = runs_seconds(answer, session.port)
        if on_board and waited > 10 * max(min_seconds, program.PROBE_SECONDS):
            raise BoardError(f"the board found {count} runs too short to rate (under "
                             f"{program.PROGRAM_MINIMUM_SECONDS:g} s of its clock), but this "
                             f"host's clock saw {waited:.1f} s from its start line to its end "
                             "line: its clock is not the one its build declares")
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
        session.progress(f"rating {count:,} runs")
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


# A rated run on a board is confirmed by this host's clock: the time from
# the arrival of its start line to that of its end line, which the same
# wire delays alike, must be the board's interval within CLOCK_SHARE of it
# and HOST_SLACK seconds. A clock wrong by CLOCK_WRONG (10 %) is off by a
# share of at least CLOCK_WRONG / (1 + CLOCK_WRONG) (1/11: a clock 10 %
# fast), which the check refuses at any interval from confirmable_seconds()
# up, even when this host misjudges the two arrivals by HOST_ERROR seconds
# (a USB adapter's 16 ms latency timer at each end, a busy host's wake-up).
CLOCK_SHARE, HOST_SLACK = 0.03, 0.05
CLOCK_WRONG, HOST_ERROR = 0.10, 0.05
HOST_CLOCK = "this host's clock"


def allowed_seconds(interval):
    """How far this host's time of the runs may be off the board's interval."""
    return CLOCK_SHARE * interval + HOST_SLACK


def confirmable_seconds():
    """The shortest interval at which a clock wrong by CLOCK_WRONG is
    refused despite HOST_ERROR."""
    return (HOST_SLACK + HOST_ERROR) / (CLOCK_WRONG / (1 + CLOCK_WRONG) - CLOCK_SHARE)


def clock_agreement(interval, host_seconds):
    """(the share by which this host's time of the runs is off the board's
    interval, the share allowed, whether it is within it)."""
    allowed = allowed_seconds(interval)
    off = host_seconds - interval
    return off / interval, allowed / interval, abs(off) <= allowed


def confirmed(measured, session, on_board, again=True, clock=HOST_CLOCK):
    """`measured`, once this host's clock confirms the board's: a board whose
    clock is not the one its build declares (or that reports runs it did
    not make) is refused. A run that disagrees is made once more, so that
    one delay of this host's is not taken for the board's clock; a session
    that cannot run again (None: a log read back, timed by `clock`) is
    refused at once. QEMU's model of a board keeps its own virtual clock,
    which no host clock confirms."""
    if not on_board:
        return measured
    if measured.answer.runs_seconds is None:
        return confirmed_by_wait(measured, session)
    interval = measured.interval_seconds
    host = measured.answer.runs_seconds
    share, allowed, within = clock_agreement(interval, host)
    if within:
        return dataclasses.replace(measured, confirmation=(
            host, share, f"allowed ±{allowed:.1%}", "from the start line to the end line"))
    seen = (f"the board's clock gives {measured.count} runs {interval:.3f} s, but {clock} "
            f"saw {host:.3f} s from its start line to its end line ({share:+.1%}, "
            f"beyond {allowed:.1%})")
    verdict = "its clock is not the one its build declares (or it reports runs that it did not " \
        "make)"
    if getattr(session, "checked", None) is None:
        raise BoardError(f"{seen}: {verdict}")
    if not again:
        raise BoardError(f"{seen}, twice: {verdict}")
    session.progress(f"measuring again: {seen}")
    answer = session.checked(measured.count,
                             run_timeout(measured.count, measured.runs_per_second,
                                         session.run_seconds))
    if answer.report.too_small:
        raise BoardError(f"{seen}; measured again, the board found the same count too short "
                         "to rate")
    return confirmed(Measured(measured.count, answer,
                              measured.probes + [(measured.count, measured.count
                                                  / answer.report.per_second)]),
                     session, on_board, again=False, clock=clock)


# Where only the whole wait is known (the start or end line's arrival not
# seen), the wait, less the report's time on the wire, must be the interval
# within WALL_SHARE of it and WALL_SLACK seconds below, WALL_LATE seconds
# above: a looser check, which a clock a tenth off may pass.
WALL_SHARE, WALL_SLACK, WALL_LATE = 0.1, 0.5, 2.0


def confirmed_by_wait(measured, session):
    """`measured`, once the whole wait for its answer agrees with the board's
    interval; BoardError otherwise."""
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
    return dataclasses.replace(measured, confirmation=(
        waited, (waited - interval) / interval,
        f"allowed -{WALL_SHARE:.0%} - {WALL_SLACK:g} s to +{WALL_SHARE:.0%} + {WALL_LATE:g} s",
        "from the count typed to the report"))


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
