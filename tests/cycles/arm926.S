@ The ARM926EJ-S's worked examples of the cycle model, in ARM state: a line
@ "@= START STOP: MODEL ESTIMATE [LOW..HIGH]" gives an example's total from
@ label START to label STOP (not counted); cycle_model_test.py finds them.
@ Two NOPs before each example keep the set-up's loads out of its
@ interlocks. The program exits through semihosting.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        ldr     sp, =0x80000
        ldr     r9, =buffer

        mov     r1, r9
        mov     r3, #3
        mov     r5, #5
        nop
        nop
@= e1 e1_end: arm926 5
e1:     ldrb    r0, [r1, #1]            @ 1
        add     r2, r0, r3              @ 1 + 2 interlock
        add     r4, r0, r5              @ 1
e1_end: nop

        mov     r7, #7
        mov     r8, #8
        nop
        nop
@= e2 e2_end: arm926 4
e2:     ldrb    r0, [r1]                @ 1
        mul     r6, r7, r8              @ 2, hiding the byte load's latency
        add     r4, r0, r5              @ 1
e2_end: nop

        add     r2, r9, #64
        nop
        nop
@= e3a e3a_end: arm926 4
e3a:    ldr     r0, [r1]                @ 1
        str     r0, [r2]                @ 1 + 1: store data is not forwarded
        add     r4, r4, #1              @ 1
e3a_end:
        nop
        nop
@= e3b e3b_end: arm926 3
e3b:    ldr     r0, [r1]                @ 1
        mov     r5, r5                  @ 1
        str     r0, [r2]                @ 1
e3b_end:
        mov     r2, #1
        nop
        nop
@= e4 e4_end: arm926 5
e4:     ldr     r0, [r1, r2, lsl #2]    @ 2 + 1: shifted offset, used next
        add     r3, r0, #1              @ 1
        add     r4, r4, #1              @ 1
e4_end:
        mov     r1, #3
        mov     r2, #4
        mov     r3, #5
        nop
        nop
@= e5 e5_end: arm926 8
e5:     mul     r0, r1, r2              @ 2
        sub     r4, r0, r3              @ 1 + 1 interlock
        mla     r5, r1, r2, r5          @ 2
        mla     r5, r3, r4, r5          @ 2
e5_end:
        mov     r1, #1
        mov     r2, #1
        mov     r3, #4
        nop
        nop
@= e6 e6_end: arm926 22
e6:     add     r0, r0, r1, lsl r2      @ 2
        subs    r3, r3, #1              @ 1
        bne     e6                      @ 3 taken, 1 on exit
e6_end:
        mov     r0, r9
        add     r1, r9, #64
        nop
        nop
@= e7 e7_end: arm926 10
e7:     ldmia   r0!, {r4-r7}            @ 4
        add     r8, r8, r7              @ 1 + 1: the last register, used next
        stmia   r1!, {r4-r7}            @ 4
e7_end:
        mov     r2, r9
        mov     r0, #1
        nop
        nop
@= e8a e8a_end: arm926 5.5 4..7
e8a:    cmp     r0, #0                  @ 1
        movne   r1, #1                  @ 1
        moveq   r1, #2                  @ 1 (fails)
        ldmeq   r2, {r4-r7}             @ 1 (fails)
e8a_end:
        mov     r0, #0
        nop
        nop
@= e8b e8b_end: arm926 5.5 4..7
e8b:    cmp     r0, #0                  @ 1
        movne   r1, #1                  @ 1 (fails)
        moveq   r1, #2                  @ 1
        ldmeq   r2, {r4-r7}             @ 4
e8b_end:
        nop
        nop
@= e9 e9_end: arm926 7
e9:     bl      f9                      @ 3
e9_end:
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        svc     0x123456

f9:     add     r0, r0, #1              @ 1
        bx      lr                      @ 3

        .ltorg
        .bss
        .balign 64
buffer: .space  256
