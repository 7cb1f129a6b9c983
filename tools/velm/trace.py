"""QEMU's execution log (`-d exec,nochain`, one block an instruction): read
into the instructions and calls of the counted functions, and into the
sums of a core's cycle model over them. A routine's first instruction
executes once for each call. Also any stretch of a log between two
addresses, and the part of a board's log that its runs take."""

import bisect
import os
import re
import tempfile

from .counts import CountingFailed
from . import feed
from .workload import DIVISION, STRING_COMPARISON

TRACE_RE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/[^]]*\] ?(\S*)")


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


def logged(command, count, timeout, read):
    """Runs `command` (a run script that honours VELM_QEMU_TRACE) with
    `count` runs and returns `read(file)` of its execution log."""
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        log = os.path.join(folder, "exec.log")
        feed.run_to_count(command, count, timeout=timeout,
                          env={**os.environ, "VELM_QEMU_TRACE": log})
        return read_log(log, command[0], read)


def read_log(log, writer, read):
    """`read(file)` of the execution log at `log`, which `writer` was to
    write; CountingFailed when it wrote none."""
    try:
        with open(log, "rb") as file:
            return read(file)
    except FileNotFoundError:
        raise CountingFailed(f"{writer} wrote no execution log") from None


def script_counts(command, count, facts, timeout=None):
    """The Counts (with their cycles where `facts`, a running.Facts, has a
    model) of `count` runs of `command`, from its execution log: the log's
    addresses taken back to the symbol table's by the load bias that main's
    first logged instruction gives."""
    def read(file):
        bias = load_bias(file, facts.functions)
        file.seek(0)
        return count_trace(file, facts.functions, bias, facts.timing(), facts.division)
    return facts.counted(logged(command, count, timeout, read),
                         f"the execution log of {command[0]} holds no instructions")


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


# The most lines before the runs' start that the_runs keeps, to pass over
# again at the cost of a look-up.
KEPT_BEFORE_START = 100000


def the_runs(lines, entries, restart):
    """The lines of the log from the first execution of an address of
    `entries` (the routines' first instructions: the runs' start, after the
    dialogue, whose wait for the answer varies) to the next execution of
    `restart` (main's first, as the program starts again after its report)."""
    # Before the start the log is mostly the wait for the answer: a few
    # lines, logged again and again, each read once.
    before = set()
    started = False
    for line in lines:
        if not started and line in before:
            continue
        match = TRACE_RE.match(line)
        if match:
            address = int(match.group(1), 16)
            if not started:
                started = address in entries
            elif address == restart:
                return
        if started:
            yield line
        elif len(before) < KEPT_BEFORE_START:
            before.add(line)
