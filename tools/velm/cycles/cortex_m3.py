"""Cortex-M3 (ARMv7-M): three stages; Decode forms load and store
addresses from forwarded registers and knows immediate and LR branch
targets early; loads and stores pipeline their address and data phases.
Cycles from the Cortex-M3 Technical Reference Manual's instruction timings
and its load/store timing rules; zero-wait-state memory.

P, the pipeline refill of a taken branch or PC write, is 1 to 3 cycles.

On top of the manual, the rules that cycle measurements on silicon
(STM32F103 for the M3, STM32F407 for the M4, DWT.CYCCNT) found and the
manual leaves out: MEASURED_RULES below, each with its source; the engine
applies them by these names, and docs/cycle-models.md gives each a worked
example in tests/cycles/."""

from .core import Core
from .engine import cycles

TABLE = {
    "data": cycles(1), "data_register_shift": cycles(1), "saturating": cycles(1),
    "data_pc_arithmetic": cycles(1, refill="late"), "data_pc_logical": cycles(1, refill="late"),
    "data_pc_shifted": cycles(1, refill="late"),
    "multiply": cycles(1), "multiply_flags": cycles(1),
    "accumulate": cycles(2),
    # Early termination on the operands' size, which the stream does not show.
    "multiply_long": cycles(3, 4, 5), "accumulate_long": cycles(4, 5.5, 7),
    "divide": cycles(2, 7, 12),
    # Single loads 2 and immediate-offset stores 1; the pipelining rules
    # below take 1 off a load or register-offset store after a load.
    "load": cycles(2), "load_register": cycles(2), "load_shifted": cycles(2),
    "store": cycles(1), "store_register": cycles(2), "store_shifted": cycles(2),
    "load_pc": cycles(2, refill="late"), "load_pc_register": cycles(2, refill="late"),
    "load_pc_shifted": cycles(2, refill="late"),
    "load_double": cycles(3), "store_double": cycles(3),
    "load_multiple": cycles(1, per_register=1), "store_multiple": cycles(1, per_register=1),
    "load_multiple_pc": cycles(1, per_register=1, refill="late"),
    "branch": cycles(1, refill="early"), "branch_not_taken": cycles(1),
    "compare_branch": cycles(1, refill="early"),
    "call": cycles(1, refill="early"),
    "branch_register": cycles(1, refill="late"), "call_register": cycles(1, refill="late"),
    # TBB/TBH: 2 + P by the table, "at least 6" (2 + 1 + 3) in the prose.
    "table_branch": cycles(3, 6, 6),
    "it": cycles(0, 1, 1),
    "exception": cycles(1),            # SVC, BKPT: the entry is not modelled
    "status": cycles(1, 1, 2), "status_read": cycles(1, 1, 2), "status_write": cycles(1, 1, 2),
    "status_write_flags": cycles(1, 1, 2),
    "nop": cycles(1), "wait": cycles(1), "preload": cycles(1),
    "barrier": cycles(1), "barrier_isb": cycles(1, refill="late"),
}

# The measured rules, by name. J1: jnk0le, "pipeline cycle test" (repository
# jnk0le/random, README and doc/cortex_m3m4.md); C1, C2: compendium.i-0.nl's
# instruction-alignment and IT-block measurements on a Cortex-M4 part.
MEASURED_RULES = {
    # Loads (J1)
    "L1": "a load's base and offset registers are needed a cycle before an ALU operand: "
          "+1 when the instruction just before wrote one (the manual's address interlock)",
    "L2": "loads pipeline only within one memory block: the band holds the other outcome "
          "where an address goes through a register",
    "L3": "a 32-bit load encoding off a word boundary may not pipeline: band +0..+1, "
          "estimate +0.5",
    "L4": "a load that took its two cycles absorbs a NOP right after it",
    "L5": "a pre/post-indexed load never pipelines behind a load (Cortex-M3)",
    "L6": "a load does not pipeline behind a load that wrote back the base it uses",
    # Stores (J1)
    "S1": "a store's base and offset registers as L1",
    "S2": "a store pipelines behind a load only within one memory block (as L2)",
    "S3": "an immediate-offset store costs 1 (the manual's prose)",
    "S4": "a pre/post-indexed store behind a load costs 2 (Cortex-M3)",
    "S5": "an immediate-offset store behind a load that took its two cycles costs nothing "
          "(band 0..1: the manual's stated totals give 1)",
    "S6": "pre/post-indexed stores on one base register do not chain: +1",
    "S7": "a register-offset store costs 2 and absorbs a NOP right after it",
    "S8": "a store followed by a load costs a cycle more, at most 2",
    "S9": "as S8 for a store followed by LDM; not for one followed by STM",
    # Fetch and IT (C1, C2)
    "F1": "the third 32-bit instruction off a word boundary in a row may wait for its "
          "fetch: band +0..+1 (measured from flash)",
    "IT2": "an instruction skipped in an IT block costs what it would have executed",
}

CORE = Core(
    name="cortex-m3",
    processor="Cortex-M3",
    assumptions=("zero-wait-state memory, no bus contention, the data in one RAM block "
                 "and the literal pools in the code's"),
    architectures=("ARMv6-M", "ARMv6S-M", "ARMv7-M"),
    table=TABLE,
    condition_failed=cycles(1),             # an instruction skipped in an IT block
    load_store_pipelining=True,
    measured_rules=MEASURED_RULES,
    # P: (low, estimate, high). Early targets: a taken branch adds two
    # cycles; late ones (register targets, loads to the PC) the full refill.
    refill={"early": (1, 2, 3), "late": (1, 3, 3)},
    # A 32-bit branch target that is not word-aligned takes a cycle more to fetch.
    refill_unaligned_wide=1,
    # A load or store whose address the previous data-processing instruction wrote.
    address_interlock=1,
    # A PC-relative literal load may compete with the instruction fetch.
    literal_extra=cycles(0, 0, 1),
    # IT folds onto a preceding 16-bit instruction.
    it_folds_after_16_bit=True,
)
