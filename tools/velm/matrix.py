"""velm-matrix: rates many builds of velm side by side, validated, with the
figures that hold on every target: instructions and calls per run, code size.

  velm-matrix [options] [CONFIGURATION ...]
  velm-matrix compare [--fail-on-slowdown PCT] OLD.json NEW.json
  velm-matrix report [--out DIR] RESULTS.json ...

A configuration is TARGET:COMPILER:FLAGS, for example host:g++:-O2,
host:clang++:-O3 or cortex-m4:arm-none-eabi-g++:-Os (FLAGS may hold spaces
and colons). Each is built from the project's CMake preset of its target, with
that compiler and those optimisation flags, in a build folder of its own.
--program NAME=PATH rates a host program that is already built instead.

Every configuration is validated: the report's values against their expected
lines, the exit status, the call structure of the machine code, and the calls
of every routine in one run, counted as it runs. One that fails any of these
gets no figures and shows FAILED; the tool then exits with status 1.
"""

import argparse
import datetime
import os
import shutil
import signal
import statistics
import sys
import time

from . import ROOT
from .cli import Parser, Usage, finite_number
from .compare import compare
from .configurations import (Unusable, default_configurations, parse_configuration,
                             parse_program, rated_targets)
from .phases import check_calls, code_size, count, prepare, rate
from .provenance import machine_provenance
from .report import report
from .results import prepare_out, write_results
from .table import baseline_of, markdown

MAX_MIN_SECONDS = 3600


class Interrupted(Exception):
    def __init__(self, signo):
        super().__init__(signo)
        self.signo = signo


def on_interrupt(signo, _frame):
    raise Interrupted(signo)


def run_matrix(args):
    targets = rated_targets()
    named = args.configurations or default_configurations(targets)
    configs = [parse_configuration(text, targets) for text in named]
    configs += [parse_program(text) for text in args.program]
    if not configs:
        raise Usage("no configuration given and no compiler found for the default set")
    names = [config.name for config in configs]
    if len(set(names)) != len(names):
        raise Usage("each configuration may be named once")
    baseline = baseline_of(configs, args.baseline)
    out_dir = args.out or os.path.join(
        ROOT, "results", datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S"))
    out_dir, created = prepare_out(out_dir, args.force)

    provenance = machine_provenance(args)
    build_root = os.path.abspath(args.build_dir)
    finished = []
    started = time.monotonic()
    spent = []
    for signo in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signo, on_interrupt)
    try:
        for position, config in enumerate(configs, start=1):
            begun = time.monotonic()
            remaining_configs = len(configs) - position + 1
            # Building, calibrating, counting and the rated runs.
            guess = (statistics.mean(spent) if spent
                     else 20 + (args.repeat + 3) * args.min_seconds * 1.3)

            def say(phase, config=config, position=position, begun=begun, guess=guess,
                    remaining_configs=remaining_configs):
                left = max(0.0, guess - (time.monotonic() - begun)) + guess * (remaining_configs - 1)
                print(f"velm-matrix: [{position}/{len(configs)}] {config.name}: {phase} "
                      f"(about {left:.0f} s left in all)", file=sys.stderr, flush=True)

            config.provenance["rated_at"] = datetime.datetime.now().astimezone().isoformat(
                timespec="seconds")
            try:
                say("building" if config.program is None else "checking the program")
                prepare(config, build_root, targets)
                check_calls(config)
                say("counting instructions and calls per run")
                count(config, args.timeout)
                config.size = code_size(config)
                rate(config, args, say)
            except Unusable as error:
                config.failure = str(error)
                config.runs = []
                say(f"FAILED: {config.failure}")
            spent.append(time.monotonic() - begun)
            finished.append(config)
            provenance["seconds_taken"] = round(time.monotonic() - started, 1)
            try:
                write_results(out_dir, finished, baseline if baseline in finished else None,
                              provenance)
            except OSError as error:
                print(f"velm-matrix: cannot write the results to {out_dir}: {error.strerror}",
                      file=sys.stderr)
                return 1
    except Interrupted as interrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if finished:
            print(f"velm-matrix: stopped; the {len(finished)} finished configurations are in "
                  f"{out_dir}", file=sys.stderr)
        else:
            if created:
                shutil.rmtree(out_dir, ignore_errors=True)
            print("velm-matrix: stopped before any configuration finished", file=sys.stderr)
        return 128 + interrupt.signo
    sys.stdout.write(markdown(configs, baseline, provenance, full=False))
    print(f"velm-matrix: results in {out_dir} (results.md with every compile command, "
          "results.json, chart.svg)", file=sys.stderr)
    return 1 if any(config.failure for config in configs) else 0


# compare and report.


def main(argv):
    try:
        if argv[:1] == ["compare"]:
            return compare(argv[1:])
        if argv[:1] == ["report"]:
            return report(argv[1:])
        targets = ", ".join(rated_targets())
        parser = Parser(
            prog="velm-matrix", description=__doc__.split("\n\n")[0],
            formatter_class=argparse.RawDescriptionHelpFormatter,
            epilog="example: velm-matrix host:g++:-O2 \"host:g++:-O3 -march=native\" "
                   "cortex-m4:arm-none-eabi-g++:-Os\n"
                   f"known targets (from CMakePresets.json): {targets}\n"
                   "also: velm-matrix compare OLD.json NEW.json; velm-matrix report FILE.json...")
        parser.add_argument("configurations", nargs="*", metavar="CONFIGURATION",
                            help="TARGET:COMPILER:FLAGS (default: g++ and clang++ at -O2 and -O3 "
                                 "on the host, and every other target at -O2 where its tools "
                                 "are installed)")
        parser.add_argument("--program", action="append", default=[], metavar="NAME=PATH",
                            help="also rate a host program built elsewhere")
        parser.add_argument("--min-seconds", type=finite_number(0, MAX_MIN_SECONDS), default=5.0,
                            help="shortest measured interval of a rated run, in seconds (default "
                                 "5; at least 2, the shortest the program rates)")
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
        args = parser.parse_args(argv)
        if args.repeat < 1:
            parser.error("--repeat must be at least 1")
        if args.min_seconds < 2:
            # Below two seconds the program prints no rating at all.
            print("velm-matrix: note: the program rates only intervals of two seconds or more; "
                  "calibrating to 2 s", file=sys.stderr)
            args.min_seconds = 2.0
        return run_matrix(args)
    except Usage as error:
        print(f"velm-matrix: {error}", file=sys.stderr)
        return 2

