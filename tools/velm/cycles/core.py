"""What a core's cycle model is: one description (Core) that each core's
module builds as CORE, and that the registry (this package's __init__)
finds by itself. Every field has a default but the first five; a field
the description does not have (a misspelt name) fails when the module is
imported, as any unknown keyword does.
"""

import dataclasses

from . import engine


@dataclasses.dataclass(frozen=True)
class Core:
    """A core's model: its names, the images it times, its table and the
    data of its pipeline that the timing reads."""

    # The model's name, as a preset names it (VELM_CYCLE_MODEL) and
    # --cycle-model takes it: "cortex-m3".
    name: str
    # The core's name as the figures show it: "Cortex-M3".
    processor: str
    # What the figures assume, printed with them.
    assumptions: str
    # The architectures of the images that the core executes, as
    # velm.image.architecture names them ("ARMv7-M", "RV32"): a model is
    # refused on any other image.
    architectures: tuple
    # {class of instruction: engine.cycles(...)}: the cycles of each class
    # that the core's reader gives (decode.KINDS, riscv.KINDS), and
    # "branch_not_taken" for a conditional branch that falls through. An
    # instruction of a class without a row counts 1 and is told as
    # unmodelled.
    table: dict
    # The cost of an instruction that fails its condition (or is skipped
    # in an IT block).
    condition_failed: engine.Cycles = engine.cycles(1)
    # The module of this package that reads the core's instruction set: it
    # offers disassemble(program, objdump), the program's instructions by
    # address (a mapping whose get() gives None where there is none), and
    # raises DisassemblyFailed; and its classes of instruction as KINDS.
    decoder: str = "decode"
    # The class that times the stream of executed instructions: it takes
    # (core, instructions) and offers step(address), giving (low, estimate,
    # high, unmodelled) of the instruction before it (None for the first),
    # and `unmodelled`, the instructions without a row so far.
    timing: type = engine.Timing

    # The shared engine's rules (engine.Timing), each off by default.
    # ARM9E interlocks: {kind of result: (cycles until execute, store data,
    # a multiply-accumulate's addend may read it)}; None: no interlocks.
    latency: dict | None = None
    # Cortex-M3/M4 load/store pipelining and the measured rules below.
    load_store_pipelining: bool = False
    # The rules measured on silicon that the engine applies, {name: what}.
    measured_rules: dict = dataclasses.field(default_factory=dict)
    # P, the refill of a taken branch or PC write: {"early": (low, estimate,
    # high), "late": (...)}, for the rows whose refill names one.
    refill: dict | None = None
    # The cycles more of an early refill to a 32-bit instruction that is
    # not on a word boundary.
    refill_unaligned_wide: float = 0
    # The cycles more of a load or store whose address the previous
    # data-processing instruction wrote.
    address_interlock: float = 0
    # The cycles more of a PC-relative literal load.
    literal_extra: engine.Cycles = engine.cycles(0)
    # IT costs its low end after a 16-bit instruction (it folds onto it),
    # its high end otherwise.
    it_folds_after_16_bit: bool = False
    # Integer-only code after a VDIV or VSQRT may run while it does.
    fp_divide_overlaps: bool = False

    # An in-order core's rules (inorder.Timing).
    # {kind of result: (low, estimate, high)}: the cycles that the next
    # instruction needing it waits.
    wait: dict = dataclasses.field(default_factory=dict)
    # The branch predictors simulated, (BTB, BHT, return-address stack
    # entries) each, None for unbounded: the first gives the estimate.
    predictors: tuple = ()
    # The cycles of a mispredicted branch.
    misprediction: float = 0
