"""velm-matrix: rates many builds of velm side by side, validated, with the
figures that hold on every target: instructions and calls per run, code size.

  velm-matrix [options] [CONFIGURATION ...]
  velm-matrix compare [--fail-on-slowdown PCT] OLD.json NEW.json
  velm-matrix report [--out DIR] [--html FILE] RESULTS.json ...

A configuration is TARGET:COMPILER:FLAGS, for example host:g++:-O2,
host:clang++:-O3 or cortex-m4:arm-none-eabi-g++:-Os (FLAGS may hold spaces
and colons). Each is built from the project's CMake preset of its target, with
that compiler and those optimisation flags, in a build folder of its own.
--program NAME=PATH rates a host program that is already built as well
(alone, against the host's -O2 build as the baseline).

Builds, checks and counts run side by side (--jobs); then the native
configurations' rated runs, serially, round by round, pinned to one
processor. Emulated configurations are counted, not timed (--time-emulated
times them too). Every configuration goes through its phases (build, call
structure, calls, instructions, size, report, rating), and is validated: the
report's values against velm's own table, the exit status, the call
structure of the machine code, the calls of every routine in one run, and
every rated run's interval against the processor time the system counted.
One that fails a phase shows FAILED with the phase and why, beside the
figures it did obtain; the tool then exits with status 1.
"""

import argparse
import concurrent.futures
import dataclasses
import datetime
import difflib
import os
import random
import shutil
import sys
import tempfile
import time

from .. import ROOT, formats, hostclock, processes, program, stats, topology
from .. import copies as copies_module
from .. import targets as presets
from ..cli import Parser, Usage, finite_number, standard_output
from ..configurations import chosen_configurations, rated_targets
from ..phases import build_clock_probe, rate_rounds, static_phases
from ..results import provenance as provenances
from ..results.provenance import machine_provenance
from ..results.schema import MAX_RATED_RUNS
from . import velm_matrix_files
from ..views.results_folder import Output, folder_words
from ..terminal import Progress, wrapped
from ..views import summary
from ..views.table import baseline_of

COMMANDS = velm_matrix_files.COMMANDS
# On a terminal, one line that updates itself; elsewhere a line each.
PROGRESS = Progress("velm-matrix")


def say(message):
    """A line that stays on standard error (a warning, a failure, what was
    skipped), written whole: lines of configurations going side by side
    never run together."""
    PROGRESS.note(message)


@dataclasses.dataclass(frozen=True)
class Plan:
    """What a run of velm-matrix is asked to do, from its command line."""
    configurations: tuple       # TARGET:COMPILER:FLAGS, as named
    programs: tuple             # NAME=PATH of --program
    min_seconds: float
    repeat: int
    baseline: str | None
    out: str | None
    force: bool
    build_dir: str
    timeout: float
    jobs: int
    time_emulated: bool
    copies: int | str | None    # K, "all", or None
    seed: int | None


def run_matrix(plan, stdout):
    processes.stop_on_signals()
    targets = rated_targets()
    skipped = []
    configs = chosen_configurations(plan.configurations, plan.programs, targets, skipped)
    for name, why in skipped:
        say(f"skipped {name}: {why}")
    baseline = baseline_of(configs, plan.baseline)
    cpus = sorted(os.sched_getaffinity(0))
    copies = copies_plan(plan.copies, configs, cpus)
    seed = plan.seed if plan.seed is not None else random.SystemRandom().randrange(2**32)
    needed = stats.min_runs_for_significance()
    if plan.repeat < needed:
        say(f"warning: with --repeat {plan.repeat} no difference can be significant at 5% "
            f"(it takes {needed} runs a side)")
    build_root = os.path.abspath(plan.build_dir)
    out = Output.claim(plan.out, plan.force, os.path.join(ROOT, "results"),
                       datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S"))
    started = time.monotonic()
    finished = []
    futures = {}
    pool = None
    run_dir = None
    provenance = {}
    estimate = None

    def write():
        provenance["seconds_taken"] = round(time.monotonic() - started, 1)
        provenance["rated_seconds"] = round(sum(
            run["cpu_seconds"] for c in finished if c.kind == "native" for run in c.runs), 1)
        done = [c for c in configs if c in finished]
        out.write(done, baseline if baseline in done else None, provenance)

    try:
        try:
            os.makedirs(build_root, exist_ok=True)
            run_dir = tempfile.mkdtemp(prefix=".run-", dir=build_root)
        except OSError as error:
            out.remove_if_own()
            raise Usage(f"--build-dir {build_root} cannot be written: "
                        f"{error.strerror}") from None
        rated_cpus = [place["cpu"] for place in copies] if copies else [cpus[-1]]
        provenance.update(provenances.collect(
            **machine_provenance(plan.repeat, plan.min_seconds), seconds_taken=0.0,
            rated_seconds=0.0, seed=seed, jobs=plan.jobs, cpus=cpus, pinned_cpu=cpus[-1],
            time_emulated=plan.time_emulated, host_clock=None,
            copies={"k": len(copies), "plan": copies,
                    "topology": {str(cpu): place for cpu, place in
                                 topology.read_topology(cpus).items()}} if copies else None,
            **provenances.machine_settings(sorted({cpus[-1], *rated_cpus})),
            machine_state=[], busy=[]))
        if copies:
            for config in configs:
                if config.kind == "native":
                    config.copies = copies_module.new(len(copies))
        processes.become_subreaper()
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=plan.jobs)
        counter, no_counter, probe = None, None, None
        if any(config.kind == "native" for config in configs):
            counter = hostclock.CycleCounter()
            no_counter = counter.available()
            if no_counter:
                counter = None
                probe = pool.submit(build_clock_probe, build_root)
        for position, config in enumerate(configs, start=1):
            def progress(what, config=config, position=position):
                PROGRESS.status(f"[{position}/{len(configs)}] {config.name}: {what}")
            futures[pool.submit(static_phases, config, build_root, run_dir, targets,
                                plan.timeout, plan.time_emulated, progress)] = config
        # Builds, checks and counting side by side; no timed run meanwhile.
        for future in concurrent.futures.as_completed(futures):
            future.result()
            config = futures[future]
            finished.append(config)
            if config.failure:
                say(f"{config.name}: FAILED: {config.failure}")
            write()
        pool.shutdown()
        timed = [c for c in configs if c.timed]
        if timed:
            estimate = RatedTime(timed, plan.min_seconds, plan.repeat)
            shuffle = random.Random(seed).shuffle
            clock = None
            if any(c.kind == "native" for c in timed):
                clock, provenance["host_clock"] = host_clock_start(
                    counter, no_counter, probe, cpus[-1])

            def rating_progress(config, what):
                # The time left first: a narrow terminal cuts the line's end.
                PROGRESS.status(f"about {estimate.left():.0f} s of timed runs left: "
                                f"{config.name + ': ' if config else ''}{what}")
            machine_sample(provenance, "before the rated runs", cpus[-1])
            for number in rate_rounds(timed, cpus[-1], shuffle, rating_progress,
                                      min_seconds=plan.min_seconds, repeat=plan.repeat,
                                      timeout=plan.timeout, clock=clock, counter=counter,
                                      copies=[p["cpu"] for p in copies] or None):
                estimate.rounds_done += 1
                host_clock_update(provenance["host_clock"], clock, timed)
                if provenances.sample_due(number, plan.repeat):
                    machine_sample(provenance, f"after round {number}", cpus[-1])
                write()
            host_clock_update(provenance["host_clock"], clock, timed)
            if provenance["host_clock"] and provenance["host_clock"]["disagreement"]:
                say(f"warning: {provenance['host_clock']['disagreement']}")
            if provenance["host_clock"] and provenance["host_clock"]["refused"]:
                say(f"no host clock figure: {provenance['host_clock']['refused']}")
            for reason in provenance["busy"]:
                say(f"warning: busy while velm rated: {reason}")
            for config in timed:
                for entry in (config.copies or {}).get("rounds", []):
                    if entry.get("refused"):
                        say(f"warning: {config.name}: the copies' round {entry['round']} "
                            f"refused: {entry['refused']}")
        write()
    except processes.Interrupted as interrupt:
        PROGRESS.done()
        busy = (lambda: any(not f.done() for f in futures))
        if pool:
            pool.shutdown(wait=False, cancel_futures=True)
        processes.end_all(busy)
        # The configurations whose rounds were still going: interrupted, with
        # the runs of the rounds that ended, which no verdict is drawn from.
        rounds = estimate.rounds_done if estimate else 0
        for config in finished:
            if config.timed and "rating" not in config.phases:
                config.runs = [run for run in config.runs if run["round"] <= rounds]
                config.set_phase("rating", "interrupted",
                                 f"stopped by signal {interrupt.signo} after {rounds} of "
                                 f"{plan.repeat} rounds")
        clock_entry = provenance.get("host_clock")
        if clock_entry and clock_entry["mhz"] is None and not clock_entry["refused"]:
            clock_entry["refused"] = (f"stopped by signal {interrupt.signo} before a probe "
                                      "gave the clock")
        if finished:
            try:
                write()
            except OSError:
                pass
            say(f"stopped; {'the ' if len(finished) > 1 else ''}"
                f"{formats.counted(len(finished), 'configuration')} that got so far "
                f"{'are' if len(finished) > 1 else 'is'} in {out.path}")
        else:
            removed = out.remove_if_own()
            say("stopped before any configuration finished"
                + ("" if removed else f"; {out.path} is left as it was"))
        return 128 + interrupt.signo
    except OSError as error:
        processes.end_all()
        say(f"cannot write the results to {out.path}: {error.strerror}")
        return 1
    finally:
        PROGRESS.done()
        if run_dir:
            shutil.rmtree(run_dir, ignore_errors=True)
        out.close()
    failed = any(config.failure for config in configs)
    error = stdout.write("\n".join(summary.lines(configs, baseline, provenance, os.path.join(
        out.path, "results.md"))) + "\n")
    say(f"results in {out.path} ({folder_words()})")
    if error:
        say(f"cannot write the table to standard output: {error}")
        return 1
    return 1 if failed else 0


def copies_plan(copies, configs, cpus):
    """The processors of --copies K (`copies`: K, "all" or None), from the
    topology: [] without it. Emulated configurations refuse it, each in a
    line; with no native one it is a usage error."""
    if copies is None:
        return []
    k = len(cpus) if copies == "all" else copies
    native = [c for c in configs if c.kind == "native"]
    if not native:
        raise Usage(f"--copies {copies}: no native configuration to copy; an emulated one "
                    "times the emulator on this host, not the core")
    plan = topology.copies_plan(cpus, topology.read_topology(cpus), k)
    for config in configs:
        if config.kind != "native":
            say(f"{config.name}: --copies refused: emulated, its runs time the emulator on this "
                "host, not the core")
    say(f"--copies: {topology.plan_text(plan)}")
    return plan


def machine_sample(provenance, when, cpu):
    """The machine's state now, into the provenance, and what it says of
    the rated runs."""
    provenance["machine_state"].append(provenances.machine_sample(when, cpu))
    provenance["busy"] = provenances.busy(provenance)


def host_clock_start(counter, no_counter, probe, cpu):
    """The clock of the rated rounds: counted where the host offers a cycle
    counter, else the probe's (None where it could not be built); and its
    entry in the provenance."""
    entry = {"source": "counted" if counter else "measured", "cpu": cpu, "mhz": None,
             "spread": None, "probes": [], "refused": None, "counter": no_counter,
             "system": hostclock.system_clock(cpu), "disagreement": None}
    if counter:
        return None, entry
    try:
        command = [probe.result()]
    except (hostclock.Refused, OSError) as error:
        entry["refused"] = str(error)
        return None, entry
    return hostclock.MeasuredClock(
        lambda on: hostclock.run_probe(command, on), cpu), entry


def host_clock_update(entry, clock, configs):
    """The provenance's clock entry, from the probes so far, or from the
    configurations' counted cycles; with the system's figures beside it."""
    if entry is None:
        return
    if clock is not None:
        figure = clock.figure()
        entry.update(mhz=figure["mhz"], spread=figure["spread"], probes=figure["probes"],
                     refused=figure["refused"])
    elif entry["source"] == "counted":
        clocks = [c.host_clock["clock_mhz"] for c in configs if c.host_clock]
        entry["mhz"] = round(sorted(clocks)[len(clocks) // 2], 1) if clocks else None
    entry["disagreement"] = hostclock.disagreement(entry["mhz"], entry["system"])


class RatedTime:
    """A rough estimate of the timed runs still to come."""

    def __init__(self, configs, min_seconds, repeat):
        self.configs, self.min_seconds, self.repeat, self.rounds_done = \
            configs, min_seconds, repeat, 0

    def left(self):
        each = max(self.min_seconds * program.MARGIN, program.PROGRAM_MINIMUM_SECONDS)
        live = [c for c in self.configs if c.phases.get("rating", {}).get("status") != "FAILED"]
        runs = sum(2 if c.copies is not None else 1 for c in live)
        return each * runs * (self.repeat - self.rounds_done)


def copies_count(text):
    if text == "all":
        return text
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of copies (1 or more, or "
                                         "'all')")
    return int(text)


def parse(argv):
    """The plan of a run, from its command line (compare and report aside)."""
    targets = ", ".join(rated_targets())
    # Every preset is either a known target or said to be left out, and why.
    unrated = ", ".join(t.name for t in presets.targets() if not t.rated and not t.board)
    boards = ", ".join(t.name for t in presets.targets() if t.board)
    parser = Parser(
        prog="velm-matrix", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        # Each paragraph in lines that fit 160 columns.
        epilog="\n".join(line for paragraph in (
            "example: velm-matrix host:g++:-O2 \"host:g++:-O3 -march=native\" "
            "cortex-m4:arm-none-eabi-g++:-Os",
            f"known targets (the rated presets of CMakePresets.json): {targets}",
            f"left out: {unrated} (not rated: Clang's builds of those cores are "
            f"TARGET:CLANG:-O2); the boards, velm-board's: {boards}",
            "also: velm-matrix compare OLD.json NEW.json; velm-matrix report FILE.json...")
            for line in wrapped(paragraph, indent="  ")))
    parser.add_argument("configurations", nargs="*", metavar="CONFIGURATION",
                        help="TARGET:COMPILER:FLAGS, a COMPILER named clang building with "
                             "Clang for the target (default: g++ and clang++ at -O2 and -O3 "
                             "on the host, every other target at -O2 where its tools are "
                             "installed, and Clang's -O2 beside GCC's on the cores whose "
                             "presets ask for it)")
    parser.add_argument("--program", action="append", default=[], metavar="NAME=PATH",
                        help="also rate a host program built elsewhere")
    parser.add_argument("--min-seconds", type=finite_number(0, program.MAX_MIN_SECONDS),
                        default=5.0,
                        help="shortest measured interval of a rated run, in seconds: above 0 "
                             f"and at most {program.MAX_MIN_SECONDS} (default 5); below 2, the "
                             "shortest the program rates, it is taken as 2")
    parser.add_argument("--repeat", type=int, default=5, help="rated runs of each (default 5)")
    parser.add_argument("--baseline", help="the configuration the ratios are to: its name, "
                                           "or its position counted from 1 (default the "
                                           "first native one)")
    parser.add_argument("--out", help="folder for the results (default results/DATE-TIME)")
    parser.add_argument("--force", action="store_true",
                        help="write into an --out folder that already holds files")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "matrix"),
                        help="where the configurations are built (default build/matrix)")
    parser.add_argument("--timeout", type=finite_number(0, 7 * 86400), default=1800,
                        help="longest a single run may take, in seconds (default 1800)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="builds, checks and counts run side by side, this many at once "
                             "(default: the processors this process may use)")
    parser.add_argument("--time-emulated", action="store_true",
                        help="also time the emulated configurations (their runs per second "
                             "are the emulator's speed on this host); by default they are "
                             "counted, not timed")
    parser.add_argument("--copies", type=copies_count, metavar="K",
                        help="also rate K copies of each native configuration at once, "
                             "each pinned to its own processor (distinct physical cores "
                             "first, SMT siblings after), every round; 'all': one on each "
                             "processor that this process may use")
    parser.add_argument("--seed", type=int,
                        help="seed of the rated rounds' shuffled order (default random; "
                             "recorded in results.json)")
    args = parser.parse_args(argv)
    if args.out == "":
        parser.error("--out is empty: name a folder, or leave --out out for the default")
    if not 1 <= args.repeat <= MAX_RATED_RUNS:
        # No more than a results file may hold.
        parser.error(f"--repeat must be from 1 to {MAX_RATED_RUNS}")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.min_seconds < program.PROGRAM_MINIMUM_SECONDS:
        # Below two seconds the program prints no rating at all.
        print("velm-matrix: note: the program rates only intervals of two seconds or more; "
              "calibrating to 2 s", file=sys.stderr)
        args.min_seconds = program.PROGRAM_MINIMUM_SECONDS
    return Plan(configurations=tuple(args.configurations), programs=tuple(args.program),
                min_seconds=args.min_seconds, repeat=args.repeat, baseline=args.baseline,
                out=args.out, force=args.force, build_dir=args.build_dir, timeout=args.timeout,
                jobs=args.jobs, time_emulated=args.time_emulated, copies=args.copies,
                seed=args.seed)


def main(argv):
    # Before any file is opened: a closed standard output's descriptor is taken.
    stdout = standard_output()
    try:
        if argv[:1] and argv[0] in velm_matrix_files.COMMANDS:
            return velm_matrix_files.main(argv)
        if argv and ":" not in argv[0] and not argv[0].startswith("-"):
            # No configuration: a command misspelt, most likely.
            close = difflib.get_close_matches(argv[0], COMMANDS, n=1)
            if close:
                raise Usage(f"unknown command '{argv[0]}' (did you mean {close[0]}?)")
        return run_matrix(parse(argv), stdout)
    except Usage as error:
        print(f"velm-matrix: {error}", file=sys.stderr)
        return 2
    except processes.Interrupted as interrupt:
        # Stopped before any folder was made or any process started.
        return 128 + interrupt.signo

