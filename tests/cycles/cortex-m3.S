@ The worked examples of the cycle model that the Cortex-M3 and M4 share,
@ each between its label eN and eN_end; cycle_model_test.py knows their
@ totals on each. The program starts from its own vector table and exits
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
        ldr     r9, =buffer
        mov     r1, r9
        mov     r2, r9
        mov     r3, r9
        movs    r5, #0
        nop
        nop
e14:    ldr     r0, [r1, r5]            @ 2
e14_second:
        ldr     r1, [r2]                @ 1, pipelined
        ldr     r2, [r3, #4]            @ 1, pipelined
e14_end:
        mov     r1, r9
        mov     r2, r9
        nop
        nop
e14a:   ldr     r0, [r1]                @ 2
        ldr     r1, [r2]                @ 1
e14a_end:
        mov     r1, r9
        movs    r2, #0
        nop
        nop
e14b:   ldr     r0, [r1, r2]            @ 2
        str     r0, [r3, #20]           @ 1
e14b_end:
        nop
        nop
e14c:   ldr     r0, [r1, r2]            @ 2
        str     r1, [r3, r2]            @ 1
e14c_end:
        nop
        nop
e15a:   adds    r1, r1, #4              @ 1
        ldr     r0, [r1]                @ 2 + 1: address from the ALU just now
        adds    r0, r0, #1              @ 1
e15a_end:
        mov     r0, r9
        nop
        nop
e15b:   ldr     r1, [r0]                @ 2
        ldr     r2, [r1]                @ 2: its address is the load's result
        ldr     r3, [r0, #4]            @ 1, pipelined
e15b_end:
        mov     r2, r9
        add     r3, r9, #64
        nop
        nop
e16:    ldrd    r0, r1, [r2]            @ 3
        stmia   r3!, {r4-r11}           @ 1 + 8
        adds    r0, r0, r1              @ 1
e16_end:
        ldr     r9, =buffer
        movs    r10, #100
        movs    r11, #7
        nop
        nop
e17:    mul     r0, r1, r2              @ M3 1      M4 1
        mla     r0, r3, r4, r0          @ M3 2      M4 1
        umlal   r5, r6, r7, r8          @ M3 4..7   M4 1
        udiv    r9, r10, r11            @ 2..12
e17_end:
        ldr     r0, =buffer
        movs    r1, #2
        b       e18
        .balign 4
e18:    ldr     r3, [r0], #4            @ 2 (32 bits, word-aligned)
        adds    r2, r2, r3              @ 1
        subs    r1, r1, #1              @ 1
        bne     e18                     @ 1 + P taken, 1 on exit
e18_end:
        ldr     r0, =buffer
        movs    r1, #2
        b       e18u
        .balign 4
        nop
e18u:   ldr     r3, [r0], #4            @ 32 bits at a halfword: P one more
        adds    r2, r2, r3
        subs    r1, r1, #1
        bne     e18u
e18u_end:
        nop
        nop
e19:    bl      f19                     @ 1 + P
e19_end:
        movs    r0, #1
        nop
        nop
eit:    cmp     r0, #1                  @ 1
        ite     ne                      @ 0: folds onto the 16-bit CMP
        movne   r1, #1                  @ 1 (skipped)
        moveq   r1, #2                  @ 1
eit_end:
        movs    r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        bkpt    0xab

f19:    push    {r4, lr}                @ 1 + 2
        movs    r4, #0                  @ 1
        pop     {r4, pc}                @ 1 + 2 + P

        .ltorg
        .bss
        .balign 64
buffer: .space  256
