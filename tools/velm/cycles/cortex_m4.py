"""Cortex-M4 (ARMv7E-M) with its FPv4-SP floating-point unit: the
Cortex-M3's pipeline and load/store timing, a single-cycle multiplier
(MUL to UMLAL and the DSP instructions in one cycle, no early
termination), and the FPU as a coprocessor issuing from the same pipeline.
Cycles from the Cortex-M4 Technical Reference Manual; zero-wait-state
memory. Without the FPU the integer rows are the same."""

from .engine import cycles
from . import cortex_m3

NAME = "cortex-m4"
CORE = "Cortex-M4"
ASSUMPTIONS = cortex_m3.ASSUMPTIONS
# The architectures whose images the core executes.
ARCHITECTURES = cortex_m3.ARCHITECTURES + ("ARMv7E-M",)

TABLE = {
    **cortex_m3.TABLE,
    "accumulate": cycles(1), "multiply_long": cycles(1), "accumulate_long": cycles(1),
    "dsp": cycles(1), "dsp_multiply": cycles(1), "dsp_multiply_long": cycles(1),
    "fp": cycles(1),                   # VADD, VSUB, VMUL, VABS, VNEG, VCMP, VCVT, ...
    "fp_accumulate": cycles(3),        # VMLA ... VFNMS
    "fp_divide": cycles(14),           # VDIV, VSQRT
    "fp_load": cycles(2), "fp_load_double": cycles(3),
    "fp_store": cycles(2), "fp_store_double": cycles(3),
    # VLDM/VSTM/VPUSH/VPOP: 1 + one a single-precision register.
    "fp_load_multiple": cycles(1, per_register=1), "fp_store_multiple": cycles(1, per_register=1),
    "fp_move": cycles(1), "fp_move_pair": cycles(2),
}
CONDITION_FAILED = cortex_m3.CONDITION_FAILED
REFILL = cortex_m3.REFILL
REFILL_UNALIGNED_WIDE = cortex_m3.REFILL_UNALIGNED_WIDE
LOAD_STORE_PIPELINING = True
ADDRESS_INTERLOCK = cortex_m3.ADDRESS_INTERLOCK
LITERAL_EXTRA = cortex_m3.LITERAL_EXTRA
IT_FOLDS_AFTER_16_BIT = True
# Integer-only instructions after a VDIV or VSQRT may complete while it runs.
FP_DIVIDE_OVERLAPS = True
# The measured rules of the Cortex-M3 (see there) but L5 and S4: on the M4
# pre/post-indexed loads chain behind loads on other base registers (L6), and
# pre/post-indexed stores cost 1 and take a load's second cycle as an
# immediate-offset store does (S3, S5).
MEASURED_RULES = {name: text for name, text in cortex_m3.MEASURED_RULES.items()
                  if name not in ("L5", "S4")}
