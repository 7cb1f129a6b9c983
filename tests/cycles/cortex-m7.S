@ The Cortex-M7's worked examples of its cycle model, which is built from
@ third-party measurements (see tools/velm/cycles/cortex_m7.py): a line
@ "@= START STOP: MODEL ESTIMATE [LOW..HIGH]" gives an example's total from
@ label START to label STOP (not counted), derived in the comments from the
@ measured rules: up to two instructions issue a cycle, an instruction
@ that pairs with the one before it costing 0. An ISB before each example
@ issues alone, so that the example's first instruction cannot pair with
@ the set-up. The program starts from its own vector table and exits
@ through semihosting.
        .syntax unified
        .thumb
        .text
        .global _start
_start:
vectors:
        .word   0x20010000              @ the stack's top
        .word   reset                   @ the reset handler (Thumb)

        .thumb_func
reset:
        ldr     r1, =buffer
        str     r1, [r1]                @ the buffer's first word: its address
        isb
@ Independent ALU instructions issue two a cycle: 1 + 0 + 1 + 0 = 2.
@= m1 m1_end: cortex-m7 2
m1:     adds    r0, r0, #1              @ 1 (older)
        adds    r2, r2, #1              @ 0 (younger)
        adds    r3, r3, #1              @ 1
        adds    r4, r4, #1              @ 0
m1_end: isb
@ An EOR's result reaches the next instruction a cycle later; an ADD's (run
@ in the early ALU) reaches the late ALU in its own cycle: 1 + 1 + 0 + 1 = 3.
@= m2 m2_end: cortex-m7 3
m2:     eors    r0, r2                  @ 1
        adds    r0, #1                  @ 1: the EOR's result, next cycle
        adds    r0, #1                  @ 0: pairs although it reads the ADD's
        adds    r0, #1                  @ 1: not beside a younger
m2_end: isb
@ One shifted operand a cycle: 1 + 1 + 0 + 1 = 3.
@= m3 m3_end: cortex-m7 3
m3:     add.w   r5, r2, r3, lsl #2      @ 1
        add.w   r6, r2, r3, lsl #2      @ 1: not beside another shifted operand
        adds    r4, #1                  @ 0: pairs with it
        adds    r7, #1                  @ 1: not beside a younger
m3_end: isb
@ Load use: a word's result next cycle, a byte's a cycle later; a load pairs
@ behind an ALU instruction: 1 + 1 + 0 + (1 + 1) = 4.
@= m4 m4_end: cortex-m7 4
m4:     ldr     r0, [r1]                @ 1
        adds    r2, r0, #1              @ 1 (no wait)
        ldrb    r3, [r1, #1]            @ 0: pairs with the ADDS
        adds    r4, r3, #1              @ 1 + 1: a byte's result a cycle later
m4_end: isb
@ A loaded word read by the early ALU (a shifted operand) waits a cycle:
@ 1 + (1 + 1) = 3.
@= m5 m5_end: cortex-m7 3
m5:     ldr     r0, [r1]                @ 1
        add.w   r2, r3, r0, lsl #2      @ 1 + 1
m5_end: isb
@ ... and so does one used as an address: 1 + (1 + 1) = 3.
@= m5b m5b_end: cortex-m7 3
m5b:    ldr     r0, [r1]                @ 1
        ldr     r2, [r0]                @ 1 + 1
m5b_end:
        isb
@ A multiply's result latency is 2: 1 + (1 + 1) = 3.
@= m6 m6_end: cortex-m7 3
m6:     mul     r0, r2, r3              @ 1
        adds    r4, r0, #1              @ 1 + 1
m6_end: isb
@ A multiply-accumulate reads its accumulator a stage later, so a chain on
@ it runs one a cycle; two multiplies never pair: 1 + 1 = 2.
@= m6b m6b_end: cortex-m7 2
m6b:    mla     r0, r2, r3, r0          @ 1
        mla     r0, r4, r5, r0          @ 1
m6b_end:
        isb
@ Two loads pair only from different banks, which the stream does not
@ show: 1 + 0..1 = 1.5, band 1..2.
@= m7 m7_end: cortex-m7 1.5 1..2
m7:     ldr     r0, [r1]                @ 1
        ldr     r2, [r1, #4]            @ 0..1
m7_end: isb
@ A store pairs with a load, never with a store: 1 + 0 + 1 + 1 = 3 (the
@ third cannot pair with a younger instruction, the fourth not with a
@ store).
@= m7b m7b_end: cortex-m7 3
m7b:    ldr     r0, [r1]                @ 1
        str     r2, [r1, #8]            @ 0
        str     r3, [r1, #12]           @ 1
        str     r4, [r1, #16]           @ 1
m7b_end:
        isb
@ LDM of 3 registers: ceil(3 / 2) = 2, and nothing pairs with it; the ADDS
@ after it pair: 2 + 1 + 0 = 3.
@= m8 m8_end: cortex-m7 3
m8:     ldm     r1, {r2, r3, r4}        @ 2
        adds    r5, #1                  @ 1
        adds    r6, #1                  @ 0
m8_end: isb
@ STM of an even count off the stack: a cycle more if the address is not
@ 8-byte aligned, which the stream does not show: 1 + 0..1 = 1.5, band 1..2.
@= m8b m8b_end: cortex-m7 1.5 1..2
m8b:    stm     r1, {r2, r3}            @ 1 + 0..1
m8b_end:
        isb
@ A bit-field or extend instruction issues only in the older slot: 1 + 1 +
@ 0 + 1 = 3.
@= m9 m9_end: cortex-m7 3
m9:     adds    r0, #1                  @ 1
        uxtb    r2, r3                  @ 1: not as the younger
        adds    r4, #1                  @ 0: pairs behind it
        adds    r5, #1                  @ 1: not beside a younger
m9_end: isb
@ A loop of 3 passes, with the predictor cold. MOVS 1; pass 1: SUBS 0
@ (pairs: the MOVS's result reaches the late ALU at once), BNE 1, taken
@ while the two-bit counter says not taken: + 8; pass 2: SUBS 0..1 (0.5)
@ beside the predicted taken branch, BNE 1, predicted; pass 3: SUBS 0..1
@ (0.5), BNE 1, not taken while predicted taken: + 8. Estimate 1 + 0 + 9 +
@ 0.5 + 1 + 0.5 + 9 = 21; low end every branch predicted: 4; high end both
@ misses, and a one-bit history misses no more, with the SUBS unpaired: 22.
@= m10 m10_end: cortex-m7 21 4..22
m10:    movs    r0, #3                  @ 1
1:      subs    r0, #1                  @ 0, then 0..1
        bne     1b                      @ 1 (+ 8 on the first and last pass)
m10_end:
        isb
@ A division: not measured on this core; the Cortex-M4's 2..12,
@ estimated 7.
@= m11 m11_end: cortex-m7 7 2..12
m11:    udiv    r0, r2, r3              @ 2..12
m11_end:
        isb
        movs    r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        bkpt    0xab

        .ltorg
        .bss
        .balign 64
buffer: .space  256
