"""velm-board: a board preset's image measured on the board through its
serial port (or on QEMU's model of the board, labelled emulated), its report
checked, its figures printed beside the cycle model's estimate for the same
image, and a results file that velm-matrix compare and report read."""

import argparse
import dataclasses
import json
import os
import shlex
import subprocess
import sys
import time

from .. import board as boards
from .. import cycles, phases, processes, program, outputfile, qemuboard, running, serialport
from ..counts import CountingFailed, workload_faults
from ..running import serial_board
from ..cli import Parser, Usage, finite_number, write_output
from ..configurations import PHASES, Configuration
from ..formats import grouped_instructions as shown_instructions, shown_path
from ..terminal import Progress
from ..results import provenance
from ..results.schema import BoardFigures, ResultsFile

NAME = "velm-board"
RESET_SECONDS = 60.0


def parse_arguments(argv):
    parser = Parser(
        prog=NAME,
        description="Measures a board preset's image on the board by the board's own clock, "
                    "through its serial port: waits for the prompt, calibrates a run count "
                    "that gives at least 2 s of the board's time (unless --runs), types it, "
                    "checks every final value of the report, and prints cycles per run, runs "
                    "per second and runs per second per MHz, with the cycle model's estimate "
                    "for the same image where the core has one. --qemu runs the image on "
                    "QEMU's model of the board instead, through a pty: every figure is then "
                    "emulated.")
    parser.add_argument("preset", help="a board preset, built (cmake --workflow --preset NAME)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", metavar="DEVICE", help="the board's serial device "
                                                         "(/dev/ttyUSB0, /dev/ttyACM0)")
    where.add_argument("--qemu", action="store_true",
                       help="run on QEMU's model of the board through a pty; every figure is "
                            "emulated, never the board's speed")
    parser.add_argument("--runs", type=run_count, metavar="N",
                        help="make N runs (the board must find them long enough to rate) "
                             "instead of calibrating")
    parser.add_argument("--baud", type=baud_rate, metavar="B",
                        help="the port's baud rate (default the board's, from its build)")
    parser.add_argument("--json", metavar="FILE", help="write a results file (never over an "
                                                        "existing file, unless --force)")
    parser.add_argument("--force", action="store_true",
                        help="let --json replace a file that already exists")
    parser.add_argument("--reset-command", metavar="CMD",
                        help="a command run once the port is open, to reset the board (split "
                             "into words as a shell would, run without one), e.g. "
                             "'openocd -f board/stm32f4discovery.cfg -c \"init; reset run; exit\"'")
    parser.add_argument("--prompt-timeout", type=finite_number(0, 3600), default=10.0,
                        metavar="S", help="seconds to wait for the board's prompt (default 10)")
    parser.add_argument("--run-timeout", type=finite_number(0, 86400), default=300.0,
                        metavar="S", help="seconds to wait for a report before the board's "
                                          "speed is known (default 300)")
    parser.add_argument("--icount-shift", type=shift_value, default=qemuboard.DEFAULT_SHIFT,
                        metavar="N", help="with --qemu: one instruction is 2^N ns of QEMU's "
                                          f"virtual clock (default {qemuboard.DEFAULT_SHIFT})")
    parser.add_argument("--no-model", action="store_true",
                        help="do not count the image under QEMU for the cycle model's estimate")
    args = parser.parse_args(argv)
    if args.port == "":
        parser.error("--port names no device")
    if args.port is not None and args.icount_shift != qemuboard.DEFAULT_SHIFT:
        parser.error("--icount-shift is for --qemu")
    return Plan(preset=args.preset, port=args.port, qemu=args.qemu, runs=args.runs,
                baud=args.baud, reset_command=args.reset_command,
                reset_words=(reset_words(args.reset_command)
                             if args.reset_command is not None else None),
                json=check_json_path(args.json, args.force) if args.json is not None else None,
                force=args.force,
                prompt_timeout=args.prompt_timeout, run_timeout=args.run_timeout,
                icount_shift=args.icount_shift, no_model=args.no_model)


@dataclasses.dataclass(frozen=True)
class Plan:
    """What a run of velm-board is asked to do, from its command line."""
    preset: str
    port: str               # the serial device; None with --qemu
    qemu: bool
    runs: int               # None: calibrate
    baud: int               # None: the board's
    json: str               # the results file, checked; None: none
    reset_command: str      # as given, for the results file
    reset_words: list       # the reset command split into words; None: none
    prompt_timeout: float
    run_timeout: float
    icount_shift: int
    no_model: bool
    force: bool = False     # --json may replace an existing file


def run_count(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if not 1 <= value <= program.MAX_RUNS:
        raise argparse.ArgumentTypeError(f"'{text}' must be from 1 to {program.MAX_RUNS}")
    return value


def baud_rate(text):
    try:
        value = int(text, 10)
        serialport.baud_constant(value)
    except (ValueError, serialport.SerialError):
        raise argparse.ArgumentTypeError(f"'{text}' is not a baud rate that termios offers") \
            from None
    return value


def shift_value(text):
    if not text.isdigit() or int(text) > 10:
        raise argparse.ArgumentTypeError(f"'{text}' must be a whole number from 0 to 10")
    return int(text)


def reset_words(text):
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise Usage(f"--reset-command cannot be split into words: {error}") from None
    if not words:
        raise Usage("--reset-command is empty")
    return words


def reset(words):
    """Runs the reset command, its output on standard error."""
    try:
        result = subprocess.run(words, stdin=subprocess.DEVNULL, stdout=sys.stderr,
                                stderr=sys.stderr, timeout=RESET_SECONDS, check=False)
    except OSError as error:
        raise boards.BoardError(f"cannot run the reset command {words[0]}: "
                                f"{error.strerror}") from None
    except subprocess.TimeoutExpired:
        raise boards.BoardError(f"the reset command did not end within {RESET_SECONDS:g} s") \
            from None
    if result.returncode != 0:
        raise boards.BoardError(f"the reset command exited with status {result.returncode}")


def check_json_path(path, force=False, inputs=()):
    """The results file that --json writes, checked before the board is
    touched: never a folder, a device or a FIFO, nor one of the files read
    (`inputs`), and never a file that exists (another run's results, which
    its folder's page and chart describe) unless `force`."""
    target = outputfile.checked(path, "--json", inputs=inputs)
    if not force and os.path.lexists(target):
        raise Usage(f"--json {shown_path(path)} already exists: give --force to replace it, "
                    "or another name")
    return target


def main(argv):
    try:
        plan = parse_arguments(argv)
        board = boards.load_board(plan.preset)
    except Usage as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    except boards.BoardError as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    processes.stop_on_signals()
    started = time.monotonic()
    progress = Progress(NAME)
    try:
        outcome = measure(plan, board, progress)
        counts, count_failure = model_counts(plan, board, progress)
    except processes.Interrupted as stop:
        progress.done()
        print(f"{NAME}: stopped by signal {stop.signo}", file=sys.stderr)
        return 128 + stop.signo
    except (boards.BoardError, qemuboard.QemuFailed) as error:
        progress.done()
        print(f"{NAME}: {error}", file=sys.stderr)
        return 1
    progress.done()
    # The figures first: a results file that cannot be written loses none.
    status = 0 if write_output("\n".join(summary(board, plan, outcome, counts, count_failure))
                               + "\n") else 1
    if count_failure:
        print(f"{NAME}: warning: no cycle model estimate: {count_failure}", file=sys.stderr)
    hollow = hollow_image(board, counts)
    if hollow:
        print(f"{NAME}: {hollow}", file=sys.stderr)
        status = 1
    if plan.json:
        document = results_document(board, plan, outcome, counts,
                                    time.monotonic() - started)
        if not plan.force and os.path.lexists(plan.json):
            print(f"{NAME}: {shown_path(plan.json)} was not written: a file of that name "
                  "appeared during the run (give --force to replace it)", file=sys.stderr)
            return 1
        try:
            write_json(plan.json, document)
        except OSError as error:
            print(f"{NAME}: cannot write {shown_path(plan.json)}: {error.strerror} (the "
                  "figures above are not in a results file)", file=sys.stderr)
            return 1
    return status


def measure(plan, board, progress):
    baud = plan.baud or board.baud
    with serial_board.session(board, None if plan.qemu else plan.port, baud,
                              plan.icount_shift, plan.prompt_timeout, plan.run_timeout,
                              progress.status) as (session, port):
        if plan.reset_words and not plan.qemu:
            reset(plan.reset_words)
        session.wait_for_prompt()
        samples = [provenance.machine_sample("before the rated run", None)]
        measured = boards.measure(session, plan.runs, on_board=not plan.qemu)
        samples.append(provenance.machine_sample("after the rated run", None))
        return {"measured": measured, "port": port, "baud": baud, "machine_state": samples}


def model_counts(plan, board, progress):
    """(Counts of the image under QEMU, why there are none)."""
    if plan.no_model:
        return None, None
    model = board.cycle_model if board.cycle_model in cycles.MODELS else None
    progress.status("counting the image's run under QEMU's execution log")
    try:
        return running.counts_per_run([board.image], board.image, board.nm, emulated=True,
                                      cycle_model=model, objdump=board.objdump,
                                      board={"qemu": board.qemu,
                                             "qemu_machine": board.qemu_machine}), None
    except CountingFailed as error:
        return None, str(error)


def hollow_image(board, counts):
    """Why the image's counted run is not the workload's (the calls phase's
    faults, in one line), or None; None when it was not counted."""
    faults = workload_faults(counts) if counts is not None else []
    return (f"{board.preset}'s image does less than the workload: {phases.shown(faults)}"
            if faults else None)


WIDTH = 160
LABEL = 30


def summary(board, plan, outcome, counts, count_failure):
    """The figures that matter first (the board's, or under QEMU the model's
    and the emulated counts), then the details; lines within WIDTH."""
    measured = outcome["measured"]
    figures = BoardFigures.of(measured.runs_per_second, board.clock_hz)
    model = counts.cycles if counts else None
    clock = boards.mhz(board.clock_hz)
    head, rows = [], []
    if plan.qemu:
        head.append(f"EMULATED: {board.preset} on QEMU's {board.qemu_machine}, -icount "
                    f"shift={plan.icount_shift}: counts of this image, not the speed of the "
                    f"{board.name} board")
        if counts is not None:
            rows.append(("Instructions per run:", f"{shown_instructions(counts.instructions)} "
                                                  "(QEMU's execution log of this image)"))
        rows += model_rows(board, plan, model, count_failure)
        rows += [("Emulated ticks per run:", f"{figures['cycles_per_run']:,.1f} of QEMU's "
                  f"{boards.mhz(board.qemu_clock_hz)} clock for the machine, which the program "
                  f"reads as its {clock}"),
                 ("Emulated runs per second:", f"{figures['runs_per_second']:,.1f} "
                  "(proportional to instructions; never compared with the model)")]
    else:
        head.append(f"{board.preset} on {board.name} at {clock}, by the board's own clock")
        rows += [("Cycles per run:", f"{figures['cycles_per_run']:,.1f} at {clock}"),
                 ("Runs per second:", f"{figures['runs_per_second']:,.1f}"),
                 ("Runs per second per MHz:", f"{figures['runs_per_second_per_mhz']:,.1f}")]
        rows += model_rows(board, plan, model, count_failure)
        if model is not None:
            band = model.total
            ratio, where = boards.against_model(figures["cycles_per_run"],
                                                (band.low, band.estimate, band.high))
            rows.append(("Measured / model:", f"{ratio:.3f}, {where}"))
        if counts is not None:
            rows.append(("Instructions per run:", f"{shown_instructions(counts.instructions)} "
                                                  "(QEMU's execution log of this image)"))
    details = [("Port:", f"{outcome['port']}" + (" (QEMU's -serial pty)" if plan.qemu else
                                                 f" at {outcome['baud']} {board.serial}"))]
    calibration = ", ".join(
        f"{count:,} runs ({'too short to rate' if interval is None else f'{interval:.3f} s'})"
        for count, interval in measured.probes[:-1])
    details.append(("Runs:", f"{measured.count:,}" + (" (--runs)" if plan.runs else
                                                      f", calibrated after {calibration}"
                                                      if calibration else ", calibrated")))
    details.append(("Report:", "every final value as it must be"))
    interval = f"{measured.interval_seconds:.3f} s"
    if plan.qemu:
        details.append(("Time by the program's clock:", f"{interval} of QEMU's virtual clock "
                        "(emulated: no host clock confirms it)"))
    elif measured.confirmation is None:
        details.append(("Time by the program's clock:", interval))
    else:
        host, share, allowed, between = measured.confirmation
        details.append(("Time by the program's clock:", f"{interval}; by "
                        f"{outcome.get('clock', boards.HOST_CLOCK)} "
                        f"{host:.3f} s {between} ({share:+.1%}, {allowed}: confirmed)"))
    if model is not None:
        details.append(("Model's assumptions:", model.assumptions))
    lines = head + rows_text(rows) + ["Details:"] + rows_text(details)
    return lines


def model_rows(board, plan, model, count_failure):
    """The cycle model's estimate for this image, or why there is none."""
    if model is not None:
        band = model.total
        return [(f"Cycle model {model.model}:",
                 f"{band.estimate:,.1f} cycles per run (band {band.low:,.1f} to "
                 f"{band.high:,.1f}), {1e6 / band.estimate:,.0f} runs/s per MHz, for this "
                 "image on the board")]
    if board.cycle_model not in cycles.MODELS:
        return [("Cycle model:", "no cycle model for this core"
                 + (f" ('{board.cycle_model}' is not in this tools package)"
                    if board.cycle_model else ""))]
    if count_failure or plan.no_model:
        return [(f"Cycle model {board.cycle_model}:",
                 "not estimated" + (" (--no-model)" if plan.no_model else
                                    " (the image could not be counted under QEMU)"))]
    return []


def rows_text(rows):
    """`rows` (label, value) as lines of WIDTH columns at most: the value
    after its label, wrapped under itself where it is longer."""
    lines = []
    for label, value in rows:
        room = WIDTH - 2 - LABEL
        words, line = value.split(" "), ""
        parts = []
        for word in words:
            if line and len(line) + 1 + len(word) > room:
                parts.append(line)
                line = word
            else:
                line = f"{line} {word}" if line else word
        parts.append(line)
        lines.append(f"  {label:<{LABEL}}{parts[0]}")
        lines += [" " * (2 + LABEL) + part for part in parts[1:]]
    return lines


def results_document(board, plan, outcome, counts, seconds_taken):
    """The results file's document, through the results model: one
    configuration, the board's measurement, and the provenance."""
    measured = outcome["measured"]
    report = measured.answer.report
    kind = "board-emulated" if plan.qemu else "board"
    name = (f"{board.preset} on QEMU {board.qemu_machine} (emulated)" if plan.qemu
            else f"{board.preset} on {board.name}")
    config = Configuration(
        name=name, target=board.preset, kind=kind, count=measured.count, timed=True,
        runs=[{"runs_per_second": report.per_second, "microseconds": report.microseconds,
               "count": measured.count, "cpu_seconds": 0.0, "startup_seconds": 0.0,
               "interval_seconds": round(measured.interval_seconds, 6),
               "wall_seconds": round(measured.answer.wall_seconds, 3), "cpu": None,
               "round": 0}],
        board_figures=BoardFigures.of(measured.runs_per_second, board.clock_hz),
        provenance={"emulator": board.qemu if plan.qemu else None,
                    "emulator_version": processes.first_line([board.qemu, "--version"])
                    if plan.qemu else None})
    config.phases = {phase: {"status": "skipped", "detail": None} for phase in PHASES}
    config.phases["build"]["detail"] = f"built by cmake --workflow --preset {board.preset}"
    config.set_phase("report", "ok")
    config.set_phase("rating", "ok", "by " + ("QEMU's virtual clock" if plan.qemu
                                              else "the board's clock"))
    if counts is not None:
        config.counts = {"instructions_per_run": counts.instructions,
                         "own_instructions_per_run": counts.own,
                         "calls_per_run": counts.calls,
                         "cycles": counts.cycles.to_dict(counts.instructions)
                         if counts.cycles else None}
        config.set_phase("instructions", "ok", "QEMU's execution log of the image")
        phases.calls_phase(config, counts)
    config.size = image_size(board)
    if config.size:
        config.set_phase("size", "ok")
    cpus = sorted(os.sched_getaffinity(0))
    machine = provenance.collect(
        **provenance.machine_provenance(1, program.PROGRAM_MINIMUM_SECONDS),
        seconds_taken=round(seconds_taken, 1), rated_seconds=0.0, seed=0, jobs=1, cpus=cpus,
        pinned_cpu=None, time_emulated=bool(plan.qemu),
        board={"name": board.name, "preset": board.preset, "clock_hz": board.clock_hz,
               "port": outcome["port"], "baud": outcome["baud"], "serial": board.serial,
               "emulated": bool(plan.qemu),
               "qemu_machine": board.qemu_machine if plan.qemu else None,
               "icount_shift": plan.icount_shift if plan.qemu else None,
               "reset_command": plan.reset_command},
        **provenance.machine_settings(cpus), machine_state=outcome.get("machine_state", []))
    machine["busy"] = provenance.busy(machine)
    return ResultsFile.to_json([config], None, machine)


def image_size(board):
    """The image's workload code and sections, or None when they cannot be read."""
    try:
        return phases.image_size(board.nm, board.size, board.image)
    except phases.Unusable:
        return None


def write_json(path, document):
    outputfile.write_whole(path, json.dumps(document, indent=2) + "\n")
