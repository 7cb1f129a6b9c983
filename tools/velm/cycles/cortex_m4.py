"""Cortex-M4 (ARMv7E-M) with its FPv4-SP floating-point unit: the
Cortex-M3's pipeline and load/store timing, a single-cycle multiplier
(MUL to UMLAL and the DSP instructions in one cycle, no early
termination), and the FPU as a coprocessor issuing from the same pipeline.
Cycles from the Cortex-M4 Technical Reference Manual; zero-wait-state
memory. Without the FPU the integer rows are the same."""

import dataclasses

from .engine import cycles
from . import cortex_m3

# The Cortex-M3's, and what the M4 adds: the single-cycle multiplier, the
# DSP instructions and the FPU.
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

# The Cortex-M3's pipeline (its refill, address interlock, literal loads,
# IT folding and assumptions), with the M4's own below.
CORE = dataclasses.replace(
    cortex_m3.CORE,
    name="cortex-m4",
    processor="Cortex-M4",
    architectures=cortex_m3.CORE.architectures + ("ARMv7E-M",),
    table=TABLE,
    # Integer-only instructions after a VDIV or VSQRT may complete while it runs.
    fp_divide_overlaps=True,
    # The measured rules of the Cortex-M3 (see there) but L5 and S4: on the M4
    # pre/post-indexed loads chain behind loads on other base registers (L6),
    # and pre/post-indexed stores cost 1 and take a load's second cycle as an
    # immediate-offset store does (S3, S5).
    measured_rules={name: text for name, text in cortex_m3.MEASURED_RULES.items()
                    if name not in ("L5", "S4")},
)
