"""velm-count: the calls and instructions of one run of a built velm
program, and on a core with a cycle model its estimated cycles, printed as
a table; it fails when a routine is not called as often as the workload
calls it. The program is run and counted by its way of running
(velm.running); --between counts any bare-metal program between two of its
symbols (velm.between)."""

import argparse
import os
import sys

from .. import cycles as cycle_models
from .. import formats, image, processes, running
from ..between import between_counts
from ..cli import Parser, Usage, finite_number
from ..counts import HIGH_RUNS, LOW_RUNS, Band, CountingFailed, workload_faults
from ..cyclemodel import chosen_model
from ..running import qemu_user, semihosted
from ..targets import program_description
from ..workload import COUNTED, ROUTINES

NAME = "velm-count"
# Each of the counted runs (a few hundred runs under callgrind or QEMU's
# execution log) takes seconds; ten minutes is far past any of them.
DEFAULT_TIMEOUT_SECONDS = 600


def _column(values):
    """How a column of counts is written: whole (223, not 223.00) when each of
    its counts is whole, else each with its two decimals, so that it aligns."""
    if all(float(value).is_integer() for value in values):
        return lambda value: f"{value:.0f}"
    return lambda value: f"{value:.2f}"


def _ends(band):
    return f"{formats.cycles(band.low)} to {formats.cycles(band.high)}"


def table(counts):
    """Per-routine lines: calls, own instructions and stores to memory
    other than the stack a run, and with a cycle model the estimated cycles
    and their band."""
    cycles = counts.cycles
    heading = f"{'function':<10} {'calls':>6} {'instructions':>13}"
    if counts.stores is not None:
        heading += f" {'stores':>7}"
    if cycles:
        heading += f" {'cycles':>9} {'low to high':>19}"
    lines = [heading]
    rest = counts.instructions - sum(counts.own.values())
    instructions = _column([counts.own[name] for name in COUNTED] + [rest, counts.instructions])
    stores = _column(counts.stores.values()) if counts.stores is not None else None

    def row(name, calls, count, band):
        line = f"{name:<10} {calls:>6} {instructions(count):>13}"
        if counts.stores is not None:
            line += f" {stores(counts.stores[name]):>7}" if name in counts.stores else " " * 8
        if band is not None:
            line += f" {formats.cycles(band.estimate):>9} {_ends(band):>19}"
        return line
    for name in COUNTED:
        calls = f"{counts.calls[name]:g}" if name in counts.calls else ""
        lines.append(row(name, calls, counts.own[name], cycles.own[name] if cycles else None))
    rest_cycles = None
    if cycles:
        rest_cycles = Band(*(getattr(cycles.total, end) - sum(getattr(band, end)
                                                              for band in cycles.own.values())
                             for end in ("low", "estimate", "high")))
    lines.append(row("other", "", rest, rest_cycles))
    lines.append(row("total", "", counts.instructions, cycles.total if cycles else None))
    return lines


def cycle_summary(instructions, cycles, per="run", without="No cycle model for this core"):
    """The lines under the table: the model, cycles per instruction and,
    for a run, runs per second per MHz; without cycles, `without` says why.
    Each figure is its estimate, then its band's ends: 1,982 (1,745 to 2,247)."""
    if cycles is None:
        return [f"{without}: instructions only."]
    figures = [(f"cycles per {per}:", _band_text(cycles.total, formats.cycles))]
    if instructions:
        figures.append(("cycles per instruction:",
                        _band_text(cycles.per_instruction(instructions), formats.ratio)))
    if per == "run" and cycles.total.low > 0:
        figures.append(("runs per second per MHz:",
                        _band_text(cycles.runs_per_second_per_mhz(), formats.per_mhz)))
    lines = [f"Cycles by the {cycles.model} model ({cycles.core}; {cycles.assumptions}):"]
    lines += [f"  {label:<25}{value}" for label, value in figures]
    if cycles.unmodelled:
        lines.append(f"  {cycles.unmodelled:g} instructions a {per} have no row in the model "
                     "and count 1 cycle each")
    return lines


def _band_text(band, written):
    return f"{written(band.estimate)} ({written(band.low)} to {written(band.high)})"


def hollow(calls):
    """Why a counted run did none of the workload's calls, or None: none of
    its routines is called (they are missing, as in a program that is no
    velm program, or inlined)."""
    if any(calls.get(name) for name in ROUTINES):
        return None
    return (f"none of the workload's {len(ROUTINES)} routines ({ROUTINES[0]} to "
            f"{ROUTINES[-1]}) is called a run: they are missing or inlined")


def foreign_image(command):
    """Why `command` cannot be counted natively (by callgrind), or None: it
    runs a run script, or its program is built for another machine."""
    if os.path.basename(command[0]) in {os.path.basename(way.SCRIPT)
                                        for way in (qemu_user, semihosted)}:
        return f"{command[0]} runs the program under an emulator"
    try:
        own, host = image.architecture(command[-1]), image.architecture(sys.executable)
    except image.Unreadable:
        return None
    return None if own == host else f"{command[-1]} is built for {own}, not for this host"


def program_fault(program, native):
    """Why `program` cannot be counted before anything runs, or None: it
    must be an ELF image, and natively one that may be executed."""
    if not os.path.exists(program):
        return f"{program}: no such file"
    if os.path.isdir(program):
        return f"{program} is a folder, not a program"
    try:
        image.architecture(program)
    except image.Unreadable as error:
        return str(error)
    if native and not os.access(program, os.X_OK):
        return f"{program} is not executable"
    return None


def main(argv):
    processes.stop_on_signals()
    try:
        return _main(argv)
    except Usage as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    except processes.Interrupted as stop:
        print(f"{NAME}: stopped by signal {stop.signo}", file=sys.stderr)
        return 128 + stop.signo


def _main(argv):
    parser = Parser(
        prog=NAME,
        description="Counts the calls and instructions of one run of a built velm program, "
                    "and fails when a routine is not called as often as the workload calls it. "
                    "On a core with a cycle model (an emulated build whose preset names one, or "
                    "--cycle-model) it adds each routine's estimated cycles, cycles per "
                    "instruction and runs per second per MHz. A program of a target's build "
                    "needs no more than its path: its build's velm-target.json beside it gives "
                    "its toolchain's nm and its run script; a board's image runs on QEMU's model "
                    "of the board, the run count typed at its UART. With --between it counts "
                    "any bare-metal program between two of its symbols instead.")
    parser.add_argument("--nm", help="nm of the program's toolchain: count an emulated program "
                                     "through its run script's execution log (default: the "
                                     "one that the program's build names)")
    parser.add_argument("--objdump", help="objdump of the program's toolchain, for the cycle "
                                          "model (default: the build's, else the one beside "
                                          "--nm)")
    parser.add_argument("--cycle-model", metavar="MODEL",
                        help="the core's cycle model: " + ", ".join(cycle_models.MODELS)
                             + ", or none (default: the one that the build's preset names, "
                               "else the model of the core that the run script's --cpu or "
                               "VELM_QEMU_CPU names); a model of a core that cannot execute "
                               "the image is refused")
    parser.add_argument("--between", nargs=2, metavar=("START", "STOP"),
                        help="run the program once (its standard input is this command's) "
                             "and count from the first execution of symbol START to the next "
                             "execution of symbol STOP (not counted)")
    parser.add_argument("--timeout", type=finite_number(0, 7 * 86400),
                        default=DEFAULT_TIMEOUT_SECONDS, metavar="S",
                        help="longest that each run of the program (and its emulator) may "
                             "take, in seconds: after it both are ended and the count fails "
                             f"(default {DEFAULT_TIMEOUT_SECONDS:g})")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="the program, after its run script and its options when emulated "
                             "(a program of a target's build, or a board's image, alone; this "
                             "command's own options may follow the program alone)")
    args = parser.parse_args(argv)
    own = {option for action in parser._actions for option in action.option_strings}
    if len(args.command) > 1 and args.command[1].split("=")[0] in own:
        # The program alone, then this command's own options (no run
        # script takes them): they are read as options, as before it.
        before = argv[:len(argv) - len(args.command)]
        args = parser.parse_args(before + args.command[1:] + args.command[:1])
    if not args.command:
        parser.error("name the program")
    command, program = list(args.command), args.command[-1]
    nm, objdump = args.nm, args.objdump
    described = program_description(program)
    if nm is None and described.get("emulated") is True and described.get("nm"):
        # A target's build: its toolchain, and alone its run script, from the build.
        nm, objdump = described["nm"], objdump or described.get("objdump") or None
        emulator = described.get("emulator")
        if len(command) == 1 and not described.get("board") and isinstance(emulator, list) \
                and emulator and all(isinstance(word, str) for word in emulator):
            command = emulator + command
    if args.between and not nm:
        parser.error("--between counts an emulated program: give --nm")
    if not nm:
        foreign = foreign_image(command)
        if foreign:
            parser.error(f"{foreign}: give --nm (its toolchain's nm) and its run script, to "
                         "count it through the emulator's execution log")
    if args.cycle_model not in (None, "none") and not nm:
        parser.error("--cycle-model times an emulated program's execution log: give --nm")
    model, without = chosen_model(args.cycle_model, command, program)
    if not nm:
        model = None
    if model is not None and model not in cycle_models.MODELS:
        parser.error(f"no cycle model '{model}' (known: {', '.join(cycle_models.MODELS)})")
    # A board's image alone, named by its build: run on QEMU's model of the
    # board, talking over its UART.
    board = running.build_board(program) if nm and len(command) == 1 else None
    if board is not None and args.between:
        parser.error("--between runs a program that exits: a board's image never does")
    fault = program_fault(program, native=not nm and len(command) == 1)
    if fault:
        parser.error(fault)
    try:
        if args.between:
            found = between_counts(command, program, nm, *args.between,
                                   timeout=args.timeout, cycle_model=model, objdump=objdump)
        else:
            counts = running.counts_per_run(command, program, nm, emulated=bool(nm),
                                            timeout=args.timeout, cycle_model=model,
                                            objdump=objdump, board=board)
    except CountingFailed as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2
    if args.between:
        start, stop = args.between
        print(f"From {start} to {stop}, QEMU execution log:")
        print(f"  instructions: {formats.instructions(found.instructions)}")
        print("\n".join(cycle_summary(found.instructions, found.cycles, per="interval",
                                      without=without)))
        return 0
    empty = hollow(counts.calls)
    if empty:
        print(f"{NAME}: {program}: {empty}", file=sys.stderr)
        return 1
    print(f"Per run ({HIGH_RUNS} runs less {LOW_RUNS}), "
          f"{'QEMU execution log' if nm else 'callgrind'}:")
    print("\n".join(table(counts)))
    if nm:
        print("\n".join(cycle_summary(counts.instructions, counts.cycles, without=without)))
    faults = workload_faults(counts)
    for fault in faults:
        print(f"{NAME}: {program}: {fault}", file=sys.stderr)
    return 1 if faults else 0
