"""Cortex-M0 (ARMv6-M): three stages, one AHB-Lite interface for fetches
and data, no overlap of loads and stores with each other or their
neighbours. Cycles from the Cortex-M0 Technical Reference Manual's
instruction timings; zero-wait-state memory."""

from .core import Core
from .engine import cycles

TABLE = {
    "data": cycles(1), "data_register_shift": cycles(1),
    "data_pc_arithmetic": cycles(3), "data_pc_logical": cycles(3), "data_pc_shifted": cycles(3),
    # MULS: 1 with the fast multiplier, 32 with the small one (fixed when the
    # core is built); estimated with the fast one.
    "multiply": cycles(1, 1, 32), "multiply_flags": cycles(1, 1, 32),
    "load": cycles(2), "load_register": cycles(2), "load_shifted": cycles(2),
    "store": cycles(2), "store_register": cycles(2), "store_shifted": cycles(2),
    "load_multiple": cycles(1, per_register=1), "store_multiple": cycles(1, per_register=1),
    "load_multiple_pc": cycles(4, per_register=1),
    "branch": cycles(3), "branch_not_taken": cycles(1),
    "call": cycles(4), "branch_register": cycles(3), "call_register": cycles(3),
    "exception": cycles(1),            # SVC, BKPT: the entry is not modelled
    "status": cycles(1), "status_read": cycles(4), "status_write": cycles(4),
    "status_write_flags": cycles(4),
    "nop": cycles(1), "wait": cycles(2), "barrier": cycles(4), "barrier_isb": cycles(4),
}

CORE = Core(
    name="cortex-m0",
    processor="Cortex-M0",
    assumptions="zero-wait-state memory, no bus contention",
    architectures=("ARMv6-M", "ARMv6S-M"),
    table=TABLE,
    condition_failed=cycles(1),
)
