"""Counting the work of one run: instructions and calls of every routine,
and on a core with a cycle model its estimated cycles.

Natively the counts come from valgrind's callgrind; under an emulator from
QEMU's log of every executed instruction, where a routine's first
instruction executes once for each call. Either way a figure per run is the
difference between two run counts, so that start-up, dialogue and report
cancel out. Unlike a time, these figures are exact and repeatable on a busy
machine and under an emulator alike.

The cycles come from the same pass over the log: the core's model
(velm.cycles) times each executed instruction from the program's
disassembly, as a band of the documented minimum and maximum with an
estimate. Any bare-metal program can be counted between two of its symbols
(`between_counts`).
"""

import bisect
import dataclasses
import json
import os
import re
import selectors
import subprocess
import sys
import tempfile
import time

from . import cycles as cycle_models
from . import processes
from . import image
from .cli import Parser, Usage
# The workload's facts (its routines, their calls per run, its division)
# are the workload module's; named here as well for the counting's users.
from .workload import (CALLS_PER_RUN, COUNTED, DIVISION, DIVISION_ROUTINES,  # noqa: F401
                       ROUTINES, SIGNED_DIVISION, STRING_COMPARISON)

LOW_RUNS, HIGH_RUNS = 100, 300
# A per-run figure's decimals: a difference of sums of whole, half and
# quarter cycles over HIGH_RUNS - LOW_RUNS runs is exact to six.
PER_RUN_DECIMALS = 6


class CountingFailed(Exception):
    """The program could not be counted; the message says why, and `stderr`
    holds the failed process's whole standard error where there is one."""

    def __init__(self, message, stderr=None):
        super().__init__(message)
        self.stderr = stderr


@dataclasses.dataclass
class Band:
    """Cycles: the documented minimum and maximum, and the model's estimate."""
    low: float
    estimate: float
    high: float

    def per(self, divisor):
        return Band(self.low / divisor, self.estimate / divisor, self.high / divisor)

    def inverse(self, numerator):
        """numerator / the band: its low end from the high one."""
        return Band(numerator / self.high, numerator / self.estimate, numerator / self.low)


@dataclasses.dataclass
class Cycles:
    """Estimated cycles by a core's model."""
    model: str              # the model's name, as the preset names it: "cortex-m3"
    core: str               # "Cortex-M3"
    assumptions: str        # the memory system the figures assume
    total: Band             # the whole program's (a run's, in per-run figures)
    own: dict               # a Band for each function of `own` in Counts
    unmodelled: float       # executed instructions that the model has no row for (1 each)

    def per_instruction(self, instructions):
        return self.total.per(instructions)

    def runs_per_second_per_mhz(self):
        """10^6 over the cycles of a run: runs a second at a 1 MHz clock."""
        return self.total.inverse(1e6)

    def to_dict(self, instructions):
        """The figures as a results file holds them (plain numbers and
        strings), with `instructions` of the same run for the CPI."""
        def band(value):
            return {"low": value.low, "estimate": value.estimate, "high": value.high}
        return {"model": self.model, "core": self.core, "assumptions": self.assumptions,
                "cycles": band(self.total),
                "cycles_per_instruction": band(self.per_instruction(instructions)),
                "runs_per_second_per_mhz": band(self.runs_per_second_per_mhz()),
                "own": {name: band(value) for name, value in self.own.items()},
                "unmodelled": self.unmodelled}


@dataclasses.dataclass
class Counts:
    instructions: float             # the whole program's
    own: dict                       # instructions in each of COUNTED, callees excluded
    calls: dict                     # calls of each routine and of the string comparison
    cycles: Cycles = None           # None: the core has no cycle model


def function_name(symbol):
    """'Proc_8(int*, int (*) [50], int, int)' -> 'Proc_8'; a compiler-made
    copy ('Proc_1 [clone .constprop.0]', 'Proc_1.constprop.0') keeps its
    whole name, so that it is not counted as the routine."""
    if "[clone" in symbol:
        return symbol
    return symbol.split("(", 1)[0].strip()


def _run(command, count, env=None, timeout=None):
    """Runs `command` with `count` runs as its input (None: this process's
    standard input)."""
    try:
        result = subprocess.run(command, input=None if count is None else f"{count}\n".encode(),
                                capture_output=True,
                                env=env, timeout=timeout, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {command[0]}: {error.strerror}") from None
    except subprocess.TimeoutExpired:
        what = "the program" if count is None else f"{count} runs"
        raise CountingFailed(f"{what} did not end within {timeout:g} s") from None
    if result.returncode != 0:
        stderr = result.stderr.decode("latin-1")
        what = "the program" if count is None else f"{count} runs"
        raise CountingFailed(f"{what} exited with status {result.returncode}: "
                             f"{(processes.why(stderr) or 'no message')[:300]}", stderr)
    return result


# Native: callgrind.

def parse_callgrind(text):
    """Reads a callgrind profile written with --compress-strings=no and
    --compress-pos=no: (total instructions, own instructions by function,
    calls by callee). A cost line right after 'calls=' is the inclusive
    cost of those calls and belongs to the callee."""
    total = 0
    own = {}
    calls = {}
    function = None
    callee = None
    inclusive_next = False
    for line in text.splitlines():
        if line.startswith("fn="):
            function = function_name(line[3:])
            callee = None
        elif line.startswith("cfn="):
            callee = function_name(line[4:])
        elif line.startswith("calls="):
            calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
            inclusive_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            if inclusive_next:
                inclusive_next = False
            elif function is not None:
                own[function] = own.get(function, 0) + cost
                total += cost
    return total, own, calls


def callgrind_counts(command, count, valgrind="valgrind", timeout=None):
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        profile = os.path.join(folder, "callgrind.out")
        _run([valgrind, "--tool=callgrind", f"--callgrind-out-file={profile}",
              "--compress-strings=no", "--compress-pos=no"] + command, count, timeout=timeout)
        with open(profile, encoding="utf-8", errors="replace") as file:
            total, own, calls = parse_callgrind(file.read())
    return _gather(total, own, calls)


def _gather(total, own, calls):
    """Keeps the counted functions; any function named like the string
    comparison (a library's strcmp, __strcmp_avx2, ...) counts as it."""
    def merged(table):
        result = {name: 0 for name in COUNTED}
        for name, value in table.items():
            key = STRING_COMPARISON if STRING_COMPARISON in name else name
            if key in result:
                result[key] += value
        return result
    divisions = calls.get(DIVISION)
    calls = merged(calls)
    del calls["main"]
    if divisions is not None:
        calls[DIVISION] = divisions
    return Counts(total, merged(own), calls)


# Emulated: QEMU's execution log.

TRACE_RE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/[^]]*\] ?(\S*)")


def read_symbols(program, nm):
    """The counted functions' (start, end) addresses, from the symbol table.
    Thumb code addresses carry bit 0, which the executed address does not.
    In a dynamically linked program the string comparison is the library's,
    reached through its PLT entry: only its start is known."""
    try:
        result = subprocess.run([nm, "--defined-only", "--synthetic", "-S", "-C", program],
                                capture_output=True, text=True, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {nm}: {error.strerror}") from None
    if result.returncode != 0:
        raise CountingFailed(f"{nm} failed on {program}: {result.stderr.strip()[:200]}")
    symbols = {}
    for line in result.stdout.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 3 and fields[2].startswith(STRING_COMPARISON + "@plt"):
            fields = [fields[0], "0", "T", STRING_COMPARISON]
        if len(fields) == 4 and fields[2] in "TtWi":
            name = function_name(fields[3])
            if name in COUNTED and name not in symbols:
                start = int(fields[0], 16) & ~1
                symbols[name] = (start, start + int(fields[1], 16))
    missing = [name for name in COUNTED if name not in symbols]
    if missing:
        raise CountingFailed(f"no symbol for {', '.join(missing)} in {program}")
    return symbols


def division_entries(program, nm):
    """The addresses where the library's signed division routine starts (its
    PLT entry in a dynamically linked program); empty where the core divides
    by an instruction."""
    try:
        result = subprocess.run([nm, "--defined-only", "--synthetic", program],
                                capture_output=True, text=True, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {nm}: {error.strerror}") from None
    entries = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "TtWi" and \
                fields[2].split("@", 1)[0] in SIGNED_DIVISION:
            entries.add(int(fields[0], 16) & ~1)
    return entries


def load_bias(lines, symbols):
    """Where the program was loaded, against its symbol table's addresses:
    the first instruction that the log names as main's is main's first."""
    for line in lines:
        match = TRACE_RE.match(line)
        if match and match.group(2) == b"main":
            return int(match.group(1), 16) - symbols["main"][0]
    return 0


def count_trace(lines, symbols, bias=0, timing=None, division=()):
    """(total instructions, own instructions, calls, cycles) from the lines
    of an execution log: an executed address inside a counted function is
    one of its instructions, and its first address is one call of it. The
    string comparison's instructions are those from its start until the log
    comes back into a counted function (and its start is one call unless it
    comes from the comparison itself), so that a library's comparison
    counts whole even where only its PLT entry is known. With `timing` (a
    cycle model's Timing of the program) `cycles` is {function or None
    (the rest): [low, estimate, high]}, else None. Each execution of an
    address of `division` is one call of the division routine."""
    comparison = symbols[STRING_COMPARISON][0] + bias
    division = {address + bias for address in division}
    ranges = sorted((start + bias, end + bias, name) for name, (start, end) in symbols.items()
                    if name != STRING_COMPARISON)
    starts = [start for start, _, _ in ranges]
    entries = {start: name for start, _, name in ranges}
    own = dict.fromkeys(symbols, 0)
    calls = dict.fromkeys(symbols, 0)
    if division:
        calls[DIVISION] = 0
    sums = {name: [0, 0, 0] for name in list(symbols) + [None]}
    step = timing.step if timing is not None else None
    previous_owner = None
    entered_from = None         # the owner of the previous instruction
    total = 0
    comparing = False
    match_line = TRACE_RE.match
    for line in lines:
        match = match_line(line)
        if not match:
            continue
        total += 1
        address = int(match.group(1), 16)
        if address == comparison:
            # A comparison whose loop branches back to its first
            # instruction (picolibc's RISC-V strcmp) is still one call.
            if not comparing:
                calls[STRING_COMPARISON] += 1
            comparing = True
        elif address in division:
            calls[DIVISION] += 1
        index = bisect.bisect_right(starts, address) - 1
        inside = index >= 0 and address < ranges[index][1]
        if comparing and not inside:
            owner = STRING_COMPARISON
        else:
            comparing = False
            owner = ranges[index][2] if inside else None
            # Entered from elsewhere: a loop back to a routine's first
            # instruction is no call.
            if address in entries and owner != entered_from:
                calls[entries[address]] += 1
        entered_from = owner
        if owner is not None:
            own[owner] += 1
        if step is not None:
            cost = step(address - bias)
            if cost is not None:
                sum_ = sums[previous_owner]
                sum_[0] += cost[0]
                sum_[1] += cost[1]
                sum_[2] += cost[2]
            previous_owner = owner
    return total, own, calls, (sums if step is not None else None)


def _read_log(command, count, timeout, read):
    """Runs `command` (a run script that honours VELM_QEMU_TRACE) and
    returns `read(file)` of its execution log."""
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        log = os.path.join(folder, "exec.log")
        _run(command, count, env={**os.environ, "VELM_QEMU_TRACE": log}, timeout=timeout)
        try:
            with open(log, "rb") as file:
                return read(file)
        except FileNotFoundError:
            raise CountingFailed(f"{command[0]} wrote no execution log") from None


def trace_counts(command, count, symbols, timeout=None, model=None, division=()):
    """Counts the execution log of `count` runs of `command`; with `model`
    (a CycleModel of the program) its cycles too."""
    def read(file):
        bias = load_bias(file, symbols)
        file.seek(0)
        return count_trace(file, symbols, bias, model.timing() if model else None, division)
    total, own, calls, sums = _read_log(command, count, timeout, read)
    if total == 0:
        raise CountingFailed(f"the execution log of {command[0]} holds no instructions")
    return _with_cycles(_gather(total, own, calls), model, sums)


def _with_cycles(counts, model, sums):
    """`counts`, with the cycles that `model` gives the log's `sums` (None
    without a model)."""
    if sums is not None:
        counts.cycles = model.cycles(sums)
    return counts


def _image_facts(program, nm, cycle_model, objdump):
    """(symbols, the division routines' entries, a CycleModel or None) of an
    emulated program, which every count of it reads."""
    model = CycleModel(cycle_model, program, objdump or sibling_tool(nm, "objdump")) \
        if cycle_model else None
    return read_symbols(program, nm), division_entries(program, nm), model


class CycleModel:
    """A core's model over one program's instructions."""

    def __init__(self, name, program, objdump):
        try:
            self.core = cycle_models.model(name)
            self.instructions = cycle_models.decoder(self.core).disassemble(program, objdump)
            fault = image.model_fault(self.core, program)
        except (cycle_models.UnknownModel, cycle_models.DisassemblyFailed,
                image.Unreadable) as error:
            raise CountingFailed(str(error)) from None
        if fault:
            raise CountingFailed(fault)
        self.last = None

    def timing(self):
        self.last = cycle_models.timing(self.core, self.instructions)
        return self.last

    def cycles(self, sums):
        """Cycles from the sums of count_trace: the whole log's, and each
        counted function's."""
        total = Band(*(sum(values[i] for values in sums.values()) for i in range(3)))
        return Cycles(self.core.name, self.core.processor, self.core.assumptions, total,
                      {name: Band(*values) for name, values in sums.items() if name is not None},
                      self.last.unmodelled if self.last else 0)


# Per run.

def per_run(measure, low=LOW_RUNS, high=HIGH_RUNS):
    """Figures per run from `measure(count) -> Counts` at two run counts."""
    first, second = measure(low), measure(high)
    runs = high - low

    def difference(a, b):
        return {name: (b[name] - a[name]) / runs for name in a}

    def band_difference(a, b):
        # At the precision of the sums (whole and half cycles over the runs),
        # so that 525.65 is stored and shown as such.
        return Band(*(round((getattr(b, end) - getattr(a, end)) / runs, PER_RUN_DECIMALS)
                      for end in ("low", "estimate", "high")))
    counts = Counts((second.instructions - first.instructions) / runs,
                    difference(first.own, second.own), difference(first.calls, second.calls))
    if first.cycles is not None:
        a, b = first.cycles, second.cycles
        counts.cycles = Cycles(a.model, a.core, a.assumptions, band_difference(a.total, b.total),
                               {name: band_difference(a.own[name], b.own[name]) for name in a.own},
                               (b.unmodelled - a.unmodelled) / runs)
    return counts


def native_per_run(command, **options):
    return per_run(lambda count: callgrind_counts(command, count, **options))


def emulated_per_run(command, program, nm, timeout=None, cycle_model=None, objdump=None):
    symbols, division, model = _image_facts(program, nm, cycle_model, objdump)
    return per_run(lambda count: trace_counts(command, count, symbols, timeout, model, division))


def counts_per_run(command, program, nm, emulated, timeout=None, cycle_model=None,
                   objdump=None):
    """Per-run counts of a built program: from the emulator's log when it is
    emulated (with `nm` of its toolchain), from callgrind otherwise. With
    `cycle_model` (a model's name, as a target's preset gives it; only for
    an emulated program) their cycles too, from the program's disassembly
    by `objdump` (default: the one beside `nm`)."""
    if emulated:
        return emulated_per_run(command, program, nm, timeout=timeout, cycle_model=cycle_model,
                                objdump=objdump)
    return native_per_run(command, timeout=timeout)


# A board's image under QEMU's model of the board: its program talks over
# the board's UART and never ends, asking again after each report.

# The end of the program's question, which it asks again after a report.
PROMPT = b"number of runs through the benchmark: "
BOARD_TIMEOUT_SECONDS = 600


def board_command(board, program, log):
    """QEMU running a board's image headless, the board's first UART on
    standard input and output, logging every instruction to `log`. `board`
    is the build's description of it (velm-target.json's "board")."""
    qemu = board["qemu"]
    version = re.search(r"version (\d+)\.(\d+)", _run([qemu, "--version"], None).stdout.decode())
    new = version is not None and (int(version.group(1)), int(version.group(2))) >= (8, 1)
    # RISC-V boards start the image itself, not a firmware first.
    firmware = ["-bios", "none"] if "riscv" in os.path.basename(qemu) else []
    return [qemu, "-M", board["qemu_machine"], *firmware, "-nodefaults", "-display", "none",
            "-monitor", "none", "-serial", "stdio",
            # The board's counters follow the instructions, so that the
            # report, which prints the time, is the same at every count.
            "-icount", "shift=0",
            *(["-accel", "tcg,one-insn-per-tb=on"] if new else ["-singlestep"]),
            "-d", "exec,nochain", "-D", log, "-kernel", program]


def _read_board_log(board, program, count, timeout, read):
    """Runs `program` on QEMU's model of its board, answers its question
    with `count` as a terminal would (CR for Enter), stops QEMU once the
    program asks again and returns `read(file)` of the execution log."""
    timeout = timeout or BOARD_TIMEOUT_SECONDS
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        log = os.path.join(folder, "exec.log")
        command = board_command(board, program, log)
        try:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        except OSError as error:
            raise CountingFailed(f"cannot run {command[0]}: {error.strerror}") from None
        output = b""
        try:
            deadline = time.monotonic() + timeout
            with selectors.DefaultSelector() as selector:
                selector.register(process.stdout, selectors.EVENT_READ)
                while output.count(PROMPT) < 2 and time.monotonic() < deadline:
                    if not selector.select(max(0.0, deadline - time.monotonic())):
                        continue
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    asked = output.count(PROMPT)
                    output += chunk
                    if asked == 0 and output.count(PROMPT) == 1:
                        try:
                            process.stdin.write(f"{count}\r".encode())
                            process.stdin.flush()
                        except OSError:
                            break           # QEMU has gone: said below
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            errors = process.stderr.read().decode("latin-1").strip().splitlines()
            for stream in (process.stdin, process.stdout, process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if output.count(PROMPT) < 2:
            detail = f"{command[0]}: {errors[0]}" if errors else f"not within {timeout:g} s"
            raise CountingFailed(f"{count} runs on QEMU's {board['qemu_machine']}: the program "
                                 f"did not ask again ({detail})")
        try:
            with open(log, "rb") as file:
                return read(file)
        except FileNotFoundError:
            raise CountingFailed(f"{command[0]} wrote no execution log") from None


# What QEMU logs under -icount after a block that it started and did not
# run: one whose access to a device's register makes it run again as its
# block's last instruction, and one stopped as the instruction budget ran out.
NOT_RUN = (b"cpu_io_recompile: rewound", b"Stopped execution of TB chain")


def completed(lines):
    """The log's lines without the blocks (each one instruction) that QEMU
    started and did not run, which it logs again when they run."""
    held = None
    for line in lines:
        if line.startswith(NOT_RUN):
            held = None
            continue
        if held is not None:
            yield held
        held = line
    if held is not None:
        yield held


def the_runs(lines, entries, restart):
    """The lines of the log from the first execution of an address of
    `entries` (the routines' first instructions: the runs' start, after the
    dialogue, whose wait for the answer varies) to the next execution of
    `restart` (main's first, as the program starts again after its report)."""
    started = False
    for line in lines:
        match = TRACE_RE.match(line)
        if match:
            address = int(match.group(1), 16)
            if not started:
                started = address in entries
            elif address == restart:
                return
        if started:
            yield line


def board_trace_counts(board, program, count, symbols, timeout=None, model=None, division=()):
    """Counts the runs and report of one start of a board's image at `count`
    runs on QEMU's model of its board; with `model` (a CycleModel of the
    program) their cycles too."""
    def read(file):
        runs = the_runs(completed(file), {symbols[name][0] for name in ROUTINES},
                        symbols["main"][0])
        return count_trace(runs, symbols, 0, model.timing() if model else None, division)
    total, own, calls, sums = _read_board_log(board, program, count, timeout, read)
    if total == 0:
        raise CountingFailed(f"the execution log of {program} never reaches the routines")
    return _with_cycles(_gather(total, own, calls), model, sums)


def board_per_run(program, board, nm, timeout=None, cycle_model=None, objdump=None):
    """Per-run counts (and cycles with `cycle_model`) of a board's image on
    QEMU's model of the board: the runs and report of one start of its
    program at each run count."""
    symbols, division, model = _image_facts(program, nm, cycle_model, objdump)
    return per_run(lambda count: board_trace_counts(board, program, count, symbols, timeout,
                                                    model, division))


def build_description(program):
    """What the build of `program` says of it (velm-target.json beside it,
    from the target's preset); {} for a program outside a build."""
    path = os.path.join(os.path.dirname(os.path.abspath(program)), "velm-target.json")
    try:
        with open(path, encoding="utf-8") as file:
            description = json.load(file)
    except (OSError, ValueError):
        return {}
    return description if isinstance(description, dict) else {}


def build_board(program):
    """The board that the build of `program` is for (velm-target.json's
    "board": its QEMU and QEMU's machine), or None."""
    board = build_description(program).get("board")
    return board if isinstance(board, dict) and board.get("qemu") else None


def sibling_tool(nm, tool):
    """The toolchain's `tool` beside its nm: arm-none-eabi-nm -> arm-none-eabi-objdump."""
    return re.sub(r"nm$", tool, nm)


# Any program between two of its symbols.

@dataclasses.dataclass
class Between:
    instructions: int
    cycles: Cycles = None           # None: no cycle model


def symbol_address(program, nm, name):
    """The address of the symbol `name` (a function's or a label's)."""
    try:
        result = subprocess.run([nm, "--defined-only", "-C", program], capture_output=True,
                                text=True, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {nm}: {error.strerror}") from None
    if result.returncode != 0:
        raise CountingFailed(f"{nm} failed on {program}: {result.stderr.strip()[:200]}")
    for line in result.stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and (fields[2] == name or function_name(fields[2]) == name):
            return int(fields[0], 16) & ~1
    raise CountingFailed(f"no symbol {name} in {program}")


def count_between(lines, start, stop, timing=None):
    """(instructions, [low, estimate, high] cycles, unmodelled instructions)
    from the first execution of address `start` to the next execution of
    `stop`, which is not counted (the cycles None without `timing`); None
    when the log never gets from one to the other. The instructions before
    `start` still set the pipeline's state."""
    counting = finished = False
    instructions = 0
    sums = [0, 0, 0]
    step = timing.step if timing is not None else None
    previous_counted = False
    for line in lines:
        match = TRACE_RE.match(line)
        if not match:
            continue
        address = int(match.group(1), 16)
        if counting and address == stop:
            finished = True
        if step is not None:
            cost = step(address)
            if cost is not None and previous_counted:
                sums[0] += cost[0]
                sums[1] += cost[1]
                sums[2] += cost[2]
        if finished:
            break
        if not counting and address == start:
            counting = True
            unmodelled_before = getattr(timing, "unmodelled", 0)
        if counting:
            instructions += 1
        previous_counted = counting
    if not finished:
        return None
    if step is None:
        return instructions, None, 0
    return instructions, sums, getattr(timing, "unmodelled", 0) - unmodelled_before


def between_counts(command, program, nm, start, stop, timeout=None, cycle_model=None,
                   objdump=None):
    """Instructions, and cycles with `cycle_model`, of a bare-metal program
    run once by `command`, from the first execution of symbol `start` to the
    next execution of symbol `stop`."""
    first, last = symbol_address(program, nm, start), symbol_address(program, nm, stop)
    model = CycleModel(cycle_model, program, objdump or sibling_tool(nm, "objdump")) \
        if cycle_model else None
    found = _read_log(command, None, timeout,
                      lambda file: count_between(file, first, last,
                                                 model.timing() if model else None))
    if found is None:
        raise CountingFailed(f"the program did not execute {start} and then {stop}")
    instructions, sums, unmodelled = found
    result = Between(instructions)
    if sums is not None:
        result.cycles = model.cycles({None: sums})
        result.cycles.unmodelled = unmodelled
    return result


def call_faults(calls):
    """How the calls of one run differ from the workload's, one line each;
    the library's division routine, where the program has one, once a run."""
    expected_calls = dict(CALLS_PER_RUN, **({DIVISION: 1} if DIVISION in calls else {}))
    return [f"{name} is called {calls.get(name, 0):g} times a run, not {expected}"
            for name, expected in expected_calls.items() if calls.get(name, 0) != expected]


def table(counts):
    """Per-routine lines: calls and own instructions a run, and with a
    cycle model the estimated cycles and their band."""
    cycles = counts.cycles
    heading = f"{'function':<10} {'calls':>6} {'instructions':>13}"
    if cycles:
        heading += f" {'cycles':>9} {'low..high':>17}"
    lines = [heading]

    def row(name, calls, instructions, band):
        line = f"{name:<10} {calls:>6} {instructions:13.2f}"
        if band is not None:
            line += f" {band.estimate:9.2f} {f'{band.low:.2f}..{band.high:.2f}':>17}"
        return line
    for name in COUNTED:
        calls = f"{counts.calls[name]:g}" if name in counts.calls else ""
        lines.append(row(name, calls, counts.own[name], cycles.own[name] if cycles else None))
    rest = counts.instructions - sum(counts.own.values())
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
    for a run, runs per second per MHz; without cycles, `without` says why."""
    if cycles is None:
        return [f"{without}: instructions only."]
    figures = [(f"cycles per {per}:", _band_text(cycles.total, 2))]
    if instructions:
        figures.append(("cycles per instruction:",
                        _band_text(cycles.per_instruction(instructions), 3)))
    if per == "run" and cycles.total.low > 0:
        figures.append(("runs per second per MHz:",
                        _band_text(cycles.runs_per_second_per_mhz(), 1)))
    lines = [f"Cycles by the {cycles.model} model ({cycles.core}; {cycles.assumptions}):"]
    lines += [f"  {label:<25}{value}" for label, value in figures]
    if cycles.unmodelled:
        lines.append(f"  {cycles.unmodelled:g} instructions a {per} have no row in the model "
                     "and count 1 cycle each")
    return lines


def _band_text(band, places):
    return f"{band.estimate:.{places}f} (band {band.low:.{places}f}..{band.high:.{places}f})"


def build_cycle_model(program):
    """The cycle model that the build of `program` names (velm-target.json
    beside it, from the target's preset), or None."""
    return build_description(program).get("cycle_model") or None


def foreign_image(command):
    """Why `command` cannot be counted natively (by callgrind), or None: it
    runs a run script, or its program is built for another machine."""
    if os.path.basename(command[0]) in ("run-semihosted", "run-qemu-user"):
        return f"{command[0]} runs the program under an emulator"
    try:
        own, host = image.architecture(command[-1]), image.architecture(sys.executable)
    except image.Unreadable:
        return None
    return None if own == host else f"{command[-1]} is built for {own}, not for this host"


def command_core(command):
    """The core that a run script's command names (VELM_QEMU_CPU, else its
    --cpu option before the program), or None."""
    core = os.environ.get("VELM_QEMU_CPU") or None
    for at, word in enumerate(command[:-1]):
        if core is None and word == "--cpu" and at + 2 < len(command):
            core = command[at + 1]
        elif core is None and word.startswith("--cpu="):
            core = word.split("=", 1)[1] or None
    return core


def chosen_model(asked, command, program):
    """(the cycle model's name or None, why there is none): the one asked
    for, else the build's (its preset names the core that the image is for,
    which the emulator may only stand in for: QEMU runs a Cortex-M0+ image on
    its Cortex-M0), else the core's that the command names."""
    if asked == "none":
        return None, "No cycle model asked for (--cycle-model none)"
    if asked is not None:
        return asked, None
    built = build_cycle_model(program)
    if built is not None:
        return built, None
    core = command_core(command)
    if core is not None:
        if core in cycle_models.MODELS:
            return core, None
        return None, f"No cycle model for the core {core}"
    return None, "No cycle model for this core"


def main(argv):
    try:
        return _main(argv)
    except Usage as error:
        print(f"velm_count.py: {error}", file=sys.stderr)
        return 2


def _main(argv):
    import argparse
    parser = Parser(
        prog="velm_count.py",
        description="Counts the calls and instructions of one run of a built velm program, "
                    "and fails when a routine is not called as often as the workload calls it. "
                    "On a core with a cycle model (an emulated build whose preset names one, or "
                    "--cycle-model) it adds each routine's estimated cycles, cycles per "
                    "instruction and runs per second per MHz. A board's image alone (a build "
                    "of a board's preset) runs on QEMU's model of the board, the run count "
                    "typed at its UART. With --between it counts any bare-metal program "
                    "between two of its symbols instead.")
    parser.add_argument("--nm", help="nm of the program's toolchain: count an emulated program "
                                     "through its run script's execution log")
    parser.add_argument("--objdump", help="objdump of the program's toolchain, for the cycle "
                                          "model (default: the one beside --nm)")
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
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="the program, after its run script and its options when emulated "
                             "(a board's image without one)")
    args = parser.parse_args(argv)
    if not args.command:
        parser.error("name the program")
    program = args.command[-1]
    if args.between and not args.nm:
        parser.error("--between counts an emulated program: give --nm")
    if not args.nm:
        foreign = foreign_image(args.command)
        if foreign:
            parser.error(f"{foreign}: give --nm (its toolchain's nm) and its run script, to "
                         "count it through the emulator's execution log")
    if args.cycle_model not in (None, "none") and not args.nm:
        parser.error("--cycle-model times an emulated program's execution log: give --nm")
    model, without = chosen_model(args.cycle_model, args.command, program)
    if not args.nm:
        model = None
    if model is not None and model not in cycle_models.MODELS:
        parser.error(f"no cycle model '{model}' (known: {', '.join(cycle_models.MODELS)})")
    # A board's image alone, named by its build: run on QEMU's model of the
    # board, talking over its UART.
    board = build_board(program) if args.nm and len(args.command) == 1 else None
    if board is not None and args.between:
        parser.error("--between runs a program that exits: a board's image never does")
    try:
        if args.between:
            found = between_counts(args.command, program, args.nm, *args.between,
                                   cycle_model=model, objdump=args.objdump)
        elif board is not None:
            counts = board_per_run(program, board, args.nm, cycle_model=model,
                                   objdump=args.objdump)
        else:
            counts = counts_per_run(args.command, program, args.nm, emulated=bool(args.nm),
                                    cycle_model=model, objdump=args.objdump)
    except CountingFailed as error:
        print(f"velm_count.py: {error}", file=sys.stderr)
        return 2
    if args.between:
        start, stop = args.between
        print(f"From {start} to {stop}, QEMU execution log:")
        print(f"  instructions: {found.instructions}")
        print("\n".join(cycle_summary(found.instructions, found.cycles, per="interval",
                                      without=without)))
        return 0
    print(f"Per run ({HIGH_RUNS} runs less {LOW_RUNS}), "
          f"{'QEMU execution log' if args.nm else 'callgrind'}:")
    print("\n".join(table(counts)))
    if args.nm:
        print("\n".join(cycle_summary(counts.instructions, counts.cycles, without=without)))
    faults = call_faults(counts.calls)
    for fault in faults:
        print(f"velm_count.py: {program}: {fault}", file=sys.stderr)
    return 1 if faults else 0
