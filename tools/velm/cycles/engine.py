"""The cycle model shared by every core: a core's table (its description,
core.Core) gives each class of instruction its cycles, and the rules here add
what the stream of executed instructions changes: whether a branch was
taken, the registers a previous instruction is still producing (ARM9E
interlocks), and the Cortex-M3/M4 load/store pipelining, address
interlock, IT folding and pipeline refill, with the rules that measurements
on silicon added to them (named in the core's measured_rules). A core whose
pipeline this does not fit brings a timing of its own (Core.timing, as the
Cortex-M7 does), usually a subclass of Timing.

Each instruction's cost is a band (low, estimate, high): the documented
minimum and maximum of what the stream cannot tell (a division's operands,
a refill of 1 to 3 cycles, whether a conditional instruction passed, which
memory block a load reads), and an estimate by the rules that
docs/cycle-models.md states.
"""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Cycles:
    """A table row: low, estimate and high cycles, plus `per_register` for
    each register a multiple transfer moves (the row never below
    `at_least`) and, with `refill` ("early" or "late"), the core's pipeline
    refill."""
    low: float
    estimate: float
    high: float
    per_register: int = 0
    refill: str = ""
    at_least: float = 0


def cycles(low, estimate=None, high=None, per_register=0, refill="", at_least=0):
    """cycles(2) is 2; cycles(2, 7, 12) is 2..12 estimated 7; cycles(3, 4)
    is 3..4 estimated 4."""
    if estimate is None:
        estimate = low
    if high is None:
        high = max(low, estimate)
    return Cycles(low, estimate, high, per_register, refill, at_least)


# Classes that compute in the ALU or the multiplier (for the Cortex-M3/M4
# address interlock: a load or store whose address one of them just wrote).
DATA_PROCESSING = frozenset({
    "data", "data_register_shift", "dsp", "saturating", "multiply", "multiply_flags",
    "accumulate", "accumulate_flags", "multiply_long", "multiply_long_flags", "accumulate_long",
    "accumulate_long_flags", "dsp_multiply", "dsp_multiply_long", "divide"})
SINGLE_LOADS = frozenset({"load", "load_register", "load_shifted"})
SINGLE_STORES = frozenset({"store", "store_register", "store_shifted"})
ANY_LOADS = SINGLE_LOADS | {"load_pc", "load_pc_register", "load_pc_shifted", "load_double",
                            "load_multiple", "load_multiple_pc"}
PIPELINED = frozenset({"load", "load_register", "load_shifted", "store_register",
                       "store_shifted"})
CONDITIONAL_BRANCHES = frozenset({"branch", "compare_branch"})


class Timing:
    """One program's instructions under one core's model. `step(address)`
    is called with every executed address in order and returns the cost
    (low, estimate, high) of the instruction executed before it, which its
    successor's address completes (taken or not); None for the first.

    An instruction's cost depends only on itself, its successor's address
    and a small context: on the Cortex-M cores the instruction before it
    (on the M3/M4 also whether that was a load that took its two cycles, and
    how many 32-bit instructions off a word boundary ran in a row), on the
    ARM9E core the registers still being produced and when they will be
    ready. The step remembers each (context, instruction, successor)
    once, which keeps the pass over a long log cheap."""

    def __init__(self, core, instructions):
        self.core = core
        self.instructions = instructions
        self.table = core.table
        self.failed = core.condition_failed
        self.latency = core.latency
        self.pipelined = core.load_store_pipelining
        # The Cortex-M3/M4 rules measured on silicon that the core has (their
        # names and sources in the core's module).
        self.rules = frozenset(core.measured_rules)
        self.skipped_as_executed = "IT2" in self.rules
        self.unmodelled = 0
        self.unmodelled_kinds = {}
        # The transitions worked out, each once (the rest are looked up).
        self.worked_out = 0
        self.step = self._stepper()

    def _stepper(self):
        memo = {}
        transition = self.transition
        context = pending = None

        def step(address):
            nonlocal context, pending
            if pending is None:
                pending = address
                return None
            key = (context, pending, address)
            found = memo.get(key)
            if found is None:
                found = memo[key] = transition(context, pending, address)
                self.worked_out += 1
            cost, context = found
            if cost[3]:
                self.count_unmodelled(pending)
            pending = address
            return cost
        return step

    def count_unmodelled(self, address):
        self.unmodelled += 1
        instruction = self.instructions.get(address)
        name = instruction.text.split()[0] if instruction else f"no instruction at {address:#x}"
        self.unmodelled_kinds[name] = self.unmodelled_kinds.get(name, 0) + 1

    def transition(self, context, address, next_address):
        """((low, estimate, high, unmodelled), next context) of the
        instruction at `address` followed by `next_address`."""
        instruction = self.instructions.get(address)
        if instruction is None or instruction.kind not in self.table:
            return (1, 1, 1, 1), None
        if self.latency is None:
            # The context: the previous instruction's address, whether it
            # was a single load that took its full two cycles (L4, S5), and
            # how many 32-bit instructions off a word boundary ran in a row
            # up to it (F1).
            previous_address, full, streak = context or (None, False, 0)
            previous = self.instructions.get(previous_address) \
                if previous_address is not None else None
            low, estimate, high = self.cost(previous, instruction, next_address, full)
            if self.rules:
                full = instruction.kind in SINGLE_LOADS and estimate >= 2
                unaligned_wide = instruction.size == 4 and address % 4 == 2
                sequential = previous is not None and \
                    previous.address + previous.size == address
                streak = (streak + 1 if sequential else 1) if unaligned_wide else 0
                if streak == 3:
                    high += 1       # F1: the third in a row may wait for its fetch
            return (low, estimate, high, 0), (address, full, streak)
        cost, waiting = self.interlocks(context or (), instruction,
                                        self.cost(None, instruction, next_address))
        return cost + (0,), waiting

    # The pieces of one instruction's cost.

    def refill(self, row, instruction, target_address):
        """The refill band of a taken branch or PC write: early targets
        (Decode knows them: an immediate offset, or LR) estimated at the
        table's early value, plus the table's extra for a 32-bit target that
        is not word-aligned; late ones at the late value."""
        timing = "early" if instruction.early_target else row.refill
        low, estimate, high = self.core.refill[timing]
        if timing == "early":
            target = self.instructions.get(target_address)
            if target is not None and target.size == 4 and target_address % 4:
                estimate = min(high, estimate + self.core.refill_unaligned_wide)
        return low, estimate, high

    def executed_cost(self, previous, instruction, next_address, full=False):
        """(low, estimate, high) of the instruction when it executes; `full`:
        the previous one was a single load that took its two cycles."""
        taken = next_address != instruction.address + instruction.size
        kind = instruction.kind
        if instruction.writes_pc and not taken and (instruction.condition or
                                                    kind in CONDITIONAL_BRANCHES):
            row = self.table.get("branch_not_taken", self.failed) \
                if kind in CONDITIONAL_BRANCHES else self.failed
            return row.low, row.estimate, row.high
        row = self.table[kind]
        extra = row.per_register * instruction.registers
        low, estimate, high = (max(row.at_least, value + extra)
                               for value in (row.low, row.estimate, row.high))
        if row.refill:
            p_low, p_estimate, p_high = self.refill(row, instruction, next_address)
            low, estimate, high = low + p_low, estimate + p_estimate, high + p_high
        if kind == "it" and self.core.it_folds_after_16_bit:
            estimate = row.low if previous is not None and previous.size == 2 else row.high
        if instruction.literal:
            more = self.core.literal_extra
            low, estimate, high = low + more.low, estimate + more.estimate, high + more.high
        if self.pipelined:
            low, estimate, high = self.load_store_rules(previous, instruction, next_address,
                                                        full, (low, estimate, high))
        if kind == "fp_divide" and self.core.fp_divide_overlaps:
            following = self.instructions.get(next_address)
            if following is None or not following.fp:
                low = 1           # integer-only code after it may run under it
        return low, estimate, high

    def load_store_rules(self, previous, instruction, next_address, full, cost):
        """The Cortex-M3/M4 load/store pipelining of its manual (a single
        load or register-offset store behind a single load a cycle less, an
        address register that the previous data-processing instruction wrote
        a cycle more), with the rules measured on silicon that the core
        lists (measured_rules; each named as the core's module names it)."""
        low, estimate, high = cost
        rules = self.rules
        kind = instruction.kind
        if previous is not None:
            # What the previous instruction does to this one counts whole if
            # it executed (as a skipped one in an IT block does, IT2); one
            # that may have been skipped gives the band both and the
            # estimate half.
            share = 0.5 if previous.condition and not previous.writes_pc \
                and not self.skipped_as_executed else 1
            after_load = previous.kind in SINGLE_LOADS
            # L2, S2: loads pipeline, and a store behind a load, only within
            # one memory block. The stream shows a PC-relative access (the
            # code's memory); any other is taken to be in the data's one
            # block, so that where either goes through a register the band
            # holds the other outcome.
            same_block = previous.literal == instruction.literal
            block_known = previous.literal and instruction.literal
            if kind in PIPELINED and after_load:
                if "L6" in rules:
                    # L6: not behind a load that wrote back the base it uses.
                    written = {register for register, _ in previous.writes}
                else:
                    written = {register for register, how in previous.writes if how != "alu"}
                chains = not written & instruction.address_registers
                if "L5" in rules and instruction.writeback and kind in SINGLE_LOADS:
                    chains = False  # L5: a pre/post-indexed load never chains
                if chains:
                    # The cycle less: in the low end, the estimate (by its
                    # share) and the high end unless a rule leaves it open.
                    less_estimate, less_high = share, 1 if share == 1 else 0
                    if "L3" in rules and kind in SINGLE_LOADS and instruction.size == 4 \
                            and instruction.address % 4:
                        # L3: a 32-bit load off a word boundary may not chain.
                        less_estimate, less_high = share / 2, 0
                    if "L2" in rules and not same_block:
                        less_estimate = less_high = 0
                    elif "L2" in rules and not block_known:
                        less_high = 0
                    low, estimate, high = low - 1, estimate - less_estimate, high - less_high
            if kind == "store" and previous.kind in ANY_LOADS and instruction.writeback \
                    and "S4" in rules:
                # S4: a pre/post-indexed store behind a load takes 2.
                low += 1 if share == 1 else 0
                estimate, high = estimate + share, high + 1
            elif kind == "store" and after_load and full and "S5" in rules:
                # S5: an immediate-offset store (on the M4 also an indexed
                # one) takes the load's second cycle: it costs nothing. The
                # manual's own totals give it 1: the band's high end. S2: only
                # within one block.
                low -= 1
                if same_block:
                    estimate -= share
            if "S6" in rules and kind in SINGLE_STORES and previous.kind in SINGLE_STORES \
                    and instruction.writeback and previous.writeback \
                    and previous.address_registers & instruction.address_registers:
                # S6: indexed stores on one base register do not chain.
                low += 1 if share == 1 else 0
                estimate, high = estimate + share, high + 1
            if kind == "nop" and (("L4" in rules and full) or (
                    "S7" in rules and previous.kind in ("store_register", "store_shifted"))):
                # L4, S7: a NOP right after a load that took its two cycles, or
                # after a register-offset store, runs under it.
                low, estimate = low - 1, estimate - share
                high -= 1 if share == 1 else 0
            if previous.kind in DATA_PROCESSING and instruction.address_registers:
                # L1, S1 (the manual's address interlock): the address's
                # registers are needed a cycle before an ALU operand.
                written = {register for register, _ in previous.writes}
                if written & instruction.address_registers:
                    more = self.core.address_interlock
                    low += more if share == 1 else 0
                    estimate, high = estimate + more * share, high + more
        if "S8" in rules and kind in SINGLE_STORES:
            following = self.instructions.get(next_address)
            if following is not None and following.kind in ANY_LOADS:
                # S8, S9: a store followed by a load (or LDM) takes a cycle
                # more, at most 2.
                low, estimate, high = (min(value + 1, max(value, 2))
                                       for value in (low, estimate, high))
        return low, estimate, high

    def cost(self, previous, instruction, next_address, full=False):
        passed = self.executed_cost(previous, instruction, next_address, full)
        # IT2: a skipped instruction in an IT block costs what it would have.
        if self.skipped_as_executed and instruction.condition and not instruction.writes_pc:
            return passed
        # A conditional instruction that writes no PC: the stream does not
        # show whether it passed, so its band holds both outcomes and its
        # estimate is their mean.
        if instruction.condition and not instruction.writes_pc:
            failed = self.failed
            return (min(passed[0], failed.low), (passed[1] + failed.estimate) / 2,
                    max(passed[2], failed.high))
        return passed

    def interlocks(self, waiting, instruction, cost):
        """ARM9E: the wait for registers that earlier loads and multiplies
        are still producing, by when each kind of read needs them. `waiting`
        holds (register, ready for execute, for store data, for an addend,
        certain) in cycles from this instruction's start; returns the cost
        with the wait, and what is still waiting after it. A register from
        an instruction that may not have passed its condition is uncertain:
        its wait counts in the high end and half in the estimate."""
        sure = unsure = 0.0
        reads = ((instruction.reads, 1), (instruction.store_reads, 2),
                 (instruction.accumulator_reads, 3))
        for entry in waiting:
            for registers, port in reads:
                if entry[0] in registers and entry[port] > 0:
                    if entry[4]:
                        sure = max(sure, entry[port])
                    else:
                        unsure = max(unsure, entry[port])
        stall_high = max(sure, unsure)
        stall_estimate = sure + (stall_high - sure) / 2
        elapsed = stall_estimate + cost[1]
        written = {register for register, _ in instruction.writes}
        still = [(entry[0], entry[1] - elapsed, entry[2] - elapsed, entry[3] - elapsed, entry[4])
                 for entry in waiting if entry[0] not in written]
        certain = not (instruction.condition and not instruction.writes_pc)
        for register, how in instruction.writes:
            delays = self.latency.get(how)
            if delays is not None:
                still.append((register,) + delays + (certain,))
        still = tuple(sorted(entry for entry in still if max(entry[1:4]) > 0))
        return (cost[0] + sure, cost[1] + stall_estimate, cost[2] + stall_high), still
