@ The Cortex-M0's worked examples of the cycle model: a line "@= START
@ STOP: MODEL ESTIMATE [LOW..HIGH]" gives an example's total from label
@ START to label STOP (not counted); cycle_model_test.py finds them. The
@ program starts from its own vector table and exits through semihosting.
        .syntax unified
        .thumb
        .text
        .global _start
_start:
vectors:
        .word   0x20004000              @ the stack's top
        .word   reset                   @ the reset handler (Thumb)

        .thumb_func
reset:
        ldr     r1, =buffer
        nop
        nop
@= e10 e10_end: cortex-m0 7
e10:    ldr     r0, [r1]                @ 2
        ldr     r2, [r1, #4]            @ 2: no overlap
        adds    r0, r0, r2              @ 1
        str     r0, [r1, #8]            @ 2
e10_end:
        nop
        nop
@= e11 e11_end: cortex-m0 39
e11:    movs    r0, #10                 @ 1
1:      subs    r0, r0, #1              @ 1
        bne     1b                      @ 3 taken, 1 on exit
e11_end:
        nop
        nop
@= e12 e12_end: cortex-m0 14
e12:    bl      f12                     @ 4
e12_end:
        nop
        nop
@= e13 e13_end: cortex-m0 3 3..34
e13:    movs    r0, #3                  @ 1
        movs    r1, #5                  @ 1
        muls    r0, r1, r0              @ 1 (fast multiplier) or 32 (small)
e13_end:
        movs    r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        bkpt    0xab

f12:    push    {r4, lr}                @ 1 + 2
        movs    r4, #1                  @ 1
        pop     {r4, pc}                @ 4 + 2

        .ltorg
        .bss
        .balign 64
buffer: .space  256
