@ The Cortex-M4's own worked examples of the cycle model (DSP and FPU): a
@ line "@= START STOP: MODEL ESTIMATE [LOW..HIGH]" gives an example's total
@ from label START to label STOP (not counted); cycle_model_test.py finds
@ them. The program starts from its own vector table, turns the FPU on
@ and exits through semihosting.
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
        ldr     r0, =0xe000ed88         @ CPACR: full access to CP10 and CP11
        ldr     r1, [r0]
        orr     r1, r1, #(0xf << 20)
        str     r1, [r0]
        dsb
        isb
        .balign 4                       @ (32-bit instructions at word boundaries: F1 aside)
        nop
        nop
@= e20 e20_end: cortex-m4 4
e20:    smlad   r0, r1, r2, r0          @ 1
        qadd16  r3, r3, r4              @ 1
        ssat    r5, #16, r5             @ 1
        smlalbb r6, r7, r8, r9          @ 1
e20_end:
        vmov.f32 s1, #1.0
        vmov.f32 s2, #2.0
        vmov.f32 s4, #4.0
        .balign 4                       @ (32-bit instructions at word boundaries: F1 aside)
        nop
        nop
@= e21 e21_end: cortex-m4 6
e21:    vadd.f32 s0, s1, s2             @ 1
        vmul.f32 s3, s4, s5             @ 1
        vmla.f32 s6, s7, s8             @ 3
        vmov     r0, s0                 @ 1
e21_end:
        .balign 4                       @ (32-bit instructions at word boundaries: F1 aside)
        nop
        nop
@= e22 e22_end: cortex-m4 62
e22:    vdiv.f32  s0, s1, s2            @ 14
        vsqrt.f32 s3, s4                @ 14
        vpush     {s16-s31}             @ 1 + 16
        vpop      {s16-s31}             @ 1 + 16
e22_end:
        movs    r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        bkpt    0xab
        .ltorg
