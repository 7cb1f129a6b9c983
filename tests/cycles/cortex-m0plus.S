@ The Cortex-M0+'s worked examples of the cycle model: a line "@= START
@ STOP: MODEL ESTIMATE [LOW..HIGH]" gives an example's total from label
@ START to label STOP (not counted), derived in the comments from the
@ core's table: loads and stores 2 (no overlap, no I/O port),
@ and every change of the PC one cycle cheaper than on the Cortex-M0
@ (taken branch 2, BL 3, BX 2, POP with the PC 3 + N, MOV to the PC 2).
@ The program starts from its own vector table and exits through
@ semihosting.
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
@ Loads and stores 2 each, no overlap: 2 + 2 + 1 + 2 = 7.
@= p10 p10_end: cortex-m0plus 7
p10:    ldr     r0, [r1]                @ 2
        ldr     r2, [r1, #4]            @ 2
        adds    r0, r0, r2              @ 1
        str     r0, [r1, #8]            @ 2
p10_end:
        nop
        nop
@ Count-down loop, 10 passes: 1 + 9 x (1 + 2) + (1 + 1) = 30 (the M0: 39).
@= p11 p11_end: cortex-m0plus 30
p11:    movs    r0, #10                 @ 1
1:      subs    r0, r0, #1              @ 1
        bne     1b                      @ 2 taken, 1 on exit
p11_end:
        nop
        nop
@ Call with a stack frame: BL 3, PUSH 1 + 2, MOVS 1, POP with the PC
@ 3 + 2: 12 (the M0: 14).
@= p12 p12_end: cortex-m0plus 12
p12:    bl      f12                     @ 3
p12_end:
        nop
        nop
@ MULS: 1 (fast multiplier) or 32 (small): 3, band 3..34.
@= p13 p13_end: cortex-m0plus 3 3..34
p13:    movs    r0, #3                  @ 1
        movs    r1, #5                  @ 1
        muls    r0, r1, r0              @ 1 or 32
p13_end:
        nop
        nop
@ Return through BX and a jump through MOV PC: BL 3, BX LR 2, ADR 1,
@ ADDS 1, MOV PC 2, B 2 (over a NOP): 11.
@= p14 p14_end: cortex-m0plus 11
p14:    bl      f14                     @ 3
        adr     r3, 2f                  @ 1
        adds    r3, r3, #1              @ 1 (Thumb bit)
        mov     pc, r3                  @ 2
        .balign 4
2:      b       3f                      @ 2
        nop                             @ (jumped over)
3:
p14_end:
        nop
        nop
@ Barrier and status read: DMB 3, MRS 3: 6 (the M0: 8).
@= p15 p15_end: cortex-m0plus 6
p15:    dmb                             @ 3
        mrs     r0, apsr                @ 3
p15_end:
        movs    r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        bkpt    0xab

f12:    push    {r4, lr}                @ 1 + 2
        movs    r4, #1                  @ 1
        pop     {r4, pc}                @ 3 + 2
f14:    bx      lr                      @ 2

        .ltorg
        .bss
        .balign 64
buffer: .space  256
