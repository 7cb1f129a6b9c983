"""SiFive E31 (the FE310's core on the HiFive1), RV32IMAC: five stages,
single issue, in order, fully bypassed, with a branch predictor. Cycles
from the pipeline section of SiFive's FE310-G000 manual (the same text is
in the E31 Core Complex manual); the tables' sizes of its predictor from
both manuals, which differ.

Every instruction issues in a cycle. Results that come later make the
instruction needing them wait (interlocks on read after write and write
after write only, so independent instructions hide the wait): a word load's
result 2 cycles after it issues, a byte or halfword load's 3, a CSR read's
3, a multiply's 5 (8 bits a cycle), a division's 2 to 33 by its operands
(a bit a cycle), which the stream does not show. The multiplier and divider
do one operation at a time: the next waits for the previous one's result.
A branch or jump that the predictor gets right costs nothing more; a
misprediction costs 3 cycles.

Assumed: every fetch hits the instruction cache (or the ITIM) and every
data access the data scratchpad (DTIM). On a HiFive1 the code runs in place
from the QSPI flash through the cache: refills, and the alignment effects
measured on the board, come on top; so do loads from data left in flash.
"""

from .core import Core
from .engine import cycles
from . import inorder

TABLE = {
    "alu": cycles(1), "load_word": cycles(1), "load_subword": cycles(1), "store": cycles(1),
    "multiply": cycles(1), "divide": cycles(1), "csr": cycles(1),
    "branch": cycles(1), "jump": cycles(1), "call": cycles(1), "jump_register": cycles(1),
    "call_register": cycles(1), "return": cycles(1),
    # No timing published: fences, atomics, traps and WFI count as unmodelled.
}
# The cycles that an instruction needing a result waits when it comes right
# after the result's producer (its result latency less the cycle it issues
# in), as (low, estimate, high); a cycle less for each instruction between.
# ALU results are bypassed: no wait.
WAIT = {
    "word": (1, 1, 1),
    "subword": (2, 2, 2),
    "csr": (2, 2, 2),
    "multiply": (4, 4, 4),
    "divide": (1, 16.5, 32),
}

CORE = Core(
    name="e31",
    processor="SiFive E31",
    assumptions=("every fetch hits the instruction cache, every data access the DTIM; "
                 "no refill from the QSPI flash"),
    architectures=("RV32",),
    table=TABLE,
    decoder="riscv",
    timing=inorder.Timing,
    wait=WAIT,
    # (BTB, BHT, return-address stack) entries: the FE310-G000 manual's (the
    # estimate), the later E31 Core Complex manual's, and one without limits.
    predictors=((40, 128, 2), (28, 512, 6), (None, None, None)),
    misprediction=3,
)
