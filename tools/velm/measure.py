"""bench/measure: velm's builds on every target, measured: calls and
instructions per run of every routine (callgrind on the host, QEMU's
execution log under an emulator), the bare-metal images' sizes, and runs per
second of the native builds (of the emulated ones too with --time-emulated:
the emulator's speed on this host). A measurement, not a test.

Builds and counts run side by side (--jobs); the rated runs one at a time,
pinned to one processor, each confirmed by the system's clock. A target
that fails is reported in one line and the others go on; the exit status is
then 1.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

from . import ROOT, formats, hostclock, processes, program, running
from . import targets as presets
from .cli import Parser, Usage, finite_number
from .configurations import locked_folder
from .counts import HIGH_RUNS, LOW_RUNS, CountingFailed, call_faults
from .phases import configure_command, first_error
from .workload import CALLS_PER_RUN, COUNTED

# Instructions per run of a plain C build of the same workload at -O2, with
# the same compiler and C library, counted the same way.
REFERENCE_INSTRUCTIONS = {"host": 224, "host-clang": 240, "arm926": 360, "cortex-m3": 321}
TOLERANCE = 0.02
class Failed(Exception):
    """A target that could not be measured: 'phase: why'."""


def available(target):
    # The host's instructions are counted with valgrind.
    return target.tools_present() and (target.emulated or shutil.which("valgrind"))


def build(target, build_dir):
    # A native preset builds the clock probe beside the program.
    programs = ["velm"] if target.emulated else ["velm", hostclock.PROBE_TARGET]
    with locked_folder(build_dir):
        for step in (configure_command(target.name, build_dir),
                     ["cmake", "--build", build_dir, "--target", *programs]):
            result = processes.run(step, cwd=ROOT, encoding="utf-8")
            if result.returncode != 0:
                raise Failed(f"build: {first_error(result.stderr + result.stdout, build_dir)}")


def static_work(target, build_dir, skip_build, timeout):
    """Build, description, counts, sizes and the report's start-up of one target."""
    if not skip_build:
        build(target, build_dir)
    described = presets.build_description(build_dir)
    try:
        counts = running.counts_per_run(described["command"], described["program"],
                                        described["nm"], target.emulated, timeout=timeout,
                                        cycle_model=described.get("cycle_model"),
                                        objdump=described.get("objdump"))
    except CountingFailed as error:
        raise Failed(f"counting: {error}") from None
    sections = None
    if described.get("bare_metal"):
        try:
            sections = program.image_sections(described["size"], described["program"])
        except (OSError, subprocess.CalledProcessError, IndexError, ValueError) as error:
            raise Failed(f"size: {error}") from None
    try:
        startup = program.check_report(described["command"], timeout)
    except program.Invalid as error:
        raise Failed(f"report: {error}") from None
    return {"described": described, "counts": counts, "sections": sections, "startup": startup}


def print_counts(counted):
    names = list(COUNTED)
    width = max(len(name) for name in counted)
    print(f"{'target':<{width}} " + " ".join(f"{name:>7}" for name in names)
          + f" {'other':>7} {'total':>8}  plain C")
    for name, counts in counted.items():
        rest = counts.instructions - sum(counts.own.values())
        reference = REFERENCE_INSTRUCTIONS.get(name)
        against = ""
        if reference:
            off = counts.instructions / reference - 1
            against = f"{reference}: {off:+.1%}" + ("" if abs(off) <= TOLERANCE else " OUTSIDE")
        print(f"{name:<{width}} " + " ".join(f"{counts.own[n]:7.2f}" for n in names)
              + f" {rest:7.2f} {counts.instructions:8.2f}  {against}")
    print("calls per run: " + ", ".join(f"{name} {calls}"
                                        for name, calls in CALLS_PER_RUN.items()))


def print_cycles(counted):
    """Each modelled core's estimated cycles by function, with the band of the
    whole run; the others are named as having no model."""
    modelled = {name: counts for name, counts in counted.items() if counts.cycles}
    if modelled:
        names = list(COUNTED)
        width = max(len(name) for name in modelled)
        print("\nEstimated cycles per run, by function, from each core's published timings "
              "(the estimate; the band is the documented minimum and maximum)")
        print(f"{'target':<{width}} " + " ".join(f"{name:>7}" for name in names)
              + f" {'total':>8}  {'band':>15} {'CPI':>6} {'runs/s per MHz':>15}")
        for name, counts in modelled.items():
            cycles = counts.cycles
            total = cycles.total
            per_mhz = cycles.runs_per_second_per_mhz()
            print(f"{name:<{width}} "
                  + " ".join(f"{cycles.own[n].estimate:7.1f}" for n in names)
                  + f" {formats.cycles(total.estimate):>8}  "
                  + f"{f'{formats.cycles(total.low)}..{formats.cycles(total.high)}':>15}"
                  + f" {total.estimate / counts.instructions:6.3f}"
                  + f" {per_mhz.estimate:8.0f} ({per_mhz.low:.0f}..{per_mhz.high:.0f})")
        for core, assumptions in sorted({(c.cycles.core, c.cycles.assumptions)
                                         for c in modelled.values()}):
            print(f"  {core}: {assumptions}")
    others = [name for name, counts in counted.items() if not counts.cycles]
    if others:
        print(f"No cycle model: {', '.join(others)} (instructions only)")


def parse(argv):
    parser = Parser(prog="bench/measure", description=__doc__.split("\n\n")[0],
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--min-seconds", type=finite_number(0, 3600), default=5.0,
                        help="shortest measured interval of a rated run, in seconds: above 0 "
                             "and at most 3600 (default 5); below 2, the shortest the program "
                             "rates, it is taken as 2")
    parser.add_argument("--skip-build", action="store_true", help="use the builds as they are")
    parser.add_argument("--no-rates", action="store_true", help="counts and sizes only")
    parser.add_argument("--time-emulated", action="store_true",
                        help="also rate the emulated targets (the emulator's speed)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="builds and counts side by side (default: the processors this "
                             "process may use)")
    parser.add_argument("--timeout", type=finite_number(0, 7 * 86400), default=1800,
                        help="longest a single run may take, in seconds (default 1800)")
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build"),
                        help="where the presets' build folders are (default build/)")
    parser.add_argument("presets", nargs="*", help="targets to measure (default: all rated)")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    # Relative to where the command runs, not to the repository where CMake runs.
    args.build_root = os.path.abspath(args.build_root)
    if os.path.exists(args.build_root) and not os.path.isdir(args.build_root):
        parser.error(f"--build-root {args.build_root} is not a folder")
    if not args.skip_build:
        try:
            os.makedirs(args.build_root, exist_ok=True)
        except OSError as error:
            parser.error(f"--build-root {args.build_root} cannot be made: {error.strerror}")
        if not os.access(args.build_root, os.W_OK | os.X_OK):
            parser.error(f"--build-root {args.build_root} cannot be written")
    if args.min_seconds < program.PROGRAM_MINIMUM_SECONDS:
        print("bench/measure: note: the program rates only intervals of two seconds or more; "
              "calibrating to 2 s", file=sys.stderr)
        args.min_seconds = program.PROGRAM_MINIMUM_SECONDS
    return args


def chosen_targets(args):
    try:
        chosen = ([presets.target(name) for name in args.presets] if args.presets
                  else [t for t in presets.targets() if t.rated])
    except presets.UnknownTarget as error:
        raise Usage(str(error)) from None
    for target in chosen:
        if target.board:
            raise Usage(f"{target.name} is a board's preset, whose image talks over its serial "
                        f"port and never exits: measure it with tools/velm-board {target.name}")
    if args.skip_build:
        for target in chosen:
            folder = os.path.join(args.build_root, target.name)
            if not os.path.exists(os.path.join(folder, "velm-target.json")):
                raise Usage(f"--skip-build: {target.name} is not built (no {folder}/"
                            "velm-target.json): build it, or leave out --skip-build")
    return chosen


def measure(args):
    processes.stop_on_signals()
    chosen = chosen_targets(args)
    if not args.presets:
        # What the default leaves out, said: the unrated builds, and the
        # boards, which velm-board measures.
        left = [t for t in presets.targets() if not t.rated]
        if left:
            print("not measured here: " + ", ".join(
                f"{t.name} ({'a board: tools/velm-board ' + t.name if t.board else 'not rated'})"
                for t in left), file=sys.stderr)
    for target in [t for t in chosen if not available(t)]:
        print(f"{target.name}: its compiler or emulator is not installed "
              "(scripts/install-deps): skipped", file=sys.stderr)
    chosen = [t for t in chosen if available(t)]
    if not chosen:
        print("bench/measure: nothing to measure: every target was skipped, its tools not "
              "installed", file=sys.stderr)
        return 1
    failures = {}
    done = {}
    processes.become_subreaper()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
    futures = {}
    try:
        print(f"{'counting' if args.skip_build else 'building and counting'} "
              f"{', '.join(t.name for t in chosen)}, {args.jobs} at a time ...", file=sys.stderr)
        for target in chosen:
            futures[pool.submit(static_work, target, os.path.join(args.build_root, target.name),
                                args.skip_build, args.timeout)] = target
        for future in concurrent.futures.as_completed(futures):
            target = futures[future]
            try:
                done[target.name] = future.result()
                print(f"{target.name}: counted", file=sys.stderr)
            except (Failed, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as error:
                failures[target.name] = str(error) if isinstance(error, Failed) \
                    else f"build: {error}"
                print(f"{target.name}: FAILED: {failures[target.name]}", file=sys.stderr)
        pool.shutdown()
        report_static(chosen, done)
        if not args.no_rates:
            rate(chosen, done, failures, args)
    except processes.Interrupted as interrupt:
        pool.shutdown(wait=False, cancel_futures=True)
        processes.end_all(lambda: any(not f.done() for f in futures))
        print("bench/measure: stopped", file=sys.stderr)
        return 128 + interrupt.signo
    for name, reason in failures.items():
        print(f"bench/measure: {name}: FAILED: {reason}", file=sys.stderr)
    return 1 if failures else 0


def report_static(chosen, done):
    counted = {t.name: done[t.name]["counts"] for t in chosen if t.name in done}
    print(f"Instructions per run, by function, callees excluded ({HIGH_RUNS} runs less "
          f"{LOW_RUNS}; callgrind on the host, QEMU's execution log under an emulator)")
    if counted:
        print_counts(counted)
        for name, counts in counted.items():
            for fault in call_faults(counts.calls):
                print(f"  {name}: WRONG WORK: {fault}")
        print_cycles(counted)
    bare = [t for t in chosen if t.name in done and done[t.name]["sections"]]
    if bare:
        print("\nBare-metal images (newlib-nano with printf's float support)")
        width = max(len(target.name) for target in bare)
        for target in bare:
            text, data, bss = done[target.name]["sections"]
            print(f"  {target.name:<{width}} text {text:6d} bytes, data {data:5d}, bss {bss:6d}")


def clock_line(target, figures, clock, counter):
    """A native rating's clock, cycles per run and runs per second per MHz,
    or why it has none."""
    if counter is not None:
        per_mhz = hostclock.counted_figures([figures])
        if per_mhz is None:
            return "    no clock figure: its cycles were not counted"
    else:
        measured = clock.figure() if clock else None
        if measured is None:
            return (f"    no clock figure: no clock probe in {target.name}'s build "
                    f"({hostclock.PROBE_TARGET}); build it, or leave out --skip-build")
        if measured["mhz"] is None:
            return f"    no clock figure: {measured['refused']}"
        per_mhz = hostclock.per_mhz_figures(figures["runs_per_second"], measured["mhz"],
                                            "measured")
    text = (f"    clock {per_mhz['clock_mhz']:.0f} MHz ({per_mhz['source']}"
            + (f", probes before and after spread {measured['spread']:.1%}"
               if counter is None else "")
            + f"), {per_mhz['cycles_per_run']:.1f} cycles per run, "
            f"{per_mhz['runs_per_second_per_mhz']:.0f} runs/s per MHz")
    disagreement = hostclock.disagreement(per_mhz["clock_mhz"], hostclock.system_clock(
        figures["cpu"]))
    return text + (f"\n    WARNING: {disagreement}" if disagreement else "")


def rate(chosen, done, failures, args):
    rated = [t for t in chosen if t.name in done and (args.time_emulated or not t.emulated)]
    cpu = max(os.sched_getaffinity(0))
    counter = hostclock.CycleCounter()
    no_counter = counter.available()
    if no_counter:
        counter = None
    print(f"\nRuns per second (each run calibrated to at least {args.min_seconds:g} s of "
          f"processor time, pinned to processor {cpu}, confirmed by the system's clock); "
          "natively the host's clock, "
          + ("counted (perf_event_open's cycle counter)" if counter else
             f"measured by the clock probe before and after the run ({no_counter})")
          + ", cycles per run and runs per second per MHz")
    for target in rated:
        print(f"rating {target.name} ...", file=sys.stderr)
        work = done[target.name]
        command = work["described"]["command"]
        probe = os.path.join(args.build_root, target.name, hostclock.PROBE_TARGET)
        clock = None
        if not target.emulated and counter is None and os.access(probe, os.X_OK):
            clock = hostclock.MeasuredClock(
                lambda on, probe=probe: hostclock.run_probe([probe], on), cpu)
        try:
            count = program.calibrate(program.probe(command, args.timeout, cpu),
                                      args.min_seconds, work["startup"])
            counted = {}
            if counter is not None and not target.emulated:
                counted = {"counter": counter, "startup_cycles": program.startup_cycles(
                    command, counter, args.timeout, cpu)}
            if clock:
                clock.take(1, "before")
            count, figures = program.rated_run_at_least(command, count, args.min_seconds,
                                                        work["startup"], args.timeout, cpu,
                                                        **counted)
            if clock:
                clock.take(1, "after")
        except (program.Invalid, subprocess.TimeoutExpired) as error:
            failures[target.name] = f"rating: {error}"
            print(f"{target.name}: FAILED: {failures[target.name]}", file=sys.stderr)
            continue
        kind = ("emulated: the emulator's speed on this host, not the core's"
                if target.emulated else "native")
        short = ""
        if figures["interval_seconds"] < args.min_seconds:
            # The program's largest count is all it can run.
            short = (f"; the largest count reached {figures['interval_seconds']:.1f} s, not the "
                     f"{args.min_seconds:g} s asked")
        print(f"  {target.name:<13} {figures['runs_per_second']:14.1f} runs/s  ({count} runs; "
              f"{kind}{short})", flush=True)
        if not target.emulated:
            print(clock_line(target, figures, clock, counter), flush=True)
    skipped = [t.name for t in chosen if t.name in done and t not in rated]
    if skipped:
        print(f"  not timed (emulated; --time-emulated times them): {', '.join(skipped)}")


def main(argv):
    try:
        return measure(parse(argv))
    except Usage as error:
        print(f"bench/measure: {error}", file=sys.stderr)
        return 2
    except processes.Interrupted as interrupt:
        return 128 + interrupt.signo
    except OSError as error:
        # Standard output closed or full: the figures are lost.
        try:
            print(f"bench/measure: cannot write the figures: {error.strerror}", file=sys.stderr)
        except OSError:
            pass
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        return 1
