"""Running a built velm program and reading its report: shared by the
measurement script and velm-matrix.

A report is valid when every value row and the expected line beneath it
both read as velm's own table of the values (EXPECTED_VALUES) says, the run
counter (Arr_2_Glob[8][7]) shows the count plus 10 and the two Ptr_Comp
addresses equal each other.

A rating is valid only when the system's clock confirms it: the interval the
program reports (its count over its runs per second) must agree with the
processor time that the operating system counted for the process, less the
processor time of its start-up and report (measured by a run of one), within
CLOCK_TOLERANCE of it plus CLOCK_SLACK_SECONDS.
"""

import dataclasses
import math
import re
import subprocess

from . import hostclock, processes
from . import feed
# The workload's facts (its run counter's limit, the values that every report
# must show) are the workload module's.
from .workload import ADDRESS, EXPECTED_VALUES, MAX_RUNS, RUN_COUNTER, SOME  # noqa: F401

VALUE_LABELS = tuple(label for label, _, _ in EXPECTED_VALUES)
LABEL_WIDTH = 21
EXPECTED_PREFIX = "        should be:   "
START_RE = re.compile(r"^Execution starts, (-?\d+) runs through Velmorain$", re.M)
MICROSECONDS_RE = re.compile(r"^Microseconds for one run through Velmorain: +(\S+) $", re.M)
PER_SECOND_RE = re.compile(r"^Velmorains per Second: +(\S+) $", re.M)
TOO_SMALL_TEXT = "Measured time too small to obtain meaningful results"


@dataclasses.dataclass
class Report:
    count: int | None               # from the start line
    ended: bool                     # "Execution ends" was printed
    rows: list                      # (label, value, expected), in order
    microseconds: float | None      # per run, as printed (one decimal)
    per_second: float | None        # runs per second
    too_small: bool
    rating_lines: tuple = (0, 0)    # how many microseconds and runs-per-second lines


def parse_report(text):
    """Reads the program's standard output; missing parts stay None or empty."""
    lines = text.split("\n")
    rows = []
    for index, line in enumerate(lines[:-1]):
        following = lines[index + 1]
        if following.startswith(EXPECTED_PREFIX) and not line.startswith(EXPECTED_PREFIX):
            rows.append((line[:LABEL_WIDTH].strip(), line[LABEL_WIDTH:],
                         following[len(EXPECTED_PREFIX):]))
    start = START_RE.search(text)
    microseconds = MICROSECONDS_RE.search(text)
    per_second = PER_SECOND_RE.search(text)
    return Report(
        count=int(start.group(1)) if start else None,
        ended="\nExecution ends\n" in text,
        rows=rows,
        microseconds=_number(microseconds),
        per_second=_number(per_second),
        too_small=TOO_SMALL_TEXT in text,
        rating_lines=(len(MICROSECONDS_RE.findall(text)), len(PER_SECOND_RE.findall(text))),
    )


def _number(match):
    if match is None:
        return None
    try:
        return float(match.group(1))
    except ValueError:
        return None


def validate(report, count, rated=True):
    """The faults of a report of `count` runs (one or more); empty when it is
    correct. `rated`: a rating must follow the values."""
    faults = []
    if report.count != count:
        faults.append(f"start line shows {report.count} runs, not {count}")
    if not report.ended:
        faults.append("no 'Execution ends' line")
    labels = tuple(label for label, _, _ in report.rows)
    if labels != VALUE_LABELS:
        faults.append(f"report has {len(report.rows)} of {len(VALUE_LABELS)} value rows"
                      if len(labels) < len(VALUE_LABELS) and labels == VALUE_LABELS[:len(labels)]
                      else "report rows are not the expected ones")
        return faults
    addresses = []
    for number, ((label, value, expected_line), (_, must_be, must_read)) in enumerate(
            zip(report.rows, EXPECTED_VALUES), start=1):
        if expected_line != must_read:
            faults.append(f"row {number} {label} says it should be {expected_line!r}, "
                          f"not {must_read!r}")
        if must_be is RUN_COUNTER:
            if value != str(count + 10):
                faults.append(f"{label} is {value}, expected {count + 10}")
        elif must_be is ADDRESS:
            addresses.append(value)
            if not re.fullmatch(r"-?\d+", value):
                faults.append(f"{label} is {value!r}, not an address")
        elif value != must_be:
            faults.append(f"row {number} {label} is {value!r}, expected {must_be!r}")
    if len(set(addresses)) != 1:
        faults.append(f"the two Ptr_Comp rows differ: {addresses[0]} and {addresses[1]}")
    if not rated:
        return faults
    if report.too_small:
        faults.append("measured time too small for a rating")
    elif report.per_second is None or report.microseconds is None:
        faults.append("no rating")
    else:
        faults += rating_faults(report)
    return faults


# The program prints both rating lines with one decimal, from single
# precision: each is within half a unit of its last place and a few parts in
# 10^7 of the exact figure.
PRINTED_ERROR = 0.05
SINGLE_PRECISION_ERROR = 1e-6


def rating_faults(report):
    """Why a report's two rating lines are not one rating: a line given
    twice (or with a too-small message), runs per second that are not a
    positive number, or microseconds for one run that are not 10^6 over
    the runs per second as the program computes and prints them. Every
    runner's validation of a rated report, whatever carried it."""
    microseconds, per_second = report.microseconds, report.per_second
    lines = report.rating_lines
    if lines != (1, 1):
        return [f"the report holds {lines[0]} microseconds lines and {lines[1]} "
                "runs-per-second lines, not one of each"]
    if report.too_small:
        return ["the report holds both a rating and the too-small message"]
    if not (math.isfinite(per_second) and per_second > 0):
        return [f"rating is {per_second} runs per second"]
    if not (math.isfinite(microseconds) and microseconds >= 0):
        return [f"rating is {microseconds} microseconds for one run"]
    expected = 1e6 / per_second
    # The runs per second's own error, carried into 10^6 over them.
    carried = expected * (PRINTED_ERROR + SINGLE_PRECISION_ERROR * per_second) / per_second
    allowed = PRINTED_ERROR + SINGLE_PRECISION_ERROR * microseconds + carried
    if abs(microseconds - expected) > allowed:
        return [f"the rating's lines disagree: {microseconds:.1f} microseconds for one run, "
                f"but {per_second:.1f} runs per second make {expected:.1f}"]
    return []


def image_sections(size_tool, program):
    """(text, data, bss) in bytes, as the toolchain's size prints them."""
    result = processes.run([size_tool, program])
    if result.returncode != 0:
        raise subprocess.CalledProcessError(result.returncode, size_tool)
    text, data, bss = result.stdout.splitlines()[1].split()[:3]
    return int(text), int(data), int(bss)


class Invalid(Exception):
    """A run that cannot be rated: a bad exit status or report, or a rating
    that the system's clock does not confirm; the message says why, and
    `figures` holds the refused run's figures where it has them."""

    def __init__(self, message, figures=None, stderr=None):
        super().__init__(message)
        self.figures = figures
        self.stderr = stderr            # a failed run's whole standard error


def run(command, count, timeout=None, cpu=None, counter=None):
    """Runs the program once with `count` on standard input: a
    processes.Finished, whose processor time is that of this process alone
    (an emulator's included, under one), and its cycles where `counter` counts them."""
    try:
        return feed.run(command, count, timeout=timeout, cpu=cpu, counter=counter)
    except OSError as error:
        raise Invalid(f"cannot run {command[0]}: {error.strerror}") from None
    except hostclock.Refused as error:
        raise Invalid(f"cannot count the cycles of {command[0]}: {error}") from None


def _ran(result, what):
    if result.returncode != 0:
        line = processes.why(result.stderr) or "no message"
        raise Invalid(f"{what} exited with status {result.returncode}: {line[:300]}",
                      stderr=result.stderr)
    return parse_report(result.stdout)


def check_report(command, timeout=None, count=1):
    """A run of `count` (one): its report's values against velm's table.
    Returns the run's processor time, the program's start-up and report,
    which the clock check subtracts from every rated run's."""
    result = run(command, count, timeout)
    faults = validate(_ran(result, f"a run of {count}"), count, rated=False)
    if faults:
        raise Invalid("; ".join(faults[:3]))
    return result.cpu_seconds


# The program rates only intervals of two seconds or more.
PROGRAM_MINIMUM_SECONDS = 2.0
# The longest --min-seconds that the tools take.
MAX_MIN_SECONDS = 3600
# A calibration probe aims at this interval: past the program's minimum.
PROBE_SECONDS = 1.3 * PROGRAM_MINIMUM_SECONDS
GROWTH = (2, 100)           # the least and most a probe's count grows by
MARGIN = 1.25               # a rated run's count aims this far past the minimum
CLOCK_TOLERANCE = 0.10
CLOCK_SLACK_SECONDS = 0.25


def count_for(min_seconds, probe_count, probe_seconds, max_count=MAX_RUNS, margin=MARGIN):
    """The run count that should take at least `min_seconds`, from a probe of
    `probe_count` runs whose interval was `probe_seconds`; never above `max_count`."""
    if probe_count < 1:
        raise ValueError("probe_count must be at least 1")
    if probe_seconds <= 0:
        return max_count
    wanted = math.ceil(min_seconds * margin * probe_count / probe_seconds)
    return max(1, min(max_count, wanted))


@dataclasses.dataclass
class Probe:
    interval: float | None      # the program's measured interval; None: too short to rate
    cpu_seconds: float          # the processor time the system counted


def probe(command, timeout=None, cpu=None):
    """A probing run of a count: validated; the program's interval, if it rated."""
    def run_count(count):
        result = run(command, count, timeout, cpu)
        report = _ran(result, f"a probe of {count} runs")
        faults = validate(report, count, rated=not (report.too_small and report.count == count))
        if faults:
            raise Invalid(f"a probe of {count} runs: " + "; ".join(faults[:3]))
        interval = None if report.too_small else count / report.per_second
        return Probe(interval, result.cpu_seconds)
    return run_count


def calibrate(run_count, min_seconds, startup_seconds, start_count=1000, max_count=MAX_RUNS,
              progress=None):
    """A run count whose interval, as the program measures it, is at least
    `min_seconds`. The count grows until the program itself rates; the next
    is computed from the program's interval. The system's processor time less
    the start-up only guides how fast a count grows while the program does
    not rate yet: a slow start-up cannot make the count too small."""
    count = min(start_count, max_count)
    while True:
        if progress:
            progress(f"probing {count} runs")
        result = run_count(count)
        if result.interval is not None:
            return count_for(min_seconds, count, result.interval, max_count)
        loop = result.cpu_seconds - startup_seconds
        if loop > 10 * max(min_seconds, PROBE_SECONDS):
            raise Invalid(f"the program found {count} runs too short to rate, but the system "
                          f"counted {loop:.2f} s of processor time for them")
        if count >= max_count:
            raise Invalid(f"even {count} runs were too short for the program to rate")
        growth = PROBE_SECONDS / loop if loop > 0 else GROWTH[1]
        count = min(max_count, math.ceil(count * min(GROWTH[1], max(GROWTH[0], growth))))


def clock_fault(figures):
    """Why the system's clock does not confirm a rated run, or None."""
    counted = figures["cpu_seconds"] - figures["startup_seconds"]
    interval = figures["interval_seconds"]
    if abs(interval - counted) <= CLOCK_TOLERANCE * max(counted, 0) + CLOCK_SLACK_SECONDS:
        return None
    return (f"the system's clock does not confirm the rating: the program reported "
            f"{interval:.3f} s for {figures['count']} runs, the system counted "
            f"{counted:.3f} s of processor time ({figures['cpu_seconds']:.3f} s less "
            f"{figures['startup_seconds']:.3f} s of start-up)")


def rated_figures(result, count, startup_seconds, cpu, check_clock=True, what=None,
                  startup_cycles=None):
    """The figures of a finished run of `count`, validated and confirmed by
    the system's clock (unless `check_clock` is false); None when the program
    found the interval too short to rate. With the run's counted cycles and
    the start-up's, its cycles per run."""
    what = what or f"a run of {count}"
    report = _ran(result, what)
    if report.too_small and report.count == count and not validate(report, count, rated=False):
        return None
    faults = validate(report, count)
    if faults:
        raise Invalid(f"{what}: " + "; ".join(faults[:3]))
    figures = {"runs_per_second": report.per_second, "microseconds": report.microseconds,
               "count": count, "cpu_seconds": round(result.cpu_seconds, 3),
               "startup_seconds": round(startup_seconds, 3),
               "interval_seconds": round(count / report.per_second, 4),
               "wall_seconds": round(result.wall_seconds, 3), "cpu": cpu}
    if result.cycles is not None and startup_cycles is not None:
        figures["cycles"] = result.cycles
        try:
            figures["cycles_per_run"] = round(hostclock.counted_per_run(
                result.cycles, count, startup_cycles), 2)
        except (hostclock.Refused, ValueError) as error:
            raise Invalid(f"{what}: {error}", figures) from None
    fault = clock_fault(figures) if check_clock else None
    if fault:
        raise Invalid(fault if what.startswith("a run of") else f"{what}: {fault}", figures)
    return figures


def rated_run(command, count, startup_seconds, timeout=None, cpu=None, check_clock=True,
              counter=None, startup_cycles=None):
    """One validated run of `count`, confirmed by the system's clock (unless
    `check_clock` is false: a real board's clock, which this system does not
    count): its figures; None when the program found the interval too short
    to rate."""
    result = run(command, count, timeout, cpu, counter if startup_cycles is not None else None)
    return rated_figures(result, count, startup_seconds, cpu, check_clock,
                         startup_cycles=startup_cycles)


def startup_cycles(command, counter, timeout=None, cpu=None):
    """The counted cycles of a run of one, validated: the start-up and
    report that a rated run's cycles less."""
    result = run(command, 1, timeout, cpu, counter)
    faults = validate(_ran(result, "a run of 1"), 1, rated=False)
    if faults:
        raise Invalid("; ".join(faults[:3]))
    return result.cycles


# What each copy of a run of several prints before it reads its count.
PROMPT = feed.PROMPT


def rated_copies(command, count, min_seconds, startup_seconds, cpus, timeout=None,
                 check_clock=True, attempts=4):
    """A run of `count` in each of len(cpus) copies at once, each pinned to
    its processor and given its count only when every copy has printed its
    prompt; each copy validated and confirmed by the system's clock as a
    single run is. Copies that run faster than the single copy that the
    count was calibrated on, short of `min_seconds` (or too short for the
    program to rate), are all run again at a count grown from the shortest.
    Returns (count, each copy's figures); raises Invalid, with the figures
    of the copies that did rate, when one copy fails, and Crowded when a
    copy's wall time disagrees with its interval."""
    for _ in range(attempts):
        try:
            results = processes.run_together([command] * len(cpus), cpus, feed.answer(count),
                                             PROMPT, timeout)
        except OSError as error:
            raise Invalid(f"cannot run {command[0]}: {error.strerror}") from None
        figures = copies_figures(results, count, startup_seconds, cpus, check_clock)
        if all(each and each["interval_seconds"] >= min_seconds for each in figures) \
                or count >= MAX_RUNS:
            return count, figures
        rated = [each["interval_seconds"] for each in figures if each]
        count = (min(MAX_RUNS, count * GROWTH[0]) if len(rated) < len(figures) else
                 max(count + 1, count_for(min_seconds, count, min(rated))))
    raise Invalid(f"{count} runs in each of {len(cpus)} copies still took under "
                  f"{min_seconds:g} s")


class Crowded(Invalid):
    """A round of copies in which a copy did not have its processor to
    itself while the others ran: the round is refused, not the program."""


def crowding_fault(figures):
    """Why a copy's wall time, from the copies' common start to its end,
    does not agree with its interval as a run that has its processor to
    itself does (within CLOCK_TOLERANCE plus CLOCK_SLACK_SECONDS), or None."""
    wall, interval = figures["wall_seconds"], figures["interval_seconds"]
    if abs(wall - interval) <= CLOCK_TOLERANCE * interval + CLOCK_SLACK_SECONDS:
        return None
    if wall > interval:
        return (f"its processor was not its own: {wall:.3f} s passed from its count to its "
                f"end for its {interval:.3f} s interval (other work took "
                f"{1 - interval / wall:.0%} of it)")
    return (f"its interval, {interval:.3f} s, is longer than the {wall:.3f} s from its count "
            "to its end")


def copies_figures(results, count, startup_seconds, cpus, check_clock=True):
    """The figures of the copies' finished runs, None for a copy that the
    program found too short to rate: every copy validated, one that fails
    fails them all; then each copy's wall time against its interval, one
    that disagrees refusing the round (Crowded)."""
    figures, faults, crowded = [], [], []
    for number, (result, cpu) in enumerate(zip(results, cpus), start=1):
        what = f"copy {number} of {len(cpus)} (processor {cpu}), a run of {count}"
        try:
            figured = rated_figures(result, count, startup_seconds, cpu, check_clock, what)
        except Invalid as error:
            faults.append(str(error))
            if error.figures:
                figures.append(error.figures)
            continue
        figures.append(figured)
        fault = crowding_fault(figured) if figured and check_clock else None
        if fault:
            crowded.append(f"{what}: {fault}")

    def joined(messages, what):
        return messages[0] + (f" (and {len(messages) - 1} more copies {what})"
                              if len(messages) > 1 else "")
    if faults:
        raise Invalid(joined(faults, "failed"), figures)
    if crowded:
        raise Crowded(joined(crowded, "so"), figures)
    return figures


def rated_run_at_least(command, count, min_seconds, startup_seconds, timeout=None, cpu=None,
                       attempts=4, check_clock=True, counter=None, startup_cycles=None):
    """A rated run whose interval is at least `min_seconds`: a run that falls
    short is made again at a count grown from its interval.
    Returns (count, figures)."""
    for _ in range(attempts):
        counted = {"counter": counter, "startup_cycles": startup_cycles} if counter else {}
        figures = rated_run(command, count, startup_seconds, timeout, cpu, check_clock, **counted)
        if figures is None:
            # Faster than calibrated, past what the margin allows.
            count = min(MAX_RUNS, max(count + 1, math.ceil(count * GROWTH[0])))
            continue
        if figures["interval_seconds"] >= min_seconds or count >= MAX_RUNS:
            return count, figures
        count = max(count + 1, count_for(min_seconds, count, figures["interval_seconds"]))
    raise Invalid(f"{count} runs still took under {min_seconds:g} s")
