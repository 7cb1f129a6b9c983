"""Cortex-M0+ (ARMv6-M): two stages (fetch and pre-decode; decode and
execute), one AHB-Lite interface for fetches and data, no overlap of loads
and stores. Cycles from the Cortex-M0+ Technical Reference Manual's
instruction timings (its rows past the loads from two cycle-counting
emulators that agree with each other); zero-wait-state memory.

Against the Cortex-M0, every change of the PC costs one refill cycle less
(taken B<cc> and B 2, BL 3, BX/BLX 2, MOV/ADD to the PC 2, POP with the PC
3 + N), and barriers, MRS and MSR 3. Left out: the optional single-cycle
I/O port, through which a load or store takes 1 cycle instead of 2; the
model times every access as one over AHB-Lite (velm's data are in RAM,
never behind that port)."""

from .core import Core
from .engine import cycles

TABLE = {
    "data": cycles(1), "data_register_shift": cycles(1),
    # MOV PC,Rm and ADD PC,PC,Rm: 2 (the M0 needs 3).
    "data_pc_arithmetic": cycles(2), "data_pc_logical": cycles(2), "data_pc_shifted": cycles(2),
    # MULS: 1 with the fast multiplier, 32 with the small one (fixed when the
    # core is built); estimated with the fast one.
    "multiply": cycles(1, 1, 32), "multiply_flags": cycles(1, 1, 32),
    "load": cycles(2), "load_register": cycles(2), "load_shifted": cycles(2),
    "store": cycles(2), "store_register": cycles(2), "store_shifted": cycles(2),
    "load_multiple": cycles(1, per_register=1), "store_multiple": cycles(1, per_register=1),
    "load_multiple_pc": cycles(3, per_register=1),
    "branch": cycles(2), "branch_not_taken": cycles(1),
    "call": cycles(3), "branch_register": cycles(2), "call_register": cycles(2),
    "exception": cycles(1),            # SVC, BKPT: the entry is not modelled
    "status": cycles(1), "status_read": cycles(3), "status_write": cycles(3),
    "status_write_flags": cycles(3),
    "nop": cycles(1), "wait": cycles(2), "barrier": cycles(3), "barrier_isb": cycles(3),
}

CORE = Core(
    name="cortex-m0plus",
    processor="Cortex-M0+",
    assumptions="zero-wait-state memory, no bus contention, no single-cycle I/O port accesses",
    architectures=("ARMv6-M", "ARMv6S-M"),
    table=TABLE,
    condition_failed=cycles(1),
)
