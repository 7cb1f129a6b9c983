"""What a count of the workload is: the instructions and calls of every
counted function, with a core's estimated cycles where it has a model, and
the same figures per run as the difference between two run counts, so that
start-up, dialogue and report cancel out. Unlike a time, these figures are
exact and repeatable on a busy machine and under an emulator alike.

How a program is run to be counted is velm.running's (one module a way of
running); callgrind's profile and QEMU's execution log are read by
velm.callgrind and velm.trace."""

import dataclasses

from .workload import CALLS_PER_RUN, COUNTED, DIVISION, STORE_FLOORS, STRING_COMPARISON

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
    stores: dict = None             # stores to memory other than the stack in each of COUNTED


def gather(total, own, calls, stores=None):
    """Counts of the counted functions from a profile's or a log's tables;
    any function named like the string comparison (a library's strcmp,
    __strcmp_avx2, ...) counts as it."""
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
    return Counts(total, merged(own), calls,
                  stores=merged(stores) if stores is not None else None)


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
    if first.stores is not None and second.stores is not None:
        counts.stores = difference(first.stores, second.stores)
    if first.cycles is not None:
        a, b = first.cycles, second.cycles
        counts.cycles = Cycles(a.model, a.core, a.assumptions, band_difference(a.total, b.total),
                               {name: band_difference(a.own[name], b.own[name]) for name in a.own},
                               (b.unmodelled - a.unmodelled) / runs)
    return counts


def store_faults(stores):
    """The routines (and the driver's loop) that store less a run than their
    part of the workload writes (workload.STORE_FLOORS), one line each
    naming what they must write; none when the stores were not counted."""
    if stores is None:
        return []
    return [f"{name} stores to memory {stores.get(name, 0):g} times a run, not the {floor} or "
            f"more that its writes need: {what}"
            for name, (floor, _, what) in STORE_FLOORS.items() if stores.get(name, 0) < floor]


def workload_faults(counts):
    """How one run's Counts fall short of the workload: its calls
    (call_faults), then its stores (store_faults); one line each. The calls
    phase's check, whichever tool counted the run."""
    return call_faults(counts.calls) + store_faults(counts.stores)


def call_faults(calls):
    """How the calls of one run differ from the workload's, one line each;
    the library's division routine, where the program has one, once a run."""
    expected_calls = dict(CALLS_PER_RUN, **({DIVISION: 1} if DIVISION in calls else {}))
    return [f"{name} is called {calls.get(name, 0):g} times a run, not {expected}"
            for name, expected in expected_calls.items() if calls.get(name, 0) != expected]
