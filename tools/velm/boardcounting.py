"""Counting a board image's run under QEMU: instructions, calls and, on a
core with a cycle model, its estimated cycles, for the very image that is
flashed.

A board image has no semihosting and never exits: QEMU runs it with its log
of every executed instruction, the runner types a count over the image's
serial port (a pty), waits for the report and the next prompt, and ends
QEMU. While it waits for a character the image polls its UART, for as long
as the host takes to answer, so the whole log's count differs from run to
run. The loop's own iterations do not: the log is counted from the first
execution of Proc_5's first instruction (the first call of every
iteration) to its last, which spans exactly the runs less one, whole
iterations with the driver's loop and its division. Nothing before or after
them (start-up, dialogue, clock reads, report, waiting) is in the span.
"""

import itertools
import os
import tempfile

from . import board as boards
from . import counting, qemuboard

FIRST_CALL = "Proc_5"
RUNS = 21


def iteration_span(lines, entry, bias=0):
    """(first, last, entries): the indices of the first and the last line
    that executes address `entry`, and how many do."""
    first = last = None
    entries = 0
    target = entry + bias
    for index, line in enumerate(lines):
        match = counting.TRACE_RE.match(line)
        if match and int(match.group(1), 16) == target:
            entries += 1
            if first is None:
                first = index
            last = index
    return first, last, entries


def span_counts(path, symbols, model=None, division=()):
    """Per-iteration Counts of the log at `path`, between the first and the
    last entry of FIRST_CALL."""
    with open(path, "rb") as file:
        bias = counting.load_bias(file, symbols)
        file.seek(0)
        first, last, entries = iteration_span(file, symbols[FIRST_CALL][0], bias)
        if entries < 2:
            raise counting.CountingFailed(f"the execution log holds {entries} calls of "
                                          f"{FIRST_CALL}: no whole iteration to count")
        file.seek(0)
        span = itertools.islice(file, first, last)
        total, own, calls, sums = counting.count_trace(
            span, symbols, bias, model.timing() if model else None, division)
    iterations = entries - 1
    counts = counting._gather(total, own, calls)
    per = counting.Counts(counts.instructions / iterations,
                          {name: value / iterations for name, value in counts.own.items()},
                          {name: value / iterations for name, value in counts.calls.items()})
    if sums is not None:
        cycles = model.cycles(sums)
        per.cycles = counting.Cycles(cycles.model, cycles.core, cycles.assumptions,
                                     cycles.total.per(iterations),
                                     {name: band.per(iterations)
                                      for name, band in cycles.own.items()},
                                     cycles.unmodelled / iterations)
    return per


def board_counts(board, cycle_model=None, runs=RUNS, shift=qemuboard.DEFAULT_SHIFT,
                 timeout=120.0):
    """Counts of one run of the board's image under QEMU's model of the
    board, driven over its serial port."""
    symbols = counting.read_symbols(board.image, board.nm)
    division = counting.division_entries(board.image, board.nm)
    model = counting.CycleModel(cycle_model, board.image, board.objdump) if cycle_model \
        else None
    with tempfile.TemporaryDirectory(prefix="velm-board-count-") as folder:
        log = os.path.join(folder, "exec.log")
        try:
            with qemuboard.QemuBoard(board.qemu, board.qemu_machine, board.image, shift=shift,
                                     log=log, baud=board.baud) as qemu:
                session = boards.Session(qemu.port, prompt_seconds=timeout,
                                         run_seconds=timeout)
                session.wait_for_prompt()
                session.checked(runs)
        except qemuboard.QemuFailed as error:
            raise counting.CountingFailed(str(error)) from None
        except boards.BoardError as error:
            raise counting.CountingFailed(f"under QEMU: {error}") from None
        try:
            return span_counts(log, symbols, model, division)
        except OSError as error:
            raise counting.CountingFailed(f"QEMU's execution log cannot be read: "
                                          f"{error.strerror}") from None
