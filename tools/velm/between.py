"""Any bare-metal program counted between two of its symbols: run once by
its run script (its standard input this process's), its instructions, and
with a core's model its cycles, from the first execution of one symbol to
the next execution of another. The cycle models' worked examples are
counted so."""

import dataclasses

from . import cyclemodel, trace
from .counts import CountingFailed, Cycles
from .symbols import Symbols, sibling_tool


@dataclasses.dataclass
class Between:
    instructions: int
    cycles: Cycles = None           # None: no cycle model


def between_counts(command, program, nm, start, stop, timeout=None, cycle_model=None,
                   objdump=None):
    """Instructions, and cycles with `cycle_model`, of a bare-metal program
    run once by `command`, from the first execution of symbol `start` to the
    next execution of symbol `stop`."""
    return between_each(command, program, nm, [(start, stop)], timeout, cycle_model,
                        objdump)[0]


def between_each(command, program, nm, pairs, timeout=None, cycle_model=None, objdump=None):
    """between_counts of each (start, stop) of `pairs`, in their order, from
    one run of the program: its execution log read once a pair, each read
    from the log's first instruction with a timing of its own, as a run of
    its own would be."""
    table = Symbols.read(program, nm)
    addresses = [(table.address(start), table.address(stop)) for start, stop in pairs]
    model = cyclemodel.CycleModel(cycle_model, program, objdump or sibling_tool(nm, "objdump")) \
        if cycle_model else None

    def read(file):
        results = []
        for (start, stop), (first, last) in zip(pairs, addresses):
            file.seek(0)
            found = trace.count_between(file, first, last, model.timing() if model else None)
            if found is None:
                raise CountingFailed(f"the program did not execute {start} and then {stop}")
            instructions, sums, unmodelled = found
            result = Between(instructions)
            if sums is not None:
                result.cycles = model.cycles({None: sums})
                result.cycles.unmodelled = unmodelled
            results.append(result)
        return results
    return trace.logged(command, None, timeout, read)
