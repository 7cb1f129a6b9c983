"""ARM926EJ-S (its ARM9EJ-S integer core, ARM state): five stages, single
issue, in order, no branch predictor. Cycles from the ARM9EJ-S Technical
Reference Manual's instruction cycle times (rows it does not show from the
ARM9E-S manual of the same pipeline); every fetch and data access hits the
caches or TCM, TLBs always hit, the write buffer never fills."""

from .core import Core
from .engine import cycles

TABLE = {
    "data": cycles(1),
    "data_register_shift": cycles(2),          # the shift amount read in an extra cycle
    "data_pc_arithmetic": cycles(3),           # ADD/SUB/RSB/ADC/SBC writing the PC
    "data_pc_logical": cycles(3, 4),           # MOV/ORR/... writing the PC: 4 in the TRM's list
    "data_pc_shifted": cycles(4),
    "multiply": cycles(2), "accumulate": cycles(2),
    "multiply_long": cycles(3), "accumulate_long": cycles(3),
    "multiply_flags": cycles(4), "accumulate_flags": cycles(4),
    "multiply_long_flags": cycles(4, 5), "accumulate_long_flags": cycles(4, 5),
    "dsp_multiply": cycles(1),                 # SMULxy, SMLAxy, SMULWy, SMLAWy
    "dsp_multiply_long": cycles(2),            # SMLALxy
    "saturating": cycles(1),                   # QADD, QSUB, QDADD, QDSUB
    "load": cycles(1), "load_register": cycles(1), "load_shifted": cycles(2),
    "store": cycles(1), "store_register": cycles(1), "store_shifted": cycles(2),
    "load_pc": cycles(5), "load_pc_register": cycles(5), "load_pc_shifted": cycles(6),
    "load_double": cycles(2), "store_double": cycles(2),
    # LDM/STM: n cycles for n > 1 registers, 2 for one (the rows below add n).
    "load_multiple": cycles(0, per_register=1, at_least=2),
    "store_multiple": cycles(0, per_register=1, at_least=2),
    "load_multiple_pc": cycles(3, 4, per_register=1),
    "swap": cycles(2),
    "branch": cycles(3), "call": cycles(3), "branch_register": cycles(3),
    "call_register": cycles(3),
    "exception": cycles(3),                    # SWI to the vector; the handler is separate
    "status_read": cycles(2), "status_write_flags": cycles(1), "status_write": cycles(3),
    "preload": cycles(1), "nop": cycles(1),
    "coprocessor": cycles(1),                  # CP15 operations: their own cost not modelled
}

# When a result is ready for the next instructions, in cycles after its
# producer's last cycle, by the port that reads it: (execute, store data,
# multiply-accumulate addend). Loads' results pass the Memory and Write
# stages (bytes, halfwords and signed values also the byte-rotate logic);
# loads cannot forward to the third read port of store data and addends;
# multiplies finish in Memory.
LATENCY = {
    "word": (1, 1, 1),
    "byte": (2, 2, 2),
    "multiply": (1, 1, 0),
    "saturating": (1, 0, 0),
}

CORE = Core(
    name="arm926",
    processor="ARM926EJ-S",
    assumptions="every fetch and data access hits the caches, TLBs always hit",
    # ARM state and Thumb.
    architectures=("ARMv4", "ARMv4T", "ARMv5T", "ARMv5TE"),
    table=TABLE,
    condition_failed=cycles(1),
    latency=LATENCY,
)
