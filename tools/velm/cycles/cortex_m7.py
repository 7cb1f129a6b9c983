"""Cortex-M7 (ARMv7E-M), built from third-party measurements: Arm
publishes no instruction timings for this core, so the model follows what
others measured on STM32H7 parts (jnk0le's pipeline cycle tests, J2;
Quinapalus's cycle counts, M1; a measurer's dual-issue limits, M4) and
LLVM's scheduling model of the core (M2, M3, written by a third party).

Six stages, in order, issuing up to two instructions a cycle: of a pair the
instruction at the lower address is the older, the next the younger. Each
instruction is timed by the cycles it issues in: 0 when it pairs with the
one before it, else its issue cycles plus the wait for its operands. What
the stream cannot show goes in the band:
- branch prediction: the core's predictor is not published. The estimate
  runs a two-bit counter for each branch's direction and its last target
  for each indirect one, a misprediction costing 8 cycles (J2; 6 when the
  flags were set three cycles ahead, in the band), half of it where an
  indirect branch (a return) goes elsewhere than last time, since whether
  the core predicts returns is not published either; the low end takes
  every branch as predicted, the high end adds every branch that a one-bit
  predictor would miss as well;
- whether two loads pair (they must hit different banks of the data
  memory), whether a taken branch pairs with its target (alignment), and
  whether an STM is 8-byte aligned: each 0..1, estimated at half;
- the divide (not measured: the Cortex-M4's 2..12, estimated at 7).
Assumed, not in the band: every fetch and data access hits the caches or
the TCM (a run's figure is the difference of two run counts, so the cold
start cancels, and velm's code and data fit the smallest caches), aligned
data accesses, no stores to an address that the next loads read, and
integer code only: the cortex-m7 preset builds with software floating
point, and FPU instructions have no row (each would count 1 and be told as
unmodelled).
"""

from . import decode
from .core import Core
from .engine import SINGLE_LOADS, Timing, cycles

# Issue cycles of each class (a multiple transfer also ceil(N / 2) for its N
# registers, which the timing adds: J2). The pairing and the latencies below
# decide the rest.
TABLE = {
    "data": cycles(1), "data_register_shift": cycles(1), "saturating": cycles(1),
    "dsp": cycles(1),
    "data_pc_arithmetic": cycles(1), "data_pc_logical": cycles(1), "data_pc_shifted": cycles(1),
    "multiply": cycles(1), "multiply_flags": cycles(1), "accumulate": cycles(1),
    "multiply_long": cycles(1), "accumulate_long": cycles(1), "dsp_multiply": cycles(1),
    "dsp_multiply_long": cycles(1),
    "divide": cycles(2, 7, 12),
    "load": cycles(1), "load_register": cycles(1), "load_shifted": cycles(1),
    "store": cycles(1), "store_register": cycles(1), "store_shifted": cycles(1),
    "load_pc": cycles(1), "load_pc_register": cycles(1), "load_pc_shifted": cycles(1),
    "load_double": cycles(1), "store_double": cycles(1),        # single issue (M2)
    "load_multiple": cycles(0), "store_multiple": cycles(0), "load_multiple_pc": cycles(0),
    "branch": cycles(1), "compare_branch": cycles(1),      # taken or not (the predictor apart)
    "call": cycles(1), "branch_register": cycles(1), "call_register": cycles(1),
    "table_branch": cycles(2),
    "it": cycles(1), "nop": cycles(1),
    "exception": cycles(1), "status": cycles(1), "status_read": cycles(1, 1, 2),
    "status_write": cycles(1, 1, 2), "status_write_flags": cycles(1, 1, 2),
    "wait": cycles(1), "preload": cycles(1), "barrier": cycles(1), "barrier_isb": cycles(1),
}

# Cycles from a producer's issue until a consumer may issue, by how the
# consumer reads the register: (late ALU, early ALU: a shifted operand or a
# bit-field/extend/reverse source, address of a load or store, multiply
# operand, multiply accumulator). 0: in the same cycle, as the younger of a
# pair. Store data is read last and never waits (J2).
LATENCY = {
    # ADD, SUB, MOV (register or constant) run in the early ALU: the late ALU
    # has the result in the same cycle (J2).
    "early_alu": (0, 1, 1, 1, 0),
    # Other ALU results: next cycle, a cycle later for the early ALU (J2).
    "alu": (1, 2, 1, 1, 1),
    # Bit-field, extend, reverse and DSP results: as an address a cycle later (J2).
    "dsp": (1, 2, 2, 1, 1),
    # Word loads: next cycle for the late ALU; a cycle more for the early
    # ALU, an address or a multiply (J2, M3).
    "word": (1, 2, 2, 2, 2),
    # Byte and halfword loads: one cycle more still (J2, M2).
    "byte": (2, 3, 3, 3, 3),
    # Multiplies: result latency 2, 4 as an address (J2, M2, M3); a multiply-
    # accumulate reads its accumulator a stage later (J2, M2).
    "multiply": (2, 3, 4, 2, 1),
}
READS = ("late", "early", "address", "multiply", "accumulator")

EARLY_ALU_BASES = frozenset({"add", "sub", "mov", "movw"})
# Bit-field, extend, reverse and count operations: the early ALU, the older
# slot only, never two in a pair (J2, M4).
BIT_FIELD_BASES = frozenset({"sbfx", "ubfx", "bfi", "bfc", "rbit", "rev", "rev16", "revsh",
                             "uxtb", "uxth", "sxtb", "sxth", "clz", "uxtb16", "sxtb16"})
SHIFTS = ("lsl", "lsr", "asr", "ror", "rrx")


class Facts:
    """What pairing needs of one instruction."""
    __slots__ = ("group", "plain", "flags", "reads", "writes", "issue", "conditional")


def _facts(instruction, table):
    facts = Facts()
    kind, base = instruction.kind, instruction.base
    operands = decode.split_operands(instruction.text.split(None, 1)[1]) \
        if " " in instruction.text else []
    inline_shift = kind == "data" and len(operands) >= 3 and any(
        operands[-1].startswith(shift + " ") for shift in SHIFTS)
    big_constant = kind == "data" and base not in ("movw", "movt") and any(
        part.startswith("#") and _number(part[1:]) > 255 for part in operands)
    if kind in ("load_multiple", "store_multiple", "load_multiple_pc"):
        facts.group = "multiple"
    elif kind in ("load_double", "store_double", "divide", "table_branch", "barrier",
                  "barrier_isb", "status", "status_read", "status_write", "status_write_flags",
                  "exception", "wait", "coprocessor"):
        facts.group = "single"
    elif kind in SINGLE_LOADS or kind.startswith("load_pc"):
        facts.group = "load"
    elif kind in ("store", "store_register", "store_shifted"):
        facts.group = "store"
    elif kind.startswith(("multiply", "accumulate", "dsp_multiply")):
        facts.group = "multiply"
    elif kind in ("dsp", "saturating") or base in BIT_FIELD_BASES:
        facts.group = "bit_field"
    elif inline_shift or big_constant:
        facts.group = "shifted"
    elif instruction.writes_pc:
        facts.group = "branch"
    else:
        facts.group = "alu"
    facts.plain = kind == "data" and base in EARLY_ALU_BASES and not inline_shift
    mnemonic = instruction.text.split()[0]
    parsed = decode.split_mnemonic(mnemonic) or (base, "", "")
    facts.flags = parsed[1] == "s" or base in decode.COMPARES or (
        instruction.thumb and kind == "data" and base in ("add", "sub", "mov") and
        mnemonic.endswith("s"))
    facts.conditional = bool(instruction.condition) or base in ("adc", "sbc")
    # How each read register is read.
    reads = {}
    # The shifted register ('r0, lsl #2'), and a register shift amount.
    shifted = set(decode.registers_in(" ".join(operands[-2:]))) if inline_shift else set()
    early_all = facts.group == "bit_field"
    for register in instruction.reads:
        if register in instruction.address_registers:
            how = "address"
        elif facts.group == "multiply":
            how = "multiply"
        elif early_all or register in shifted:
            how = "early"
        else:
            how = "late"
        reads[register] = how
    for register in instruction.accumulator_reads:
        reads[register] = "accumulator"
    facts.reads = tuple(sorted((register, READS.index(how)) for register, how in reads.items()))
    writes = []
    for register, how in instruction.writes:
        if register == decode.PC:
            continue
        if how in ("word", "byte", "multiply"):
            latency = how
        elif how == "early":
            latency = "word"
        elif facts.group == "bit_field":
            latency = "dsp"
        elif facts.plain:
            latency = "early_alu"
        else:
            latency = "alu"
        writes.append((register, latency))
    facts.writes = tuple(writes)
    row = table.get(kind)
    facts.issue = row.estimate if row is not None else 1
    if facts.group == "multiple":
        facts.issue = max(1, -(-instruction.registers // 2))
    return facts


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        return 0


def _pairs(older, younger):
    """Whether `younger` may issue with `older` as the younger of a pair:
    False, True, or None where the stream cannot tell (0..1, half)."""
    groups = {older.group, younger.group}
    if "multiple" in groups or "single" in groups:
        return False                                  # J2, M2
    if younger.group == "bit_field":
        return False                                  # the older slot only (J2, M4)
    if older.group in ("bit_field", "shifted") and younger.group in ("bit_field", "shifted"):
        return False                                  # one shifter a cycle (J2, M4)
    if older.group == "multiply" and younger.group in ("multiply", "store") or \
            older.group == "store" and younger.group in ("multiply", "store"):
        return False                                  # J2
    if older.flags and younger.conditional and younger.group != "branch":
        return False                                  # the flags come from the late ALU
    if older.group == "load" and younger.group == "load":
        return None                                   # different banks only (J2)
    return True


class M7Timing(Timing):
    """The dual-issue timing: the context is the previous instruction's
    address, whether the next may pair with it, and the registers still
    being produced (with when each way of reading them may issue, in cycles
    from the next free cycle). A branch predictor's state runs beside the
    remembered transitions (it is not part of their key)."""

    def __init__(self, core, instructions):
        self.facts = {}
        self.counter = {}          # a branch's two-bit direction counter
        self.last = {}             # a branch's last (taken, target)
        super().__init__(core, instructions)
        self.penalty = core.misprediction
        remembered = self.step
        previous = None

        def step(address):
            nonlocal previous
            cost = remembered(address)
            if cost is not None:
                cost = self.predicted(previous, address, cost)
            previous = address
            return cost
        self.step = step

    def facts_of(self, instruction):
        found = self.facts.get(instruction.address)
        if found is None:
            found = self.facts[instruction.address] = _facts(instruction, self.table)
        return found

    def predicted(self, address, next_address, cost):
        """The cost with the branch predictor's misses: the estimate's
        two-bit counter, the high end's one-bit history as well."""
        instruction = self.instructions.get(address)
        if instruction is None or not instruction.writes_pc:
            return cost
        taken = next_address != address + instruction.size
        conditional = instruction.kind == "compare_branch" or bool(instruction.condition)
        direct = instruction.early_target and instruction.kind != "branch_register"
        counter = self.counter.get(address, 1)
        last = self.last.get(address)
        if conditional:
            estimate_miss = (counter >= 2) != taken
            high_miss = estimate_miss or last is None or last[0] != taken
            self.counter[address] = min(3, counter + 1) if taken else max(0, counter - 1)
        else:
            estimate_miss = high_miss = last is None
        if taken and not direct and last is not None and last[1] != next_address \
                and not estimate_miss:
            # Another target than last time: whether the core predicts
            # returns is not published, so the estimate takes half.
            estimate_miss = 0.5
            high_miss = True
        self.last[address] = (taken, next_address)
        low, estimate, high, unmodelled = cost
        return (low, estimate + self.penalty * estimate_miss,
                high + self.penalty * high_miss, unmodelled)

    def transition(self, context, address, next_address):
        instruction = self.instructions.get(address)
        if instruction is None or instruction.kind not in self.table:
            return (1, 1, 1, 1), None
        facts = self.facts_of(instruction)
        previous_address, may_pair, waiting = context or (None, False, ())
        previous = self.instructions.get(previous_address) \
            if previous_address is not None else None
        # The wait for operands, from the next free cycle; -1 would be the
        # previous instruction's cycle.
        ready = -1
        for register, how in facts.reads:
            for entry in waiting:
                if entry[0] == register:
                    ready = max(ready, entry[1 + how])
        low = estimate = high = 0.0
        paired = False
        if may_pair and ready <= -1 and previous is not None:
            older = self.facts_of(previous)
            pairs = _pairs(older, facts)
            taken_before = previous.writes_pc and \
                address != previous.address + previous.size
            if pairs and not taken_before:
                paired = True
            elif pairs is None or (pairs and taken_before):
                # The stream does not show the banks or the target's fetch.
                low, estimate, high = 0.0, 0.5, 1.0
                paired = True
        if not paired:
            stall = max(0, ready)
            row = self.table[instruction.kind]
            if facts.group == "multiple":
                low = estimate = high = stall + facts.issue
            else:
                low, estimate, high = stall + row.low, stall + row.estimate, stall + row.high
            if instruction.kind == "store_multiple" and instruction.registers % 2 == 0 \
                    and decode.SP not in instruction.address_registers:
                # An even STM off an 8-byte boundary takes a cycle more (J2);
                # the stack is 8-byte aligned at calls.
                estimate, high = estimate + 0.5, high + 1
        # The next free cycle moves by what this one took (its own cycle
        # when it paired: none).
        shift = 0 if paired else max(0, ready) + facts.issue
        start = -1 if paired else max(0, ready) + facts.issue - 1
        still = []
        written = {register for register, _ in facts.writes}
        for entry in waiting:
            if entry[0] in written:
                continue
            moved = tuple(value - shift for value in entry[1:])
            if max(moved) > -1:
                still.append((entry[0],) + moved)
        for register, latency in facts.writes:
            moved = tuple(start + value - shift for value in LATENCY[latency])
            if max(moved) > -1:
                still.append((register,) + moved)
        next_may_pair = not paired and facts.issue == 1 and facts.group not in (
            "multiple", "single")
        return (low, estimate, high, 0), (address, next_may_pair, tuple(sorted(still)))


CORE = Core(
    name="cortex-m7",
    processor="Cortex-M7, built from third-party measurements",
    assumptions="caches or TCM always hit, aligned accesses, branch prediction in the band",
    architectures=("ARMv6-M", "ARMv6S-M", "ARMv7-M", "ARMv7E-M"),
    table=TABLE,
    condition_failed=cycles(1),      # predicated-out instructions cost as executed (J2)
    timing=M7Timing,
    misprediction=8,                 # J2 (6 with the flags set early: inside the band)
)
