"""The results files' model (schema version 4): a class for each level of
a file (the file, a configuration, a run, the rounds of copies, a board's
figures, a native rating's clock) that writes its level as JSON, reads it
back and checks it. velm-matrix and velm-board write through it; compare,
report and the results page read through it. A figure that follows from
others is derived once, by the function that wrote it, and a file is
refused unless each such figure is what its runs give: a hand-edited or
damaged file is one line that says where, never a traceback in the middle
of a table or a silently wrong figure."""

import json
import math
import os
import stat
import statistics

from .. import board as boards
from .. import copies as copies_module
from .. import hostclock, program, stats
from . import provenance
from .checks import DERIVED_TOLERANCE, Malformed  # noqa: F401 (Malformed is the model's error)
from .checks import agrees as _agrees
from .checks import boolean as _boolean
from .checks import clock as _clock
from .checks import derived as _derived
from .checks import follows as _follows
from .checks import listed as _list
from .checks import number as _number
from .checks import obj as _object
from .checks import shown as _shown
from .checks import text as _text
from ..counts import call_faults
from ..cli import Usage
from ..configurations import PHASES, Configuration, log_files
from ..formats import shown_path

# Version 4 adds the machine's state to the provenance (provenance.KEYS says
# which keys since which version); files of version 3 are read as they are.
SCHEMA_VERSION = 4
READ_VERSIONS = (3, 4)
# A board measured by velm-board through its serial port, by its own clock;
# the same image on QEMU's model of the board, whose figures are emulated.
BOARD_KINDS = ("board", "board-emulated")
KINDS = ("native", "emulated") + BOARD_KINDS
# A board's figures are written rounded to this many significant digits.
BOARD_FIGURE_TOLERANCE = 1e-6
# What a results file may hold: velm-matrix writes far less (its --repeat is
# at most MAX_RATED_RUNS), and compare and report read it in seconds.
MAX_FILE_BYTES = 64 * 2**20
MAX_RATED_RUNS = 10000
MAX_CONFIGURATIONS = 1000
# The largest figures that a run of the workload can show, far past any
# core's: a file that holds more is not of a run.
MAX_PER_RUN = 1e6               # instructions, calls and cycles a run
MAX_RUNS_PER_SECOND = 1e12
MAX_SECONDS = 1e7               # any time of a run, in seconds
# How the files round what they derive: a run's interval to 10^-4 s, runs per
# second as the program prints them (one decimal), a clock to 0.1 MHz, cycles
# per run to 0.01, runs per second per MHz to 0.01, a copy's median to 0.1.
INTERVAL_ROUNDING = 1e-4
RATE_ROUNDING = 0.05
MHZ_ROUNDING = 0.05
FIGURE_ROUNDING = 0.005
COPY_MEDIAN_ROUNDING = 0.05


def _figures_by_name(value, where):
    _object(value, where)
    for name, figure in value.items():
        _number(figure, f"{where}.{name}", low=0, high=MAX_PER_RUN)


def _band(value, where, high=MAX_PER_RUN):
    """A cycle model's figure: low <= estimate <= high, each above zero."""
    _object(value, where, required=("low", "estimate", "high"))
    for key in ("low", "estimate", "high"):
        _number(value[key], f"{where}.{key}", above=0, high=high)
    if not value["low"] <= value["estimate"] <= value["high"]:
        raise Malformed(f"{where} is not low <= estimate <= high")


def _check_derived_cycles(cycles, instructions, where):
    """Cycles per instruction and runs per second per MHz, from the cycles."""
    band = cycles["cycles"]
    derived = {
        "cycles_per_instruction": {end: band[end] / instructions for end in band},
        "runs_per_second_per_mhz": {"low": 1e6 / band["high"], "estimate": 1e6 / band["estimate"],
                                    "high": 1e6 / band["low"]}}
    for key, figures in derived.items():
        for end, value in figures.items():
            _derived(value, f"{where}.{key}.{end}")
            if not _agrees(cycles[key][end], value):
                raise Malformed(f"{where}.{key}.{end} is {_shown(cycles[key][end])}, but the "
                                f"cycles give {value:.6g}")


def _check_cycles(cycles, where):
    """The figures of a core's cycle model (counts.cycles), where it has one."""
    if not _object(cycles, where, nullable=True, required=(
            "model", "core", "assumptions", "cycles", "cycles_per_instruction",
            "runs_per_second_per_mhz", "own", "unmodelled")):
        return
    for key in ("model", "core", "assumptions"):
        _text(cycles[key], f"{where}.{key}")
    for key in ("cycles", "cycles_per_instruction"):
        _band(cycles[key], f"{where}.{key}")
    _band(cycles["runs_per_second_per_mhz"], f"{where}.runs_per_second_per_mhz", high=1e6)
    _object(cycles["own"], f"{where}.own")
    for name, value in cycles["own"].items():
        _object(value, f"{where}.own.{name}", required=("low", "estimate", "high"))
        for key in ("low", "estimate", "high"):
            _number(value[key], f"{where}.own.{name}.{key}", low=0, high=MAX_PER_RUN)
    _number(cycles["unmodelled"], f"{where}.unmodelled", low=0, high=MAX_PER_RUN)


class Run:
    """A timed run: its runs per second as the program reported them, its
    count, the processor time that the system counted and, where the host
    counted them, its cycles. Its interval is its count over its runs per
    second; a native run's processor time, less its start-up, confirms the
    interval as velm-matrix's own check did when it rated it."""

    KEYS = ("runs_per_second", "microseconds", "count", "cpu_seconds", "startup_seconds",
            "interval_seconds", "wall_seconds", "cpu", "round")

    @staticmethod
    def to_json(run):
        return dict(run)

    @staticmethod
    def check(run, where, host_time=False, count=None):
        """`host_time`: the processor time this host counted must confirm
        the interval (a native run that was rated); `count`: the count that
        its configuration says it made (a board's run)."""
        _object(run, where, required=Run.KEYS)
        _number(run["runs_per_second"], f"{where}.runs_per_second", above=0,
                high=MAX_RUNS_PER_SECOND)
        _number(run["interval_seconds"], f"{where}.interval_seconds", above=0, high=MAX_SECONDS)
        for key in ("microseconds", "cpu_seconds", "startup_seconds", "wall_seconds"):
            _number(run[key], f"{where}.{key}", low=0, high=MAX_SECONDS)
        _number(run["count"], f"{where}.count", low=1, integer=True, high=program.MAX_RUNS)
        _number(run["cpu"], f"{where}.cpu", low=0, integer=True, nullable=True)
        _number(run["round"], f"{where}.round", low=0, integer=True)
        rate = run["runs_per_second"]
        _follows(run["interval_seconds"], run["count"] / rate, f"{where}.interval_seconds",
                 "its count over its runs per second",
                 rel_tol=DERIVED_TOLERANCE + RATE_ROUNDING / rate, abs_tol=INTERVAL_ROUNDING)
        if count is not None and run["count"] != count:
            raise Malformed(f"{where}.count is {run['count']}, but its configuration's count is "
                            f"{count}")
        if host_time:
            fault = program.clock_fault(run)
            if fault:
                raise Malformed(f"{where}: {fault}")
        # Counted where the host offers a cycle counter.
        if "cycles" in run or "cycles_per_run" in run:
            _object(run, where, required=("cycles", "cycles_per_run"))
            _number(run["cycles"], f"{where}.cycles", low=0, integer=True)
            _number(run["cycles_per_run"], f"{where}.cycles_per_run", above=0)
            # The start-up's cycles are less its runs': never more a run than all of them.
            if run["count"] > 1 and run["cycles_per_run"] * (run["count"] - 1) > \
                    run["cycles"] * (1 + DERIVED_TOLERANCE) + FIGURE_ROUNDING * run["count"]:
                raise Malformed(f"{where}.cycles_per_run is {_shown(run['cycles_per_run'])}, "
                                f"more than its {run['cycles']} cycles for {run['count']} runs "
                                "give")
            _clock(_derived(run["cycles_per_run"] * rate, f"{where}: its cycles per run times "
                                                          "its runs per second"),
                   f"{where}: the clock of its cycles per run and runs per second")


class HostClock:
    """A native rating's clock and the figures it gives: cycles per run (the
    clock over the runs per second) and runs per second per MHz (10^6 over
    the cycles per run); counted from the runs' cycles, or at the clock that
    the probes measured (hostclock.counted_figures, hostclock.per_mhz_figures)."""

    @staticmethod
    def check(figures, c, where, measured_mhz=None):
        if not _object(figures, where, nullable=True, required=(
                "source", "clock_mhz", "cycles_per_run", "runs_per_second_per_mhz")):
            return
        if c["kind"] != "native":
            raise Malformed(f"{where} is given for an emulated configuration, whose per-MHz "
                            "figure is its cycle model's")
        _text(figures["source"], f"{where}.source", choices=("counted", "measured"))
        _clock(figures["clock_mhz"], f"{where}.clock_mhz", unit="mhz")
        for key in ("cycles_per_run", "runs_per_second_per_mhz"):
            _number(figures[key], f"{where}.{key}", above=0)
        cycles, per_mhz = figures["cycles_per_run"], figures["runs_per_second_per_mhz"]
        if not _agrees(per_mhz, 1e6 / cycles, abs_tol=FIGURE_ROUNDING):
            raise Malformed(f"{where}: runs_per_second_per_mhz {per_mhz:g} is not 10^6 over "
                            f"cycles_per_run {cycles:g}")
        rating = c["rating"]
        if rating is None:
            return
        # Cycles per run are the clock over the runs per second.
        clock = figures["clock_mhz"]
        _follows(cycles, clock * 1e6 / rating["median"], f"{where}.cycles_per_run",
                 f"its clock_mhz {clock:g} over the rating's {rating['median']:g} runs per second",
                 rel_tol=DERIVED_TOLERANCE + MHZ_ROUNDING / clock, abs_tol=FIGURE_ROUNDING)
        # What the function that wrote them gives.
        if figures["source"] == "counted":
            wanted = hostclock.counted_figures(c["runs"])
            if wanted is None:
                raise Malformed(f"{where}: its source is counted, but not every run's cycles "
                                "were counted")
            what = "its runs' counted cycles"
        elif measured_mhz is not None:
            wanted = hostclock.per_mhz_figures(rating["median"], measured_mhz, "measured")
            what = "provenance.host_clock.mhz"
        else:
            return
        for key, rounding in (("clock_mhz", MHZ_ROUNDING), ("cycles_per_run", FIGURE_ROUNDING),
                              ("runs_per_second_per_mhz", FIGURE_ROUNDING)):
            _follows(figures[key], wanted[key], f"{where}.{key}", what, abs_tol=rounding)


class Copies:
    """K copies at once, round by round (copies.py adds the rounds and
    derives the summary): each round's runs, one a copy, checked as single
    runs are; the stored summary is what the rounds give."""

    @staticmethod
    def to_json(copies):
        return copies

    @staticmethod
    def check(copies, c, where):
        if not _object(copies, where, nullable=True, required=("k", "rounds", "summary")):
            return
        if c["kind"] != "native":
            raise Malformed(f"{where} are given for an emulated configuration, which refuses "
                            "them")
        _number(copies["k"], f"{where}.k", low=1, integer=True)
        _list(copies["rounds"], f"{where}.rounds")
        for index, entry in enumerate(copies["rounds"]):
            at = f"{where}.rounds[{index}]"
            _object(entry, at, required=("round", "runs", "aggregate_runs_per_second"))
            _number(entry["round"], f"{at}.round", low=1, integer=True)
            _list(entry["runs"], f"{at}.runs")
            whole = entry["aggregate_runs_per_second"] is not None
            for number, run in enumerate(entry["runs"]):
                # A round that failed keeps the copies' runs that its checks refused.
                Run.check(run, f"{at}.runs[{number}]", host_time=whole)
            _number(entry["aggregate_runs_per_second"], f"{at}.aggregate_runs_per_second",
                    above=0, nullable=True)
            if whole and len(entry["runs"]) != copies["k"]:
                raise Malformed(f"{at} has {len(entry['runs'])} runs for k {copies['k']}")
            if whole and not _agrees(entry["aggregate_runs_per_second"],
                                     sum(run["runs_per_second"] for run in entry["runs"]),
                                     abs_tol=RATE_ROUNDING):
                raise Malformed(f"{at}.aggregate_runs_per_second is not the sum of its copies' "
                                "runs per second")
        summary = copies["summary"]
        if not _object(summary, f"{where}.summary", nullable=True,
                       required=("aggregate", "copy_medians", "spread", "efficiency")):
            return
        if c["status"] == "FAILED":
            raise Malformed(f"{where}.summary is given for a configuration that FAILED")
        _object(summary["aggregate"], f"{where}.summary.aggregate",
                required=("median", "low", "high", "coverage", "n"))
        _number(summary["aggregate"]["median"], f"{where}.summary.aggregate.median", above=0)
        _list(summary["copy_medians"], f"{where}.summary.copy_medians")
        if len(summary["copy_medians"]) != copies["k"]:
            raise Malformed(f"{where}.summary.copy_medians has {len(summary['copy_medians'])} "
                            f"figures for k {copies['k']}")
        for index, value in enumerate(summary["copy_medians"]):
            _number(value, f"{where}.summary.copy_medians[{index}]", above=0)
        _number(summary["spread"], f"{where}.summary.spread", low=0)
        _number(summary["efficiency"], f"{where}.summary.efficiency", above=0, nullable=True)
        # The summary is its rounds': what they give, against the single copy's rating.
        derived = copies_module.summary(copies, c["rating"])
        if derived is None:
            raise Malformed(f"{where}.summary is given without a whole round")
        pairs = [(f"aggregate.{key}", summary["aggregate"][key], found, 0)
                 for key, found in derived["aggregate"].items() if key in summary["aggregate"]]
        pairs += [(f"copy_medians[{index}]", stored, found, COPY_MEDIAN_ROUNDING)
                  for index, (stored, found) in enumerate(zip(summary["copy_medians"],
                                                              derived["copy_medians"]))]
        pairs += [(key, summary[key], derived[key], 1e-4) for key in ("spread", "efficiency")]
        for key, stored, found, rounding in pairs:
            if (stored is None) != (found is None) or (found is not None and not (
                    _is_figure(stored) and _agrees(stored, found, abs_tol=rounding))):
                raise Malformed(f"{where}.summary.{key} is {_shown(stored)}, but its rounds give "
                                f"{_shown(found)}")


def _is_figure(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and \
        math.isfinite(value)


class BoardFigures:
    """A board's measurement by its own clock: the clock, and what it gives
    with the runs per second (board.figures): cycles per run and runs per
    second per MHz. The configuration's note says them in words, made from
    these figures; the views never take a figure from the file's note."""

    KEYS = ("clock_hz", "cycles_per_run", "runs_per_second", "runs_per_second_per_mhz")

    @staticmethod
    def of(runs_per_second, clock_hz):
        return {"clock_hz": clock_hz, **boards.figures(runs_per_second, clock_hz)}

    @staticmethod
    def note(figures, emulated):
        return (f"{figures['cycles_per_run']:.1f} cycles per run at "
                f"{boards.mhz(figures['clock_hz'])}, "
                f"{figures['runs_per_second_per_mhz']:.1f} runs/s per MHz, by "
                + ("QEMU's virtual clock: emulated" if emulated else "the board's clock"))

    @staticmethod
    def shown_note(figures, emulated, stored):
        """The note as the views show it: the figures' words, followed by
        what else the file's note adds to those same words (a LAVA job);
        a note that says other figures is not shown."""
        said = BoardFigures.note(figures, emulated)
        return stored if stored and stored.startswith(said) else said

    @staticmethod
    def check(c, where, board):
        """`board`: the provenance's board, whose clock the figures are at."""
        _object(c.get("board_figures"), f"{where}: board_figures", required=BoardFigures.KEYS)
        figures = c["board_figures"]
        _clock(figures["clock_hz"], f"{where}: board_figures.clock_hz")
        for key in ("cycles_per_run", "runs_per_second", "runs_per_second_per_mhz"):
            _number(figures[key], f"{where}: board_figures.{key}", above=0)
        if board is not None and not math.isclose(figures["clock_hz"], board["clock_hz"],
                                                  rel_tol=BOARD_FIGURE_TOLERANCE):
            raise Malformed(f"{where}: board_figures.clock_hz is {_shown(figures['clock_hz'])}, "
                            f"but provenance.board.clock_hz is {_shown(board['clock_hz'])}")
        if c["status"] == "ok" and (not c["runs"] or not c["timed"]):
            raise Malformed(f"{where}: a board's measurement that is ok has no runs")
        if c["runs"] and not _close(figures["runs_per_second"], statistics.median(
                run["runs_per_second"] for run in c["runs"])):
            raise Malformed(f"{where}: board_figures.runs_per_second is not its runs' median")
        wanted = BoardFigures.of(figures["runs_per_second"], figures["clock_hz"])
        for key in ("cycles_per_run", "runs_per_second_per_mhz"):
            _derived(wanted[key], f"{where}: board_figures.{key}")
            if not _close(figures[key], wanted[key]):
                raise Malformed(f"{where}: board_figures do not follow from its clock and runs "
                                "per second")


def _close(value, wanted):
    return abs(value - wanted) <= BOARD_FIGURE_TOLERANCE * abs(wanted)


def _check_consistent(c, where):
    """What one part of a configuration says, its other parts must not deny."""
    rating, runs = c["rating"], c["runs"]
    if rating is not None and rating["n"] != len(runs):
        raise Malformed(f"{where}: rating.n is {rating['n']}, but it has {len(runs)} runs")
    if rating is not None:
        # The rating is its runs': every figure that stats.summary gives of
        # them (an older file may lack a statistic added since).
        derived = stats.summary([run["runs_per_second"] for run in runs])
        for key, found in derived.items():
            if key not in rating:
                continue
            stored = rating[key]
            if (stored is None) != (found is None) or (
                    found is not None and not (_is_figure(stored) and _agrees(stored, found))):
                raise Malformed(f"{where}: rating.{key} is {_shown(stored)}, but its runs give "
                                f"{_shown(found)}")
    elif c["status"] == "ok" and runs:
        raise Malformed(f"{where}: status is ok and it has runs, but no rating")
    if not c["timed"] and runs:
        raise Malformed(f"{where}: timed is false, but it has runs")
    interrupted = c["phases"]["rating"]["status"] == "interrupted"
    if interrupted != (c["status"] == "interrupted") and c["status"] != "FAILED":
        raise Malformed(f"{where}: status is {c['status']}, but its rating phase is "
                        f"{c['phases']['rating']['status']}")
    if c["status"] in ("ok", "interrupted"):
        failed = [phase for phase, result in c["phases"].items() if result["status"] == "FAILED"]
        if failed:
            raise Malformed(f"{where}: status is {c['status']}, but its phase {failed[0]} FAILED")
        if [phase for phase, result in c["phases"].items()
                if result["status"] == "interrupted" and phase != "rating"]:
            raise Malformed(f"{where}: only the rating phase can be interrupted")
        if c["counts"] and call_faults(c["counts"]["calls_per_run"]):
            raise Malformed(f"{where}: status is ok, but its calls per run are not the "
                            "workload's")
    _check_figures_of_phases(c, where)


def _check_figures_of_phases(c, where):
    """What its phases say was counted and read, a configuration holds; and
    one that got through velm-matrix's phases was counted (a native one
    unless valgrind was missing) and its size read. A board's measurement
    may be neither, and a configuration that FAILED may stop anywhere."""
    for phase, figure in (("calls", "counts"), ("instructions", "counts"), ("size", "size")):
        if c["phases"][phase]["status"] == "ok" and c[figure] is None:
            raise Malformed(f"{where}: {figure} is null, but its {phase} phase is ok")
    if c["status"] == "FAILED" or c["kind"] in BOARD_KINDS:
        return
    for phase, why in (("calls", "an emulated configuration is always counted"),
                       ("instructions", "an emulated configuration is always counted"),
                       ("size", "every build's size is read")):
        status = c["phases"][phase]["status"]
        if status != "ok" and not (phase != "size" and c["kind"] == "native"):
            raise Malformed(f"{where}: status is {c['status']}, but its {phase} phase is "
                            f"{status}: {why}")


class ConfigurationRecord:
    """A configuration as a results file holds it: what its phases found,
    its counts and size, its runs and the rating they give, and the clock
    figures, copies or board figures that stand on those runs. Written from,
    and read back into, a configurations.Configuration."""

    # What a file copies of a configuration's provenance, where it has it.
    PROVENANCE = ("compiler", "compiler_version", "flags", "emulator", "emulator_version",
                  "prebuilt", "instruction_set")

    @staticmethod
    def status(c):
        """(status, reason): "FAILED" with the first failure, "interrupted"
        with what stopped its rounds, or "ok"."""
        if c.failure:
            return "FAILED", c.failure
        rating = c.phases.get("rating", {})
        if rating.get("status") == "interrupted":
            return "interrupted", rating["detail"]
        return "ok", None

    @staticmethod
    def to_json(c):
        status, reason = ConfigurationRecord.status(c)
        board = c.kind in BOARD_KINDS
        note = BoardFigures.note(c.board_figures, c.kind == "board-emulated") \
            if board and c.board_figures else c.note
        return {"name": c.name, "target": c.target, "kind": c.kind,
                "status": status, "reason": reason,
                "failed_phase": c.failed_phase, "note": note,
                "phases": {name: c.phases.get(name, {"status": "skipped", "detail": None})
                           for name in PHASES},
                "counts": c.counts, "size": c.size, "count": c.count,
                "runs": [Run.to_json(run) for run in c.runs],
                "rating": c.rating(), "timed": c.timed,
                # A board's measurement has neither a host's clock nor copies.
                **({"board_figures": c.board_figures} if board else
                   {"host_clock": c.host_clock, "copies": Copies.to_json(c.copies)}),
                **c.provenance,
                **({"stderr_files": log_files(c)} if c.logs else {})}

    @staticmethod
    def from_json(data):
        """A configuration of a checked results file, as the table and chart
        read it; a board's note said again from its figures."""
        config = Configuration(
            name=data["name"], target=data["target"], kind=data["kind"],
            failure=data["reason"] if data["status"] == "FAILED" else None,
            counts=data["counts"], size=data["size"], note=data["note"], count=data["count"],
            runs=[dict(run) for run in data["runs"]],
            provenance={key: data[key] for key in ConfigurationRecord.PROVENANCE
                        if data.get(key) is not None})
        # What the phases found, for the table's cells.
        config.phases = {name: dict(phase) for name, phase in data["phases"].items()}
        config.failed_phase, config.timed = data["failed_phase"], data["timed"]
        config.host_clock, config.copies = data.get("host_clock"), data.get("copies")
        if data["kind"] in BOARD_KINDS:
            config.board_figures = dict(data["board_figures"])
            config.note = BoardFigures.shown_note(config.board_figures,
                                                  data["kind"] == "board-emulated", data["note"])
        return config

    @staticmethod
    def check(c, where, provenance):
        _object(c, where, required=("name", "target", "kind", "status", "reason",
                                    "failed_phase", "note", "phases", "counts", "size", "count",
                                    "runs", "rating", "timed"))
        _text(c["name"], f"{where}.name")
        if not c["name"]:
            raise Malformed(f"{where}.name is empty")
        if not c["name"].isprintable() or "|" in c["name"]:
            # velm-matrix refuses such a name: it would break the tables' rows.
            raise Malformed(f"{where}.name {_shown(c['name'])} holds a control character or "
                            "'|'")
        where = f"configuration '{c['name']}'"
        _text(c["target"], f"{where}: target")
        _text(c["kind"], f"{where}: kind", choices=KINDS)
        _text(c["status"], f"{where}: status", choices=("ok", "FAILED", "interrupted"))
        _text(c["reason"], f"{where}: reason", nullable=c["status"] == "ok")
        _text(c["failed_phase"], f"{where}: failed_phase", nullable=True, choices=PHASES)
        _text(c["note"], f"{where}: note", nullable=True)
        _object(c["phases"], f"{where}: phases", required=PHASES)
        for phase in PHASES:
            _object(c["phases"][phase], f"{where}: phases.{phase}",
                    required=("status", "detail"))
            _text(c["phases"][phase]["status"], f"{where}: phases.{phase}.status",
                  choices=("ok", "FAILED", "skipped", "interrupted"))
            _text(c["phases"][phase]["detail"], f"{where}: phases.{phase}.detail", nullable=True)
        if _object(c["counts"], f"{where}: counts", nullable=True, required=(
                "instructions_per_run", "own_instructions_per_run", "calls_per_run")):
            _number(c["counts"]["instructions_per_run"], f"{where}: counts.instructions_per_run",
                    above=0, high=MAX_PER_RUN)
            for key in ("own_instructions_per_run", "calls_per_run"):
                _figures_by_name(c["counts"][key], f"{where}: counts.{key}")
            _check_cycles(c["counts"].get("cycles"), f"{where}: counts.cycles")
            if c["counts"].get("cycles"):
                _check_derived_cycles(c["counts"]["cycles"], c["counts"]["instructions_per_run"],
                                      f"{where}: counts.cycles")
        if _object(c["size"], f"{where}: size", nullable=True,
                   required=("workload_code_bytes", "text", "data", "bss")):
            for key in ("workload_code_bytes", "text", "data", "bss"):
                _number(c["size"][key], f"{where}: size.{key}", low=0, integer=True)
        _number(c["count"], f"{where}: count", low=1, integer=True, nullable=True,
                high=program.MAX_RUNS)
        _list(c["runs"], f"{where}: runs")
        if len(c["runs"]) > MAX_RATED_RUNS:
            raise Malformed(f"{where}: runs holds {len(c['runs'])} runs, more than the "
                            f"{MAX_RATED_RUNS} a results file may hold")
        board = c["kind"] in BOARD_KINDS
        for index, run in enumerate(c["runs"]):
            # A configuration that FAILED keeps the run that its checks refused.
            Run.check(run, f"{where}: runs[{index}]",
                      host_time=c["kind"] == "native" and c["status"] != "FAILED",
                      count=c["count"] if board else None)
        if _object(c["rating"], f"{where}: rating", nullable=True,
                   required=("median", "low", "high", "coverage", "n")):
            rating = c["rating"]
            _number(rating["n"], f"{where}: rating.n", low=1, integer=True)
            _number(rating["median"], f"{where}: rating.median", above=0,
                    high=MAX_RUNS_PER_SECOND)
            interval = rating["n"] >= 2     # one run has no interval
            for key in ("low", "high"):
                _number(rating[key], f"{where}: rating.{key}", above=0, nullable=not interval,
                        high=MAX_RUNS_PER_SECOND)
            _number(rating["coverage"], f"{where}: rating.coverage", low=0,
                    nullable=not interval, high=1)
            if not interval and any(rating[key] is not None for key in ("low", "high",
                                                                          "coverage")):
                raise Malformed(f"{where}: rating of one run has an interval")
        _boolean(c["timed"], f"{where}: timed")
        _check_consistent(c, where)
        HostClock.check(c.get("host_clock"), c, f"{where}: host_clock",
                        (provenance.get("host_clock") or {}).get("mhz"))
        Copies.check(c.get("copies"), c, f"{where}: copies")
        if board:
            BoardFigures.check(c, where, provenance.get("board"))
        for key in ("compiler", "compiler_version", "flags", "linker_flags", "build_dir",
                    "emulator", "emulator_version", "rated_at", "prebuilt", "instruction_set"):
            _text(c.get(key), f"{where}: {key}", nullable=True)
        if c.get("stderr_files") is not None:
            _object(c["stderr_files"], f"{where}: stderr_files")
            for what, name in c["stderr_files"].items():
                _text(name, f"{where}: stderr_files.{what}")
        if c.get("compile_commands") is not None:
            _object(c["compile_commands"], f"{where}: compile_commands")
            for unit, command in c["compile_commands"].items():
                _text(command, f"{where}: compile_commands.{unit}")


class ResultsFile:
    """A whole results file: its schema's version, the provenance, the
    baseline's name and the configurations."""

    @staticmethod
    def to_json(configs, baseline, provenance):
        return {"schema_version": SCHEMA_VERSION, "provenance": provenance,
                "baseline": baseline.name if baseline else None,
                "configurations": [ConfigurationRecord.to_json(c) for c in configs]}

    @staticmethod
    def text(configs, baseline, provenance):
        """The file's text, as velm-matrix and velm-board write it."""
        return json.dumps(ResultsFile.to_json(configs, baseline, provenance), indent=2) + "\n"

    @staticmethod
    def check(data):
        """Raises Malformed, naming the first place where `data` is not a
        results document of this schema."""
        _object(data, "the file", required=("schema_version",))
        version = data["schema_version"]
        if version not in READ_VERSIONS or not isinstance(version, int) or \
                isinstance(version, bool):
            raise Malformed(f"it is of schema_version {_shown(version)}; this velm-matrix reads "
                            f"schema_version {' and '.join(map(str, READ_VERSIONS))} only (rate "
                            "again to compare)")
        _object(data, "the file", required=("provenance", "baseline", "configurations"))
        provenance.check(data["provenance"], version)
        _list(data["configurations"], "configurations")
        if len(data["configurations"]) > MAX_CONFIGURATIONS:
            raise Malformed(f"configurations holds {len(data['configurations'])}, more than the "
                            f"{MAX_CONFIGURATIONS} a results file may hold")
        configurations = data["configurations"]
        kinds = {config.get("kind") for config in configurations if isinstance(config, dict)}
        board = data["provenance"].get("board")
        if kinds & set(BOARD_KINDS) or "board" in data["provenance"]:
            if board is None:
                # Each configuration's own faults first: a kind that is no kind, say.
                for index, config in enumerate(configurations):
                    ConfigurationRecord.check(config, f"configurations[{index}]",
                                              data["provenance"])
                raise Malformed("provenance has no 'board', but a configuration is a board's")
        names = set()
        for index, config in enumerate(configurations):
            ConfigurationRecord.check(config, f"configurations[{index}]", data["provenance"])
            if config["name"] in names:
                raise Malformed(f"configuration '{config['name']}' stands twice")
            names.add(config["name"])
            copies, plan = config.get("copies"), data["provenance"].get("copies")
            if copies is not None and (plan is None or plan["k"] != copies["k"]):
                raise Malformed(f"configuration '{config['name']}': copies.k is {copies['k']}, "
                                f"but provenance.copies is {_shown(plan and plan['k'])}")
        _text(data["baseline"], "baseline", nullable=True)
        if data["baseline"] is not None and data["baseline"] not in names:
            raise Malformed(f"baseline '{data['baseline']}' names none of the configurations")
        if board is not None:
            wanted = "board-emulated" if board["emulated"] else "board"
            other = next((c["name"] for c in configurations
                          if c["kind"] in BOARD_KINDS and c["kind"] != wanted), None)
            if other is not None:
                raise Malformed(f"configuration '{other}' is not of kind '{wanted}', which "
                                "provenance.board says")

    @staticmethod
    def load(path):
        """A results document, checked; a file that cannot be read or is not
        of the schema is a usage error (one line, exit status 2)."""
        try:
            text = _read(path)
            if len(text) > MAX_FILE_BYTES:
                raise Malformed(f"it is larger than the {MAX_FILE_BYTES // 2**20} MB a results "
                                "file may hold")
            data = json.loads(text.decode("utf-8"), object_pairs_hook=_unique_keys)
            ResultsFile.check(data)
            return data
        except OSError as error:
            raise Usage(f"cannot read {shown_path(path)}: {error.strerror}") from None
        except Malformed as error:
            raise Usage(f"{shown_path(path)} is not a velm-matrix results file: {error}") \
                from None
        except (ValueError, RecursionError) as error:
            # json's own errors name the line and column.
            what = "nested too deeply" if isinstance(error, RecursionError) else \
                str(error).splitlines()[0] if str(error) else "not JSON"
            raise Usage(f"{shown_path(path)} is not a velm-matrix results file: {what}") \
                from None

    @staticmethod
    def configurations(data):
        """(the configurations of a checked file, its baseline among them or None)."""
        configs = [ConfigurationRecord.from_json(c) for c in data["configurations"]]
        return configs, next((c for c in configs if c.name == data["baseline"]), None)


# The names by which the tools call the model.
check_document = ResultsFile.check
load_results = ResultsFile.load
loaded_configuration = ConfigurationRecord.from_json


def _unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        duplicate = next(key for key in keys if keys.count(key) > 1)
        raise Malformed(f"the key '{duplicate}' stands twice in one object")
    return dict(pairs)


# What a path that is no regular file names, in words.
NOT_REGULAR = ((stat.S_ISFIFO, "a FIFO (a named pipe)"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _not_regular(path, mode):
    """Refuses what is no regular file, saying what it is."""
    if stat.S_ISDIR(mode):
        inside = os.path.join(path, "results.json")
        raise Usage(f"{shown_path(path)} is a folder"
                    + (f": give its results file, {shown_path(inside)}" if os.path.isfile(inside)
                       else ", not a results file"))
    if not stat.S_ISREG(mode):
        what = next((words for test, words in NOT_REGULAR if test(mode)), "no regular file")
        raise Usage(f"{shown_path(path)} is {what}, not a results file")


def _read(path):
    """The first MAX_FILE_BYTES + 1 bytes of the regular file at `path`;
    anything else is refused before it is read (a FIFO is opened without
    waiting for a writer, a terminal never becomes the controlling one)."""
    try:
        _not_regular(path, os.stat(path).st_mode)
    except FileNotFoundError:
        if os.path.islink(path):
            raise Usage(f"{shown_path(path)} is a symbolic link to "
                        f"{shown_path(os.readlink(path))}, which does not exist") from None
        raise
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    with open(descriptor, "rb") as file:
        # What was checked may have been replaced since.
        _not_regular(path, os.fstat(descriptor).st_mode)
        return file.read(MAX_FILE_BYTES + 1)
