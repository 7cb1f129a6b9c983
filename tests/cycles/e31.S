# The worked examples of the SiFive E31 cycle model: a line "@= START STOP:
# e31 ESTIMATE [LOW..HIGH]" (inside a C comment, as '@' is no comment here)
# gives an example's total from label START to label STOP (not counted);
# cycle_model_test.py finds them. Each instruction's comment gives its
# cycles by the model's rules: every instruction issues in
# 1; one needing a word load's result right after it waits 1, a byte's or
# halfword's 2 (1 with an instruction between), a CSR read's 2, a
# multiply's 4, a division's 1 to 32; the multiplier takes one operation at
# a time; a mispredicted branch or jump adds 3. Linked at the sifive_e
# board's flash (0x20400000) and RAM (0x80000000); it exits through
# semihosting.
        .option arch, +zicsr
        .option norelax
        .text
        .global _start
_start:
        lui     sp, 0x80004
        la      s0, buffer
        li      a2, 7
        li      a3, 3
        nop
        nop
/* Load use: a word's result waits 1, not with an instruction between.
@= e1 e1_end: e31 7
*/
e1:     lw      a0, 0(s0)               # 1
        addi    a0, a0, 1               # 1 + 1
        lw      a1, 4(s0)               # 1
        addi    a4, a4, 1               # 1
        add     a1, a1, a0              # 1
        sw      a1, 8(s0)               # 1
e1_end:
        nop
/* Sub-word loads: 2 right after, 1 with one between; a load's result as a
   store's data, and written again (write after write).
@= e2 e2_end: e31 15
*/
e2:     lbu     a0, 1(s0)               # 1
        add     a1, a1, a0              # 1 + 2
        lh      a0, 2(s0)               # 1
        addi    a4, a4, 1               # 1
        c.add   a1, a0                  # 1 + 1
        lb      a0, 3(s0)               # 1
        sw      a0, 12(s0)              # 1 + 2
        lw      a5, 16(s0)              # 1
        c.li    a5, 1                   # 1 + 1
e2_end:
        nop
/* Multiply: the result 4 cycles late; the next multiply waits for the first
   even when it does not use its result; four instructions between hide it.
@= e3 e3_end: e31 17
*/
e3:     mul     a0, a2, a3              # 1
        mul     a1, a2, a2              # 1 + 4
        addi    a4, a4, 1               # 1
        addi    a4, a4, 1               # 1
        addi    a4, a4, 1               # 1
        addi    a4, a4, 1               # 1
        add     a0, a0, a1              # 1
        mulhu   a1, a0, a3              # 1
        c.mv    a5, a1                  # 1 + 4
e3_end:
        nop
/* Division: 1 + 1..32 by the operands, which the stream does not show.
@= e4 e4_end: e31 18.5 3..34
*/
e4:     div     a0, a2, a3              # 1
        addi    a0, a0, 1               # 1 + 1..32, estimated 16.5
e4_end:
        nop
/* A CSR read's result waits 2.
@= e5 e5_end: e31 4
*/
e5:     csrr    a0, mcycle              # 1
        addi    a0, a0, 1               # 1 + 2
e5_end:
        nop
/* A count-down loop of 10 passes: the first taken branch is not yet in the
   target buffer (3 more); once there its counter predicts taken (2 cycles a
   pass); the last pass falls through against the prediction (3 more).
@= e6 e6_end: e31 26
*/
        li      t1, 10
e6:     addi    t1, t1, -1              # 1
        bnez    t1, e6                  # 1 (+ 3 on the first and last pass)
e6_end:
        nop
/* Calls three deep, once to teach the predictor the calls' targets, then
   counted: the new call site's jump is mispredicted (3 more); the FE310's
   return-address stack of 2 loses the outermost return (3 more), a deeper
   one keeps it: band 13..16, estimated by the FE310's predictor.
@= e7 e7_end: e31 16 13..16
*/
        call    f1
e7:     jal     ra, f1                  # 1 + 3
e7_end:
        nop
/* Jumps that the target buffer does not know yet: an indirect one through a
   register, then a direct one.
@= e8 e8_end: e31 9
*/
        la      a5, e8_target
        nop
e8:     c.jr    a5                      # 1 + 3
e8_target:
        c.j     e8_next                 # 1 + 3
e8_next:
        nop
e8_end:
        nop
        li      a0, 0x18                # SYS_EXIT
        li      a1, 0x20026             # ADP_Stopped_ApplicationExit
        .balign 16
        .option push
        .option norvc
        slli    zero, zero, 0x1f        # the semihosting call
        ebreak
        srai    zero, zero, 7
        .option pop

f1:     mv      s1, ra                  # 1
        jal     ra, f2                  # 1
        mv      ra, s1                  # 1
        ret                             # 1, + 3 with a stack of 2
f2:     mv      s2, ra                  # 1
        jal     ra, f3                  # 1
        mv      ra, s2                  # 1
        ret                             # 1
f3:     ret                             # 1

        .bss
        .balign 4
buffer: .space  64
