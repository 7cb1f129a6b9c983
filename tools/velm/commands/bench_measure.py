"""bench/measure: velm's builds on every target, measured: calls and
instructions per run of every routine (callgrind on the host, QEMU's
execution log under an emulator), the bare-metal images' sizes, and runs per
second of the native builds (of the emulated ones too with --time-emulated:
the emulator's speed on this host). A measurement, not a test.

On the cores whose presets ask for it ("clang": true), Clang's -O2 build
is measured beside the preset's GCC build, as velm-matrix's
TARGET:clang++-19:-O2.

Each preset goes through velm-matrix's phases (velm/phases.py), in its own
build folder: build, call structure, calls and instructions, size, report,
then one rated round; this module prints what they found. Builds and counts
run side by side (--jobs); the rated runs one at a time, pinned to one
processor, each confirmed by the system's clock. A target that fails is
reported in one line and the others go on; the exit status is then 1.
"""

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import sys
import tempfile

from .. import ROOT, configurations, formats, hostclock, processes, program, workload
from .. import targets as presets
from ..cli import Parser, Usage, finite_number
from ..configurations import Configuration
from ..counts import HIGH_RUNS, LOW_RUNS
from ..phases import rate_rounds, static_phases
from ..terminal import LEFT, RIGHT, WIDTH, Progress, columns_table, wrapped

# On a terminal, one line that updates itself; elsewhere a line each.
PROGRESS = Progress("bench/measure")


def paragraph(text, indent=""):
    """A note in lines of at most 160 columns."""
    for line in wrapped(indent + text, indent="  " + indent):
        print(line)


@dataclasses.dataclass(frozen=True)
class Plan:
    """What a run of bench/measure is asked to do, from its command line."""
    presets: tuple          # the presets named; none: every rated one
    min_seconds: float
    skip_build: bool
    no_rates: bool
    time_emulated: bool
    jobs: int
    timeout: float
    build_root: str         # absolute


def available(target):
    # The host's instructions are counted with valgrind.
    return target.tools_present() and (target.emulated or shutil.which("valgrind"))


def preset_configuration(target, plan):
    """A preset measured as velm-matrix measures a configuration, in the
    preset's own folder under the build root, built as the preset stands
    (or taken as it was built, --skip-build); a native one builds the clock
    probe beside the program."""
    return Configuration(
        name=target.name, target=target.name, kind="emulated" if target.emulated else "native",
        compiler=target.compiler, flags=target.cache.get("CMAKE_CXX_FLAGS_RELEASE"),
        build_dir=os.path.join(plan.build_root, target.name), as_built=plan.skip_build,
        build_targets=("velm",) if target.emulated else ("velm", hostclock.PROBE_TARGET),
        provenance={"target": target.name})


def clang_configuration(target, clang, plan):
    """Clang's -O2 build of a core whose preset asks for it, beside GCC's:
    velm-matrix's TARGET:CLANG:-O2, in its folder under the build root."""
    name = f"{target.name}:{clang}:-O2"
    return Configuration(
        name=name, target=target.name, kind="emulated", compiler=clang, flags="-O2",
        as_built=plan.skip_build,
        provenance={"target": target.name, "compiler": clang, "flags": "-O2"})


def measured_configurations(chosen, plan, skipped=None):
    """Each chosen preset as it stands, then Clang's -O2 beside GCC's on the
    cores whose presets ask for it: with --skip-build, those built before
    (what it leaves out, with why, added to `skipped`)."""
    clang = configurations.clang_compiler()
    configs = [preset_configuration(target, plan) for target in chosen]
    for target in chosen:
        if not (target.clang and target.emulated and clang):
            continue
        config = clang_configuration(target, clang, plan)
        folder = configurations.build_folder(plan.build_root, config.name)
        if plan.skip_build and not os.path.isfile(os.path.join(folder, presets.DESCRIPTION)):
            if skipped is not None:
                skipped.append((config.name, f"not built in {folder} (--skip-build)"))
            continue
        configs.append(config)
    return configs


def reason(config):
    """Why a configuration failed: its first failed phase and why; a
    counting run that failed says "counting: why" itself."""
    detail = config.phases[config.failed_phase]["detail"] or ""
    if config.failed_phase in ("calls", "instructions") and detail.startswith("counting: "):
        return detail
    return config.failure


def print_counts(counted):
    names = list(workload.COUNTED)
    width = max(len(name) for name in counted)
    print(f"{'target':<{width}} " + " ".join(f"{name:>7}" for name in names)
          + f" {'other':>7} {'total':>8}  plain C")
    compared = False
    for name, counts in counted.items():
        rest = counts.instructions - sum(counts.own.values())
        reference = workload.PLAIN_C_INSTRUCTIONS.get(name)
        against = ""
        if reference:
            compared = True
            off = counts.instructions / reference - 1
            against = f"{reference}: {off:+.1%}" + ("" if abs(off) <= workload.PLAIN_C_TOLERANCE
                                                    else " OUTSIDE")
        print(f"{name:<{width}} " + " ".join(f"{counts.own[n]:7.2f}" for n in names)
              + f" {rest:7.2f} {counts.instructions:8.2f}  {against}")
    if compared:
        paragraph("plain C: the instructions per run of a plain C build of the same workload "
                  "(-O2, the same compiler and C library, counted the same way) and the "
                  "total's difference from it; OUTSIDE: more than "
                  f"{workload.PLAIN_C_TOLERANCE:.0%} away")
    paragraph("calls per run: " + ", ".join(f"{name} {calls}"
                                            for name, calls in workload.CALLS_PER_RUN.items()))


def print_cycles(counted):
    """Each modelled core's estimated cycles by function, with the band of the
    whole run; the others are named as having no model."""
    modelled = {name: counts for name, counts in counted.items() if counts.cycles}
    if modelled:
        names = list(workload.COUNTED)
        print()
        paragraph("Estimated cycles per run, by function, from each core's published timings "
                  "(the estimate; the band is the documented minimum and maximum)")
        # Two tables, so that each fits 160 columns: by function, then the
        # whole run with its band.
        for line in columns_table(
                [("target", LEFT)] + [(name, RIGHT) for name in names] + [("total", RIGHT)],
                [[name] + [f"{counts.cycles.own[n].estimate:.1f}" for n in names]
                 + [formats.grouped_cycles(counts.cycles.total.estimate)]
                 for name, counts in modelled.items()],
                shrink=((0, 24),)):
            print(line)
        print()
        rows = []
        for name, counts in modelled.items():
            total = counts.cycles.total
            per_mhz = counts.cycles.runs_per_second_per_mhz()
            rows.append([name, formats.grouped_cycles(total.estimate),
                         f"{formats.grouped_cycles(total.low)} to "
                         f"{formats.grouped_cycles(total.high)}",
                         f"{total.estimate / counts.instructions:.3f}",
                         f"{formats.per_mhz(per_mhz.estimate)} ({formats.per_mhz(per_mhz.low)}"
                         f" to {formats.per_mhz(per_mhz.high)})"])
        for line in columns_table([("target", LEFT), ("cycles per run", RIGHT),
                                   ("band", RIGHT), ("CPI", RIGHT),
                                   ("runs/s per MHz (band)", RIGHT)], rows, shrink=((0, 24),)):
            print(line)
        for core, assumptions in sorted({(c.cycles.core, c.cycles.assumptions)
                                         for c in modelled.values()}):
            paragraph(f"{core}: {assumptions}", indent="  ")
    others = [name for name, counts in counted.items() if not counts.cycles]
    if others:
        paragraph(f"No cycle model: {', '.join(others)} (instructions only)")


def parse(argv):
    parser = Parser(prog="bench/measure", description=__doc__.split("\n\n")[0],
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--min-seconds", type=finite_number(0, program.MAX_MIN_SECONDS), default=5.0,
                        help="shortest measured interval of a rated run, in seconds: above 0 "
                             f"and at most {program.MAX_MIN_SECONDS} (default 5); below 2, the shortest the program "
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
    if not args.build_root:
        parser.error("--build-root names no folder")
    # Relative to where the command runs, not to the repository where CMake runs.
    build_root = os.path.abspath(args.build_root)
    if os.path.exists(build_root) and not os.path.isdir(build_root):
        parser.error(f"--build-root {build_root} is not a folder")
    if not args.skip_build:
        try:
            os.makedirs(build_root, exist_ok=True)
        except OSError as error:
            parser.error(f"--build-root {build_root} cannot be made: {error.strerror}")
        if not os.access(build_root, os.W_OK | os.X_OK):
            parser.error(f"--build-root {build_root} cannot be written")
    min_seconds = args.min_seconds
    if min_seconds < program.PROGRAM_MINIMUM_SECONDS:
        print("bench/measure: note: the program rates only intervals of two seconds or more; "
              "calibrating to 2 s", file=sys.stderr)
        min_seconds = program.PROGRAM_MINIMUM_SECONDS
    # A preset named twice is measured once: its one folder, built once.
    return Plan(presets=tuple(dict.fromkeys(args.presets)), min_seconds=min_seconds,
                skip_build=args.skip_build, no_rates=args.no_rates,
                time_emulated=args.time_emulated, jobs=args.jobs, timeout=args.timeout,
                build_root=build_root)


def chosen_targets(plan):
    try:
        chosen = ([presets.target(name) for name in plan.presets] if plan.presets
                  else [t for t in presets.targets() if t.rated])
    except presets.UnknownTarget as error:
        raise Usage(str(error)) from None
    for target in chosen:
        if target.board:
            raise Usage(f"{target.name} is a board's preset, whose image talks over its serial "
                        f"port and never exits: measure it with tools/velm-board {target.name}")
        if not target.rated:
            raise Usage(f"{target.name} is not rated: its preset says so (\"rated\": false), "
                        "its build being for checking, not for measuring: test it with "
                        f"cmake --workflow --preset {target.name}")
    if plan.skip_build:
        for target in chosen:
            folder = os.path.join(plan.build_root, target.name)
            if not os.path.exists(os.path.join(folder, "velm-target.json")):
                raise Usage(f"--skip-build: {target.name} is not built (no {folder}/"
                            "velm-target.json): build it, or leave out --skip-build")
    return chosen


# Room for a line on standard error after the command's name.
NOTE_ROOM = WIDTH - len(f"{PROGRESS.name}: ")


def left_out_lines(targets):
    """What the default set leaves out, said in lines that fit 160 columns
    with the command's name: the unrated builds, then the boards, which
    velm-board measures."""
    unrated = [t.name for t in targets if not t.rated and not t.board]
    boards = [t.name for t in targets if t.board]
    lines = []
    for names, why in ((unrated, "not rated"), (boards, "boards: tools/velm-board PRESET")):
        if names:
            lines += wrapped(f"not measured here ({why}): {', '.join(names)}", NOTE_ROOM,
                             indent="  ")
    return lines


def starting_status(configs, plan):
    """The line that starts the builds: the configurations named where they
    fit 160 columns, else their number (each is named as it goes)."""
    doing = "counting" if plan.skip_build else "building and counting"
    at_a_time = f"{min(plan.jobs, len(configs))} at a time ..."
    named = f"{doing} {', '.join(config.name for config in configs)}, {at_a_time}"
    if len(named) <= NOTE_ROOM:
        return named
    return f"{doing} {formats.counted(len(configs), 'configuration')}, {at_a_time}"


def measure(plan):
    processes.stop_on_signals()
    chosen = chosen_targets(plan)
    if not plan.presets:
        # What the default leaves out, said: the unrated builds, and the
        # boards, which velm-board measures.
        for line in left_out_lines(presets.targets()):
            PROGRESS.note(line)
    for target in [t for t in chosen if not available(t)]:
        PROGRESS.note(f"{target.name}: its compiler or emulator is not installed "
                      "(scripts/install-deps): skipped")
    chosen = [t for t in chosen if available(t)]
    if not chosen:
        print("bench/measure: nothing to measure: every target was skipped, its tools not "
              "installed", file=sys.stderr)
        return 1
    targets = {target.name: target for target in chosen}
    skipped = []
    configs = measured_configurations(chosen, plan, skipped)
    for name, why in skipped:
        print(f"{name}: {why}: skipped", file=sys.stderr)
    failures = {}
    processes.become_subreaper()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=plan.jobs)
    futures = {}
    # The programs are run from copies of their own, as velm-matrix's are.
    run_dir = tempfile.mkdtemp(prefix="velm-measure-")
    try:
        PROGRESS.status(starting_status(configs, plan))
        for position, config in enumerate(configs, start=1):
            def progress(what, config=config, position=position):
                PROGRESS.status(f"[{position}/{len(configs)}] {config.name}: {what}")
            futures[pool.submit(static_phases, config, plan.build_root, run_dir, targets,
                                plan.timeout, plan.time_emulated, progress)] = config
        for future in concurrent.futures.as_completed(futures):
            future.result()
            config = futures[future]
            if config.failure:
                failures[config.name] = reason(config)
                PROGRESS.note(f"{config.name}: FAILED: {failures[config.name]}")
            else:
                PROGRESS.status(f"{config.name}: counted")
        pool.shutdown()
        PROGRESS.done()
        report_static(configs)
        if not plan.no_rates:
            rate(configs, plan, failures)
    except processes.Interrupted as interrupt:
        PROGRESS.done()
        pool.shutdown(wait=False, cancel_futures=True)
        processes.end_all(lambda: any(not f.done() for f in futures))
        print("bench/measure: stopped", file=sys.stderr)
        return 128 + interrupt.signo
    finally:
        PROGRESS.done()
        shutil.rmtree(run_dir, ignore_errors=True)
    for name, why in failures.items():
        print(f"bench/measure: {name}: FAILED: {why}", file=sys.stderr)
    return 1 if failures else 0


def report_static(configs):
    counted = {config.name: config.counted for config in configs if config.counted}
    print(f"Instructions per run, by function, callees excluded ({HIGH_RUNS} runs less "
          f"{LOW_RUNS}; callgrind on the host, QEMU's execution log under an emulator)")
    if counted:
        print_counts(counted)
        for config in configs:
            calls = config.phases.get("calls", {})
            if config.counted and calls.get("status") == "FAILED":
                print(f"  {config.name}: WRONG WORK: {calls['detail']}")
        print_cycles(counted)
    bare = [config for config in configs if config.bare_metal and config.size]
    if bare:
        print("\nBare-metal images (newlib-nano with printf's float support)")
        width = max(len(config.name) for config in bare)
        for config in bare:
            size = config.size
            print(f"  {config.name:<{width}} text {size['text']:7,d} bytes, data "
                  f"{size['data']:6,d}, bss {size['bss']:7,d}")


def clock_line(config, measured, counter):
    """A native rating's clock, cycles per run and runs per second per MHz,
    or why it has none: `measured` is the clock probes' figure (None without
    a probe), `counter` the cycle counter (None without one)."""
    if counter is None:
        if measured is None:
            return (f"    no clock figure: no clock probe in {config.name}'s build "
                    f"({hostclock.PROBE_TARGET}); build it, or leave out --skip-build")
        if measured["mhz"] is None:
            return f"    no clock figure: {measured['refused']}"
    per_mhz = config.host_clock
    if per_mhz is None:
        return "    no clock figure: its cycles were not counted"
    text = (f"    clock {formats.grouped(per_mhz['clock_mhz'])} MHz ({per_mhz['source']}"
            + (f", probes before and after spread {measured['spread']:.1%}"
               if counter is None else "")
            + f"), {formats.significant(per_mhz['cycles_per_run'])} cycles per run, "
            f"{formats.per_mhz(per_mhz['runs_per_second_per_mhz'])} runs/s per MHz")
    disagreement = hostclock.disagreement(per_mhz["clock_mhz"], hostclock.system_clock(
        config.runs[-1]["cpu"]))
    return text + (f"\n    WARNING: {disagreement}" if disagreement else "")


def rate(configs, plan, failures):
    """One rated round of the configurations that are timed, as velm-matrix
    rates them, with the host's clock around it."""
    rated = [config for config in configs if config.timed]
    cpu = max(os.sched_getaffinity(0))
    counter = hostclock.CycleCounter()
    no_counter = counter.available()
    if no_counter:
        counter = None
    print()
    paragraph(f"Runs per second (each run calibrated to at least {plan.min_seconds:g} s of "
              f"processor time, pinned to processor {cpu}, confirmed by the system's clock); "
              "natively the host's clock, "
              + ("counted (perf_event_open's cycle counter)" if counter else
                 f"measured by the clock probe before and after the rated runs ({no_counter})")
              + ", cycles per run and runs per second per MHz")
    probes = [os.path.join(config.build_dir, hostclock.PROBE_TARGET) for config in rated
              if config.kind == "native"]
    probe = next((path for path in probes if os.access(path, os.X_OK)), None)
    clock = None
    if counter is None and probe:
        clock = hostclock.MeasuredClock(lambda on: hostclock.run_probe([probe], on), cpu)

    def progress(config, what):
        PROGRESS.status(f"rating {config.name}: {what}" if config else what)
    try:
        for _ in rate_rounds(rated, cpu, lambda order: None, progress,
                             min_seconds=plan.min_seconds, repeat=1, timeout=plan.timeout,
                             clock=clock, counter=counter):
            pass
    finally:
        PROGRESS.done()
    measured = clock.figure() if clock else None
    for config in rated:
        if not config.phase_ok("rating"):
            failures[config.name] = config.failure
            PROGRESS.note(f"{config.name}: FAILED: {failures[config.name]}")
            continue
        run = config.runs[-1]
        kind = ("emulated: the emulator's speed on this host, not the core's"
                if config.kind == "emulated" else "native")
        short = ""
        if run["interval_seconds"] < plan.min_seconds:
            # The program's largest count is all it can run.
            short = (f"; the largest count reached {run['interval_seconds']:.1f} s, not the "
                     f"{plan.min_seconds:g} s asked")
        print(f"  {config.name:<13} {formats.rate(run['runs_per_second']):>8} runs/s  "
              f"({config.count:,} runs; {kind}{short})", flush=True)
        if config.kind == "native":
            print(clock_line(config, measured, counter), flush=True)
    skipped = [config.name for config in configs
               if config.kind == "emulated" and not config.timed and not config.failure]
    if skipped:
        paragraph(f"not timed (emulated; --time-emulated times them): {', '.join(skipped)}",
                  indent="  ")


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
