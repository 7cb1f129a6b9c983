"""Running a built velm program and reading its report: shared by the
measurement script and velm-matrix.

A report is valid when every value row equals the expected line printed
beneath it, except the two that the program cannot know in advance: the run
counter (Arr_2_Glob[8][7], the count plus 10) and the two Ptr_Comp addresses,
which must equal each other.
"""

import dataclasses
import math
import os
import re
import subprocess
import time

# The program refuses counts that would carry its run counter past the largest int.
MAX_RUNS = 2**31 - 11

VALUE_LABELS = (
    "Int_Glob:", "Bool_Glob:", "Ch_1_Glob:", "Ch_2_Glob:", "Arr_1_Glob[8]:", "Arr_2_Glob[8][7]:",
    "Ptr_Comp:", "Discr:", "Enum_Comp:", "Int_Comp:", "Str_Comp:",
    "Ptr_Comp:", "Discr:", "Enum_Comp:", "Int_Comp:", "Str_Comp:",
    "Int_1_Loc:", "Int_2_Loc:", "Int_3_Loc:", "Enum_Loc:", "Str_1_Loc:", "Str_2_Loc:",
)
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
    )


def _number(match):
    if match is None:
        return None
    try:
        return float(match.group(1))
    except ValueError:
        return None


def validate(report, count):
    """The faults of a report of `count` runs; empty when it is correct."""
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
    for number, (label, value, expected) in enumerate(report.rows, start=1):
        if label == "Arr_2_Glob[8][7]:":
            if value != str(count + 10):
                faults.append(f"{label} is {value}, expected {count + 10}")
        elif label == "Ptr_Comp:":
            addresses.append(value)
            if not re.fullmatch(r"-?\d+", value):
                faults.append(f"{label} is {value!r}, not an address")
        elif value != expected:
            faults.append(f"row {number} {label} is {value!r}, expected {expected!r}")
    if len(set(addresses)) != 1:
        faults.append(f"the two Ptr_Comp rows differ: {addresses[0]} and {addresses[1]}")
    if report.too_small:
        faults.append("measured time too small for a rating")
    elif report.per_second is None or report.microseconds is None:
        faults.append("no rating")
    elif not (math.isfinite(report.per_second) and report.per_second > 0):
        faults.append(f"rating is {report.per_second} runs per second")
    return faults


def image_sections(size_tool, program):
    """(text, data, bss) in bytes, as the toolchain's size prints them."""
    result = subprocess.run([size_tool, program], capture_output=True, text=True, check=True)
    text, data, bss = result.stdout.splitlines()[1].split()[:3]
    return int(text), int(data), int(bss)


@dataclasses.dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    cpu_seconds: float      # the process's own processor time (an emulator's, under one)
    wall_seconds: float


def run(command, count, timeout=None):
    """Runs the program once with `count` on standard input."""
    before = os.times()
    started = time.monotonic()
    try:
        result = subprocess.run(command, input=f"{count}\n".encode(),
                                capture_output=True, timeout=timeout, check=False)
    finally:
        wall = time.monotonic() - started
        after = os.times()
    # Children's processor time grows by that of the child just reaped.
    cpu = (after.children_user + after.children_system
           - before.children_user - before.children_system)
    return Run(result.returncode, result.stdout.decode("latin-1"),
               result.stderr.decode("latin-1"), cpu, wall)


def count_for(min_seconds, probe_count, probe_seconds, max_count=MAX_RUNS, margin=1.25):
    """The run count that should take at least `min_seconds`, from a probe of
    `probe_count` runs that took `probe_seconds`; never above `max_count`."""
    if probe_count < 1:
        raise ValueError("probe_count must be at least 1")
    if probe_seconds <= 0:
        return max_count
    wanted = math.ceil(min_seconds * margin * probe_count / probe_seconds)
    return max(1, min(max_count, wanted))


class Invalid(Exception):
    """A run that cannot be rated: a bad exit status or report; the message says why."""


def calibrate(command, min_seconds, max_count=MAX_RUNS, timeout=None, progress=None,
              start_count=1000, probe_seconds=0.25):
    """Estimates a run count whose measured interval is at least `min_seconds`,
    in a few short probing runs."""
    count = min(start_count, max_count)
    # Grow until one probe takes long enough to estimate a run's cost.
    while True:
        if progress:
            progress(f"probing {count} runs")
        result = run(command, count, timeout)
        if result.status != 0:
            raise Invalid(f"probe of {count} runs exited with status {result.status}: "
                          f"{result.stderr.strip()[:200]}")
        if result.cpu_seconds >= probe_seconds or count >= max_count:
            break
        count = min(max_count, count * 10)
    return count_for(min_seconds, count, result.cpu_seconds, max_count)


def rated_run(command, count, timeout=None):
    """One validated run of `count`: its figures, or None when the program
    found the interval too short to rate."""
    result = run(command, count, timeout)
    if result.status != 0:
        raise Invalid(f"exit status {result.status}: {result.stderr.strip()[:200]}")
    report = parse_report(result.stdout)
    if report.too_small and report.count == count:
        return None
    faults = validate(report, count)
    if faults:
        raise Invalid("report: " + "; ".join(faults[:3]))
    return {"runs_per_second": report.per_second, "microseconds": report.microseconds,
            "count": count, "cpu_seconds": round(result.cpu_seconds, 3),
            "wall_seconds": round(result.wall_seconds, 3)}


def measure(command, min_seconds, repeat, timeout=None, progress=None, attempts=4):
    """Calibrates, then makes `repeat` validated runs of one count, each of
    whose measured intervals is at least `min_seconds`. When a run falls
    short, the count grows and the repeats start again. Returns (count, runs)."""
    say = progress or (lambda phase: None)
    say("calibrating")
    count = calibrate(command, min_seconds, MAX_RUNS, timeout=timeout, progress=progress)
    for attempt in range(attempts):
        runs = []
        measured = None
        for index in range(1, repeat + 1):
            say(f"run {index} of {repeat} ({count} runs)")
            figures = rated_run(command, count, timeout)
            if figures is None:
                break       # under two seconds: the program gave no rating at all
            runs.append(figures)
            measured = count / figures["runs_per_second"]
            if measured < min_seconds and count < MAX_RUNS:
                break
        else:
            return count, runs
        if attempt == attempts - 1 or count >= MAX_RUNS:
            raise Invalid(f"{count} runs still took under {min_seconds:g} s")
        grown = count_for(min_seconds, count, measured) if measured else count * 2
        count = min(MAX_RUNS, max(grown, count + 1))
        say("below the minimum interval: recalibrated")
