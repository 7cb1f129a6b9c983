@ The worked examples of the cycle model that the Cortex-M3 and M4 share.
@ A line "@= START STOP: MODEL ESTIMATE [LOW..HIGH], ... (RULES)" gives an
@ example's total on each core from label START to label STOP (not
@ counted; the same label twice is one pass of a loop), derived by hand in
@ the comments from the manual's table and the measured rules that it
@ names; cycle_model_test.py finds and checks them. The program starts
@ from its own vector table and exits through semihosting.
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
@ The manual's stated 4; each pipelined load 1..2 by L2 (the block of a
@ register-based access is not in the stream).
@= e14 e14_end: cortex-m3 4 4..6, cortex-m4 4 4..6 (L2)
e14:    ldr     r0, [r1, r5]            @ 2
@= e14_second e14_end: cortex-m3 2 2..4, cortex-m4 2 2..4 (L2)
e14_second:
        ldr     r1, [r2]                @ 1, pipelined
        ldr     r2, [r3, #4]            @ 1, pipelined
e14_end:
        mov     r1, r9
        mov     r2, r9
        nop
        nop
@ The manual's stated 3, and 4 by L2 in the high end.
@= e14a e14a_end: cortex-m3 3 3..4, cortex-m4 3 3..4 (L2)
e14a:   ldr     r0, [r1]                @ 2
        ldr     r1, [r2]                @ 1
e14a_end:
        mov     r1, r9
        movs    r2, #0
        nop
        nop
@ The manual states 3; measured (S5), the store takes the load's second
@ cycle: 2, band 2..3.
@= e14b e14b_end: cortex-m3 2 2..3, cortex-m4 2 2..3 (S5)
e14b:   ldr     r0, [r1, r2]            @ 2
        str     r0, [r3, #20]           @ 0 (0..1)
e14b_end:
        nop
        nop
@ The manual's stated 3, and 4 by S2 in the high end.
@= e14c e14c_end: cortex-m3 3 3..4, cortex-m4 3 3..4 (S2)
e14c:   ldr     r0, [r1, r2]            @ 2
        str     r1, [r3, r2]            @ 1
e14c_end:
        nop
        nop
@= e15a e15a_end: cortex-m3 5, cortex-m4 5 (L1)
e15a:   adds    r1, r1, #4              @ 1
        ldr     r0, [r1]                @ 2 + 1: address from the ALU just now
        adds    r0, r0, #1              @ 1
e15a_end:
        mov     r0, r9
        nop
        nop
@ 2 + 2 + 1, the last load 1..2 by L2: 5, band 5..6.
@= e15b e15b_end: cortex-m3 5 5..6, cortex-m4 5 5..6 (L2)
e15b:   ldr     r1, [r0]                @ 2
        ldr     r2, [r1]                @ 2: its address is the load's result
        ldr     r3, [r0, #4]            @ 1, pipelined
e15b_end:
        mov     r2, r9
        add     r3, r9, #64
        nop
        nop
@= e16 e16_end: cortex-m3 13, cortex-m4 13
e16:    ldrd    r0, r1, [r2]            @ 3
        stmia   r3!, {r4-r11}           @ 1 + 8
        adds    r0, r0, r1              @ 1
e16_end:
        ldr     r9, =buffer
        movs    r10, #100
        movs    r11, #7
        nop
        nop
@= e17 e17_end: cortex-m3 ? 9..22, cortex-m4 ? 5..15
e17:    mul     r0, r1, r2              @ M3 1      M4 1
        mla     r0, r3, r4, r0          @ M3 2      M4 1
        umlal   r5, r6, r7, r8          @ M3 4..7   M4 1
        udiv    r9, r10, r11            @ 2..12
e17_end:
        ldr     r0, =buffer
        movs    r1, #2
        b       e18
        .balign 4
@= e18 e18: cortex-m3 7 6..8, cortex-m4 7 6..8
@= e18 e18_end: cortex-m3 12 11..13, cortex-m4 12 11..13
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
@= e18u e18u: cortex-m3 8 6..8, cortex-m4 8 6..8
e18u:   ldr     r3, [r0], #4            @ 32 bits at a halfword: P one more
        adds    r2, r2, r3
        subs    r1, r1, #1
        bne     e18u
e18u_end:
        nop
        nop
@= e19 e19_end: cortex-m3 13 10..14, cortex-m4 13 10..14
e19:    bl      f19                     @ 1 + P
e19_end:
        movs    r0, #1
        nop
        nop
@= eit eit_end: cortex-m3 3 3..4, cortex-m4 3 3..4
eit:    cmp     r0, #1                  @ 1
        ite     ne                      @ 0: folds onto the 16-bit CMP
        movne   r1, #1                  @ 1 (skipped)
        moveq   r1, #2                  @ 1
eit_end:
        nop
@ The rules measured on silicon (measured_rules in cortex_m3.py), one
@ example or two each. Before each, r1 to r4 point into the buffer, and
@ two NOPs keep the set-up out of the rules. Where a
@ register-based load or store follows a load, the stream does not show
@ whether both go to one memory block (L2, S2): the estimate takes them in
@ one, and the band holds the other outcome, one cycle more.
        ldr     r9, =buffer
        mov     r1, r9
        add     r2, r9, #64
        add     r3, r9, #128
        add     r4, r9, #192
        nop
        nop
@ S1: a store whose base the ALU wrote just before: ADDS 1, STR 1 + 1 = 3.
@= s1 s1_end: cortex-m3 3, cortex-m4 3 (S1 S3)
s1:     adds    r1, r1, #4              @ 1
        str     r0, [r1]                @ 1 + 1 (S1)
s1_end: nop
        mov     r1, r9
        nop
        nop
@ L2: a literal (the code's memory) behind a load from the data: no
@ pipelining, LDR 2 + LDR literal 2 = 4; low end 3 (the data load might
@ have read the code's memory too), high end 5 (the literal load's +1 of
@ the manual).
@= l2 l2_end: cortex-m3 4 3..5, cortex-m4 4 3..5 (L2)
l2:     ldr     r0, [r1]                @ 2
        ldr     r5, =0x12345678         @ 2 (1..3)
l2_end: nop
        nop
        nop
@ L2: two literals, both in the code's memory: the second pipelines.
@ 2 + 1 = 3, each literal +0..+1: 3..5.
@= l2b l2b_end: cortex-m3 3 3..5, cortex-m4 3 3..5 (L2)
l2b:    ldr     r5, =0x12345678         @ 2 (2..3)
        ldr     r6, =0x9abcdef0         @ 1 (1..2)
l2b_end:
        nop
        nop
@ L2: two loads through registers: 2 + 1, and 2 in the high end (other
@ blocks): 3, band 3..4.
@= l2c l2c_end: cortex-m3 3 3..4, cortex-m4 3 3..4 (L2)
l2c:    ldr     r0, [r1]                @ 2
        ldr     r5, [r2]                @ 1 (1..2)
l2c_end:
        nop
        .balign 4
        nop
        nop
@ L3: a 32-bit load off a word boundary behind a load may not pipeline:
@ LDR 2, LDR.W 1..2 estimated 1.5: 3.5, band 3..4.
@= l3 l3_end: cortex-m3 3.5 3..4, cortex-m4 3.5 3..4 (L3)
l3:     ldr     r0, [r1]                @ 2, at a word boundary
        ldr.w   r5, [r2, #4]            @ 1.5 (1..2), at a halfword
l3_end: nop
        nop
        nop
@ L4: a NOP right after a load runs under it: LDR 2, NOP 0, ADDS 1 = 3;
@ a CMP is not absorbed: LDR 2, CMP 1, ADDS 1 = 4.
@= l4 l4_end: cortex-m3 3, cortex-m4 3 (L4)
l4:     ldr     r0, [r1]                @ 2
        nop                             @ 0
        adds    r5, r5, #1              @ 1
l4_end: nop
        nop
        nop
@= l4b l4b_end: cortex-m3 4, cortex-m4 4 (L4)
l4b:    ldr     r0, [r1]                @ 2
        cmp     r0, #0                  @ 1
        adds    r5, r5, #1              @ 1
l4b_end:
        nop
        .balign 4
        nop
@ L5 (M3), L6 (M4): a post-indexed load behind a load. M3: never
@ pipelined, 2 + 2 = 4. M4: pipelined, 2 + 1 (1..2) = 3.
@= l5 l5_end: cortex-m3 4, cortex-m4 3 3..4 (L5 L6)
l5:     ldr     r0, [r1]                @ 2
        ldr     r5, [r3], #4            @ M3 2; M4 1 (1..2), at a word boundary
l5_end: nop
        nop
        add     r3, r9, #128
        nop
        nop
@ L6: two post-indexed loads on one base register never chain: 2 + 2 = 4
@ on both; on two base registers the M4 chains them: 2 + 1 (1..2) = 3,
@ the M3 not (L5): 4.
@= l6 l6_end: cortex-m3 4, cortex-m4 4 (L5 L6)
l6:     ldr     r0, [r3], #4            @ 2
        ldr     r5, [r3], #4            @ 2: its base was just written back
l6_end: nop
        nop
        add     r3, r9, #128
        nop
        nop
@ A plain load behind a post-indexed one on its base: L6 on both, 2 + 2 = 4.
@= l6c l6c_end: cortex-m3 4, cortex-m4 4 (L6)
l6c:    ldr     r0, [r3], #4            @ 2
        ldr     r5, [r3]                @ 2: its base was just written back
l6c_end:
        nop
        add     r3, r9, #128
        nop
        nop
@= l6b l6b_end: cortex-m3 4, cortex-m4 3 3..4 (L5 L6)
l6b:    ldr     r0, [r3], #4            @ 2
        ldr     r5, [r4], #4            @ M3 2 (L5); M4 1 (1..2)
l6b_end:
        nop
        add     r3, r9, #128
        add     r4, r9, #192
        nop
        nop
@ S3, S4 (M3), S5: an indexed store behind a load. M3: 2 (S4): 2 + 2 = 4.
@ M4: as an immediate-offset one (S3), it takes the load's second cycle
@ (S5): 2 + 0 = 2, band 2..3 (the manual's 1; another block, S2).
@= s4 s4_end: cortex-m3 4, cortex-m4 2 2..3 (S3 S4 S5 S2)
s4:     ldr     r0, [r1]                @ 2
        str     r5, [r3], #4            @ M3 2; M4 0 (0..1)
s4_end: nop
        add     r3, r9, #128
        nop
        nop
@ S5: an immediate-offset store behind a load: 2 + 0 = 2, band 2..3; behind
@ a literal (the code's memory, S2): 2 + 1 = 3, band 2..4 (the literal's
@ +0..+1, and the store's 0 should the data be in the code's memory).
@= s5 s5_end: cortex-m3 2 2..3, cortex-m4 2 2..3 (S5 S2)
s5:     ldr     r0, [r1]                @ 2
        str     r5, [r1, #8]            @ 0 (0..1)
s5_end: nop
        nop
        nop
@= s5b s5b_end: cortex-m3 3 2..4, cortex-m4 3 2..4 (S5 S2)
s5b:    ldr     r0, =0x12345678         @ 2 (2..3)
        str     r0, [r1, #8]            @ 1 (0..1)
s5b_end:
        nop
        nop
@ S6: post-indexed stores on one base register: 1 + 1 + 1 = 3; on two
@ base registers: 1 + 1 = 2.
@= s6 s6_end: cortex-m3 3, cortex-m4 3 (S6)
s6:     str     r0, [r3], #4            @ 1
        str     r5, [r3], #4            @ 1 + 1
s6_end: nop
        add     r3, r9, #128
        nop
        nop
@= s6b s6b_end: cortex-m3 2, cortex-m4 2 (S6)
s6b:    str     r0, [r3], #4            @ 1
        str     r5, [r4], #4            @ 1
s6b_end:
        nop
        add     r3, r9, #128
        add     r4, r9, #192
        movs    r6, #4
        nop
        nop
@ S7: a register-offset store 2, absorbing a NOP right after it: 2 + 0 + 1
@ = 3; a MOVS is not absorbed: 2 + 1 + 1 = 4.
@= s7 s7_end: cortex-m3 3, cortex-m4 3 (S7)
s7:     str     r0, [r1, r6]            @ 2
        nop                             @ 0
        adds    r5, r5, #1              @ 1
s7_end: nop
        nop
        nop
@= s7b s7b_end: cortex-m3 4, cortex-m4 4 (S7)
s7b:    str     r0, [r1, r6]            @ 2
        movs    r5, #1                  @ 1
        adds    r5, r5, #1              @ 1
s7b_end:
        nop
        nop
        nop
@ S8: a store followed by a load takes 2: STR 2, LDR 2 = 4.
@= s8 s8_end: cortex-m3 4, cortex-m4 4 (S8)
s8:     str     r0, [r1]                @ 1 + 1
        ldr     r5, [r1, #4]            @ 2
s8_end: nop
        nop
        nop
@ S9: a store followed by LDM takes 2 (2 + 1 + 2 = 5); followed by STM
@ it does not (1 + 1 + 2 = 4).
@= s9 s9_end: cortex-m3 5, cortex-m4 5 (S9)
s9:     str     r0, [r1]                @ 1 + 1
        ldm     r2, {r5, r6}            @ 1 + 2
s9_end: nop
        nop
        nop
@= s9b s9b_end: cortex-m3 4, cortex-m4 4 (S9)
s9b:    str     r0, [r1]                @ 1
        stm     r2, {r5, r6}            @ 1 + 2
s9b_end:
        nop
        .balign 4
        nop
@ F1: three 32-bit instructions in a row off a word boundary: 1 each, the
@ third 1..2: 3, band 3..4.
@= f1 f1_end: cortex-m3 3 3..4, cortex-m4 3 3..4 (F1)
f1:     add.w   r5, r5, #1              @ 1, at a halfword
        add.w   r6, r6, #1              @ 1
        add.w   r7, r7, #1              @ 1 (1..2)
f1_end: nop
        movs    r0, #1
        nop
        nop
@ IT2: a load skipped in an IT block costs what it would have, 2, and the
@ next load pipelines behind it: CMP 1, ITE 0 (0..1, folded onto the
@ 16-bit CMP), LDRNE 2 (skipped), LDREQ 1 (1..2) = 4, band 4..6.
@= it2 it2_end: cortex-m3 4 4..6, cortex-m4 4 4..6 (IT2)
it2:    cmp     r0, #1                  @ 1
        ite     ne                      @ 0 (0..1)
        ldrne   r5, [r1]                @ 2 (skipped)
        ldreq   r6, [r2]                @ 1 (1..2)
it2_end:
        nop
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
