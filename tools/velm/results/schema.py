"""The results files' schema (version 3): what velm-matrix and velm-board
write, checked whole when compare and report read it back. A file is refused
unless it has exactly the shape that the tools write and its parts agree, so
that a hand-edited or damaged file is one line that says where, never a
traceback in the middle of a table or a silently wrong figure."""

import json
import math
import os
import stat
import statistics

from .. import copies as copies_module
from .. import program, stats
from ..counts import call_faults
from ..cli import Usage
from ..configurations import PHASES, Configuration
from ..formats import shown_path

SCHEMA_VERSION = 3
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
# Figures that a results file derives from others (a rating from its runs,
# cycles per instruction and per MHz from the cycles) agree within this.
DERIVED_TOLERANCE = 1e-3


class Malformed(Exception):
    """A results file that is not of the schema; the message says where."""


def _shown(value):
    """A value as the file has it (true, null, NaN, "text"), cut short."""
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _number(value, where, low=None, above=None, integer=False, nullable=False, high=None):
    """A finite number (an integer if `integer`), at least `low` or above
    `above`, and at most `high`."""
    if value is None and nullable:
        return
    kind = "an integer" if integer else "a finite number"
    bound = (f" of at least {low:g}" if low is not None else
             f" above {above:g}" if above is not None else "")
    wanted = kind + bound + (" or null" if nullable else "")
    if integer:
        good = isinstance(value, int) and not isinstance(value, bool)
    else:
        good = _is_number(value) and math.isfinite(value)
    if not good or (low is not None and value < low) or (above is not None and value <= above):
        raise Malformed(f"{where} is {_shown(value)}, not {wanted}")
    if high is not None and value > high:
        raise Malformed(f"{where} is {_shown(value)}, more than {high:g}, the most it can be")


def _text(value, where, nullable=False, choices=None):
    if value is None and nullable:
        return
    if not isinstance(value, str) or (choices and value not in choices):
        wanted = (" or ".join(f"'{choice}'" for choice in choices) if choices else "a string")
        raise Malformed(f"{where} is {_shown(value)}, not {wanted}"
                        + (" or null" if nullable else ""))


def _boolean(value, where):
    if not isinstance(value, bool):
        raise Malformed(f"{where} is {_shown(value)}, not true or false")


def _object(value, where, required=(), nullable=False):
    """An object holding the `required` keys (more are allowed)."""
    if value is None and nullable:
        return False
    if not isinstance(value, dict):
        raise Malformed(f"{where} is {_shown(value)}, not an object"
                        + (" or null" if nullable else ""))
    missing = [key for key in required if key not in value]
    if missing:
        raise Malformed(f"{where} has no '{missing[0]}'")
    return True


def _list(value, where):
    if not isinstance(value, list):
        raise Malformed(f"{where} is {_shown(value)}, not a list")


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


def _agrees(value, derived):
    return math.isclose(value, derived, rel_tol=DERIVED_TOLERANCE)


def _check_derived_cycles(cycles, instructions, where):
    """Cycles per instruction and runs per second per MHz, from the cycles."""
    band = cycles["cycles"]
    derived = {
        "cycles_per_instruction": {end: band[end] / instructions for end in band},
        "runs_per_second_per_mhz": {"low": 1e6 / band["high"], "estimate": 1e6 / band["estimate"],
                                    "high": 1e6 / band["low"]}}
    for key, figures in derived.items():
        for end, value in figures.items():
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


def _check_provenance(p):
    _object(p, "provenance", required=(
        "host_processor", "host_machine", "host_name", "logical_processors", "os", "kernel",
        "date", "commit", "source_hash", "repeat", "min_seconds", "seconds_taken",
        "rated_seconds", "seed", "jobs", "cpus", "pinned_cpu", "time_emulated"))
    for key in ("host_processor", "host_machine", "host_name", "os", "kernel", "date", "commit",
                "source_hash"):
        _text(p[key], f"provenance.{key}")
    for key in ("logical_processors", "repeat", "jobs"):
        _number(p[key], f"provenance.{key}", low=1, integer=True)
    _number(p["min_seconds"], "provenance.min_seconds", above=0)
    for key in ("seconds_taken", "rated_seconds"):
        _number(p[key], f"provenance.{key}", low=0)
    _number(p["seed"], "provenance.seed", integer=True)
    _list(p["cpus"], "provenance.cpus")
    for index, cpu in enumerate(p["cpus"]):
        _number(cpu, f"provenance.cpus[{index}]", low=0, integer=True)
    _number(p["pinned_cpu"], "provenance.pinned_cpu", low=0, integer=True, nullable=True)
    _boolean(p["time_emulated"], "provenance.time_emulated")
    # Older files of this schema have neither; where they stand, they are checked whole.
    _check_host_clock(p.get("host_clock"), "provenance.host_clock")
    _check_copies_plan(p.get("copies"), "provenance.copies", p["cpus"])


def _check_host_clock(clock, where):
    """The clock of the rated rounds: counted, or measured by the probes."""
    if not _object(clock, where, nullable=True, required=(
            "source", "cpu", "mhz", "spread", "probes", "refused", "counter", "system",
            "disagreement")):
        return
    _text(clock["source"], f"{where}.source", choices=("counted", "measured"))
    _number(clock["cpu"], f"{where}.cpu", low=0, integer=True)
    _number(clock["mhz"], f"{where}.mhz", above=0, nullable=True)
    _number(clock["spread"], f"{where}.spread", low=0, nullable=True)
    for key in ("refused", "counter", "disagreement"):
        _text(clock[key], f"{where}.{key}", nullable=True)
    if clock["mhz"] is None and clock["source"] == "measured" and not clock["refused"]:
        raise Malformed(f"{where} has no mhz and says not why (refused is null)")
    if clock["mhz"] is not None and clock["refused"]:
        raise Malformed(f"{where} has an mhz, but says it was refused")
    _list(clock["probes"], f"{where}.probes")
    for index, probe in enumerate(clock["probes"]):
        at = f"{where}.probes[{index}]"
        _object(probe, at, required=("round", "when", "refused"))
        _number(probe["round"], f"{at}.round", low=1, integer=True)
        _text(probe["when"], f"{at}.when", choices=("before", "after"))
        _text(probe["refused"], f"{at}.refused", nullable=True)
        if probe["refused"] is None:
            _object(probe, at, required=("mhz", "spread", "samples"))
            _number(probe["mhz"], f"{at}.mhz", above=0)
            _number(probe["spread"], f"{at}.spread", low=0)
            _number(probe["samples"], f"{at}.samples", low=1, integer=True)
    _object(clock["system"], f"{where}.system",
            required=("cpuinfo_mhz", "scaling_cur_mhz", "min_mhz", "max_mhz"))
    for key in ("cpuinfo_mhz", "scaling_cur_mhz", "min_mhz", "max_mhz"):
        _number(clock["system"][key], f"{where}.system.{key}", above=0, nullable=True)


def _check_copies_plan(copies, where, cpus):
    """K, the processors of the copies and the topology they were chosen from."""
    if not _object(copies, where, nullable=True, required=("k", "plan", "topology")):
        return
    _number(copies["k"], f"{where}.k", low=1, integer=True)
    _list(copies["plan"], f"{where}.plan")
    if len(copies["plan"]) != copies["k"]:
        raise Malformed(f"{where}.plan has {len(copies['plan'])} processors for k "
                        f"{copies['k']}")
    seen = set()
    for index, place in enumerate(copies["plan"]):
        at = f"{where}.plan[{index}]"
        _object(place, at, required=("cpu", "package", "core", "smt_sibling_of"))
        _number(place["cpu"], f"{at}.cpu", low=0, integer=True)
        _number(place["package"], f"{at}.package", low=-1, integer=True)
        _number(place["core"], f"{at}.core", low=0, integer=True)
        _number(place["smt_sibling_of"], f"{at}.smt_sibling_of", low=0, integer=True,
                nullable=True)
        if place["cpu"] in seen or place["cpu"] not in cpus:
            raise Malformed(f"{at}.cpu {place['cpu']} is "
                            + ("pinned twice" if place["cpu"] in seen else
                               "not among provenance.cpus"))
        seen.add(place["cpu"])
    _object(copies["topology"], f"{where}.topology")
    for cpu, place in copies["topology"].items():
        at = f"{where}.topology.{cpu}"
        _object(place, at, required=("package", "core", "siblings"))
        for key in ("package", "core"):
            _number(place[key], f"{at}.{key}", low=-1, integer=True)
        _list(place["siblings"], f"{at}.siblings")
        for sibling in place["siblings"]:
            _number(sibling, f"{at}.siblings[]", low=0, integer=True)


def _check_run(run, where):
    _object(run, where, required=("runs_per_second", "microseconds", "count", "cpu_seconds",
                                  "startup_seconds", "interval_seconds", "wall_seconds", "cpu",
                                  "round"))
    _number(run["runs_per_second"], f"{where}.runs_per_second", above=0,
            high=MAX_RUNS_PER_SECOND)
    _number(run["interval_seconds"], f"{where}.interval_seconds", above=0, high=MAX_SECONDS)
    for key in ("microseconds", "cpu_seconds", "startup_seconds", "wall_seconds"):
        _number(run[key], f"{where}.{key}", low=0, high=MAX_SECONDS)
    _number(run["count"], f"{where}.count", low=1, integer=True, high=program.MAX_RUNS)
    _number(run["cpu"], f"{where}.cpu", low=0, integer=True, nullable=True)
    _number(run["round"], f"{where}.round", low=0, integer=True)
    # Counted where the host offers a cycle counter.
    if "cycles" in run or "cycles_per_run" in run:
        _object(run, where, required=("cycles", "cycles_per_run"))
        _number(run["cycles"], f"{where}.cycles", low=0, integer=True)
        _number(run["cycles_per_run"], f"{where}.cycles_per_run", above=0)


def _check_configuration(c, where):
    _object(c, where, required=("name", "target", "kind", "status", "reason", "failed_phase",
                                "note", "phases", "counts", "size", "count", "runs", "rating",
                                "timed"))
    _text(c["name"], f"{where}.name")
    if not c["name"]:
        raise Malformed(f"{where}.name is empty")
    if not c["name"].isprintable() or "|" in c["name"]:
        # velm-matrix refuses such a name: it would break the tables' rows.
        raise Malformed(f"{where}.name {_shown(c['name'])} holds a control character or '|'")
    where = f"configuration '{c['name']}'"
    _text(c["target"], f"{where}: target")
    _text(c["kind"], f"{where}: kind", choices=KINDS)
    _text(c["status"], f"{where}: status", choices=("ok", "FAILED", "interrupted"))
    _text(c["reason"], f"{where}: reason", nullable=c["status"] == "ok")
    _text(c["failed_phase"], f"{where}: failed_phase", nullable=True, choices=PHASES)
    _text(c["note"], f"{where}: note", nullable=True)
    _object(c["phases"], f"{where}: phases", required=PHASES)
    for phase in PHASES:
        _object(c["phases"][phase], f"{where}: phases.{phase}", required=("status", "detail"))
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
    for index, run in enumerate(c["runs"]):
        _check_run(run, f"{where}: runs[{index}]")
    if _object(c["rating"], f"{where}: rating", nullable=True,
               required=("median", "low", "high", "coverage", "n")):
        rating = c["rating"]
        _number(rating["n"], f"{where}: rating.n", low=1, integer=True)
        _number(rating["median"], f"{where}: rating.median", above=0, high=MAX_RUNS_PER_SECOND)
        interval = rating["n"] >= 2     # one run has no interval
        for key in ("low", "high"):
            _number(rating[key], f"{where}: rating.{key}", above=0, nullable=not interval,
                    high=MAX_RUNS_PER_SECOND)
        _number(rating["coverage"], f"{where}: rating.coverage", low=0, nullable=not interval,
                high=1)
        if not interval and any(rating[key] is not None for key in ("low", "high", "coverage")):
            raise Malformed(f"{where}: rating of one run has an interval")
    _boolean(c["timed"], f"{where}: timed")
    _check_configuration_clock(c.get("host_clock"), c["kind"], f"{where}: host_clock")
    _check_configuration_copies(c.get("copies"), c, f"{where}: copies")
    _check_consistent(c, where)
    if c["kind"] in BOARD_KINDS:
        _check_board_configuration(c, where)
    for key in ("compiler", "compiler_version", "flags", "linker_flags", "build_dir", "emulator",
                "emulator_version", "rated_at", "prebuilt", "instruction_set"):
        _text(c.get(key), f"{where}: {key}", nullable=True)
    if c.get("stderr_files") is not None:
        _object(c["stderr_files"], f"{where}: stderr_files")
        for what, name in c["stderr_files"].items():
            _text(name, f"{where}: stderr_files.{what}")
    if c.get("compile_commands") is not None:
        _object(c["compile_commands"], f"{where}: compile_commands")
        for unit, command in c["compile_commands"].items():
            _text(command, f"{where}: compile_commands.{unit}")


def _check_configuration_clock(figures, kind, where):
    """A native rating's clock, cycles per run and runs per second per MHz."""
    if not _object(figures, where, nullable=True, required=(
            "source", "clock_mhz", "cycles_per_run", "runs_per_second_per_mhz")):
        return
    if kind != "native":
        raise Malformed(f"{where} is given for an emulated configuration, whose per-MHz "
                        "figure is its cycle model's")
    _text(figures["source"], f"{where}.source", choices=("counted", "measured"))
    for key in ("clock_mhz", "cycles_per_run", "runs_per_second_per_mhz"):
        _number(figures[key], f"{where}.{key}", above=0)
    implied = figures["clock_mhz"] / figures["cycles_per_run"] * 1e6
    per_mhz = figures["runs_per_second_per_mhz"]
    if abs(per_mhz * figures["clock_mhz"] - implied) > 0.01 * implied:
        raise Malformed(f"{where}: runs_per_second_per_mhz {per_mhz:g} is not 10^6 over "
                        f"cycles_per_run {figures['cycles_per_run']:g}")


def _check_configuration_copies(copies, c, where):
    """The rounds of K copies at once and their summary."""
    if not _object(copies, where, nullable=True, required=("k", "rounds", "summary")):
        return
    if c["kind"] != "native":
        raise Malformed(f"{where} are given for an emulated configuration, which refuses them")
    _number(copies["k"], f"{where}.k", low=1, integer=True)
    _list(copies["rounds"], f"{where}.rounds")
    for index, entry in enumerate(copies["rounds"]):
        at = f"{where}.rounds[{index}]"
        _object(entry, at, required=("round", "runs", "aggregate_runs_per_second"))
        _number(entry["round"], f"{at}.round", low=1, integer=True)
        _list(entry["runs"], f"{at}.runs")
        for number, run in enumerate(entry["runs"]):
            _check_run(run, f"{at}.runs[{number}]")
        _number(entry["aggregate_runs_per_second"], f"{at}.aggregate_runs_per_second",
                above=0, nullable=True)
        if entry["aggregate_runs_per_second"] is not None and len(entry["runs"]) != copies["k"]:
            raise Malformed(f"{at} has {len(entry['runs'])} runs for k {copies['k']}")
        if entry["aggregate_runs_per_second"] is not None and not _agrees(
                entry["aggregate_runs_per_second"],
                sum(run["runs_per_second"] for run in entry["runs"])):
            raise Malformed(f"{at}.aggregate_runs_per_second is not the sum of its copies' "
                            "runs per second")
    summary = copies["summary"]
    if not _object(summary, f"{where}.summary", nullable=True,
                   required=("aggregate", "copy_medians", "spread", "efficiency")):
        return
    if c["status"] == "FAILED":
        raise Malformed(f"{where}.summary is given for a configuration that FAILED")
    _object(summary["aggregate"], f"{where}.summary.aggregate", required=("median", "n"))
    _number(summary["aggregate"]["median"], f"{where}.summary.aggregate.median", above=0)
    _list(summary["copy_medians"], f"{where}.summary.copy_medians")
    if len(summary["copy_medians"]) != copies["k"]:
        raise Malformed(f"{where}.summary.copy_medians has {len(summary['copy_medians'])} "
                        f"figures for k {copies['k']}")
    for value in summary["copy_medians"]:
        _number(value, f"{where}.summary.copy_medians[]", above=0)
    _number(summary["spread"], f"{where}.summary.spread", low=0)
    _number(summary["efficiency"], f"{where}.summary.efficiency", above=0, nullable=True)
    # The summary is its rounds': what they give, against the single copy's rating.
    derived = copies_module.summary(copies, c["rating"])
    if derived is None:
        raise Malformed(f"{where}.summary is given without a whole round")
    for key, stored, found in (("aggregate.median", summary["aggregate"]["median"],
                                derived["aggregate"]["median"]),
                               ("spread", summary["spread"], derived["spread"]),
                               ("efficiency", summary["efficiency"], derived["efficiency"])):
        if (stored is None) != (found is None) or (
                found is not None and not math.isclose(stored, found, rel_tol=DERIVED_TOLERANCE,
                                                       abs_tol=1e-4)):
            raise Malformed(f"{where}.summary.{key} is {_shown(stored)}, but its rounds give "
                            f"{_shown(found)}")


def _check_consistent(c, where):
    """What one part of a configuration says, its other parts must not deny."""
    rating, runs = c["rating"], c["runs"]
    if rating is not None and rating["n"] != len(runs):
        raise Malformed(f"{where}: rating.n is {rating['n']}, but it has {len(runs)} runs")
    if rating is not None:
        # The rating is its runs': their median and its interval.
        derived = stats.summary([run["runs_per_second"] for run in runs])
        for key in ("median", "low", "high", "coverage"):
            stored, found = rating[key], derived[key]
            if (stored is None) != (found is None) or (
                    found is not None and not _agrees(stored, found)):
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


def _check_board(board):
    """provenance.board: the board, its clock, its port and serial settings."""
    _object(board, "provenance.board", required=(
        "name", "preset", "clock_hz", "port", "baud", "serial", "emulated", "qemu_machine",
        "icount_shift", "reset_command"))
    for key in ("name", "preset", "port", "serial"):
        _text(board[key], f"provenance.board.{key}")
    _number(board["clock_hz"], "provenance.board.clock_hz", above=0)
    _number(board["baud"], "provenance.board.baud", low=1, integer=True)
    _boolean(board["emulated"], "provenance.board.emulated")
    _text(board["qemu_machine"], "provenance.board.qemu_machine",
          nullable=not board["emulated"])
    _number(board["icount_shift"], "provenance.board.icount_shift", low=0, integer=True,
            nullable=not board["emulated"])
    _text(board["reset_command"], "provenance.board.reset_command", nullable=True)


def _close(value, wanted):
    return abs(value - wanted) <= BOARD_FIGURE_TOLERANCE * abs(wanted)


def _check_board_configuration(c, where):
    """A board's measurement: one or more runs, and the figures that its
    clock gives, which must follow from its runs per second."""
    _object(c.get("board_figures"), f"{where}: board_figures", required=(
        "clock_hz", "cycles_per_run", "runs_per_second", "runs_per_second_per_mhz"))
    figures = c["board_figures"]
    for key in ("clock_hz", "cycles_per_run", "runs_per_second", "runs_per_second_per_mhz"):
        _number(figures[key], f"{where}: board_figures.{key}", above=0)
    if c["status"] == "ok" and (not c["runs"] or not c["timed"]):
        raise Malformed(f"{where}: a board's measurement that is ok has no runs")
    if c["runs"] and not _close(figures["runs_per_second"],
                                statistics.median(run["runs_per_second"] for run in c["runs"])):
        raise Malformed(f"{where}: board_figures.runs_per_second is not its runs' median")
    rate, clock = figures["runs_per_second"], figures["clock_hz"]
    if not _close(figures["cycles_per_run"], clock / rate) or \
            not _close(figures["runs_per_second_per_mhz"], rate / (clock / 1e6)):
        raise Malformed(f"{where}: board_figures do not follow from its clock and runs per "
                        "second")


def check_document(data):
    """Raises Malformed, naming the first place where `data` is not a results
    document of this schema."""
    _object(data, "the file", required=("schema_version",))
    version = data["schema_version"]
    if version != SCHEMA_VERSION or not isinstance(version, int) or isinstance(version, bool):
        raise Malformed(f"it is of schema_version {_shown(version)}; this velm-matrix reads "
                        f"schema_version {SCHEMA_VERSION} only (rate again to compare)")
    _object(data, "the file", required=("provenance", "baseline", "configurations"))
    _check_provenance(data["provenance"])
    _list(data["configurations"], "configurations")
    if len(data["configurations"]) > MAX_CONFIGURATIONS:
        raise Malformed(f"configurations holds {len(data['configurations'])}, more than the "
                        f"{MAX_CONFIGURATIONS} a results file may hold")
    names = set()
    for index, config in enumerate(data["configurations"]):
        _check_configuration(config, f"configurations[{index}]")
        if config["name"] in names:
            raise Malformed(f"configuration '{config['name']}' stands twice")
        names.add(config["name"])
        copies, plan = config.get("copies"), data["provenance"].get("copies")
        if copies is not None and (plan is None or plan["k"] != copies["k"]):
            raise Malformed(f"configuration '{config['name']}': copies.k is {copies['k']}, but "
                            f"provenance.copies is {_shown(plan and plan['k'])}")
    _text(data["baseline"], "baseline", nullable=True)
    if data["baseline"] is not None and data["baseline"] not in names:
        raise Malformed(f"baseline '{data['baseline']}' names none of the configurations")
    kinds = {config["kind"] for config in data["configurations"]}
    if kinds & set(BOARD_KINDS) or "board" in data["provenance"]:
        board = data["provenance"].get("board")
        if board is None:
            raise Malformed("provenance has no 'board', but a configuration is a board's")
        _check_board(board)
        wanted = "board-emulated" if board["emulated"] else "board"
        other = next((c["name"] for c in data["configurations"]
                      if c["kind"] in BOARD_KINDS and c["kind"] != wanted), None)
        if other is not None:
            raise Malformed(f"configuration '{other}' is not of kind '{wanted}', which "
                            "provenance.board says")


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


def load_results(path):
    """A results document, checked; a file that cannot be read or is not of
    the schema is a usage error (one line, exit status 2)."""
    try:
        text = _read(path)
        if len(text) > MAX_FILE_BYTES:
            raise Malformed(f"it is larger than the {MAX_FILE_BYTES // 2**20} MB a results "
                            "file may hold")
        data = json.loads(text.decode("utf-8"), object_pairs_hook=_unique_keys)
        check_document(data)
        return data
    except OSError as error:
        raise Usage(f"cannot read {shown_path(path)}: {error.strerror}") from None
    except Malformed as error:
        raise Usage(f"{shown_path(path)} is not a velm-matrix results file: {error}") from None
    except (ValueError, RecursionError) as error:
        # json's own errors name the line and column.
        what = "nested too deeply" if isinstance(error, RecursionError) else \
            str(error).splitlines()[0] if str(error) else "not JSON"
        raise Usage(f"{shown_path(path)} is not a velm-matrix results file: {what}") from None


def loaded_configuration(data):
    """A configuration of a checked results file, as the table and chart read it."""
    config = Configuration(
        name=data["name"], target=data["target"], kind=data["kind"],
        failure=data["reason"] if data["status"] == "FAILED" else None,
        counts=data["counts"], size=data["size"], note=data["note"], count=data["count"],
        runs=[dict(run) for run in data["runs"]],
        provenance={key: data[key] for key in ("compiler", "compiler_version", "flags",
                                               "emulator", "emulator_version", "prebuilt",
                                               "instruction_set")
                    if data.get(key) is not None})
    # What the phases found, for the table's cells.
    config.phases = {name: dict(phase) for name, phase in data["phases"].items()}
    config.failed_phase, config.timed = data["failed_phase"], data["timed"]
    config.host_clock, config.copies = data.get("host_clock"), data.get("copies")
    return config
