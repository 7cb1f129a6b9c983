// Boards with a 32-bit RISC-V core: the entry at reset, the trap entry and
// the cycle counter, mcycle with mcycleh (64 bits: no wraps to count, at
// 16 MHz for 36 000 years).
//
// GCC's assembler is told of the CSR instructions with `.option arch,
// +zicsr`: naming the extension in -march would lose the C library's
// multilib. A compiler whose -march names Zicsr takes them as they are, and
// so does Clang before 17, which has them in the base set and whose
// assembler knows no `.option arch`.
#include "board.h"

#if defined(__riscv_zicsr) || (defined(__clang__) && __clang_major__ < 17)
#define VELM_CSR_BEGIN ""
#define VELM_CSR_END ""
#else
#define VELM_CSR_BEGIN ".option push\n\t.option arch, +zicsr\n\t"
#define VELM_CSR_END "\n\t.option pop"
#endif

asm(R"(
  .section .text.start, "ax", @progbits
  .globl _start
  .type _start, @function
_start:
  .option push
  .option norelax
  la gp, __global_pointer$
  .option pop
  la sp, __stack_top
  )" VELM_CSR_BEGIN R"(
  la t0, Trap_Entry
  csrw mtvec, t0
  csrci mstatus, 8
  )" VELM_CSR_END R"(
  la tp, __tls_base
  call Board_Run
  .size _start, . - _start
)");

#define VELM_CSR(text) VELM_CSR_BEGIN text VELM_CSR_END

namespace {

uint32_t Read_Mcycle() {
  uint32_t Value;
  asm volatile(VELM_CSR("csrr %0, mcycle") : "=r"(Value));
  return Value;
}

uint32_t Read_Mcycleh() {
  uint32_t Value;
  asm volatile(VELM_CSR("csrr %0, mcycleh") : "=r"(Value));
  return Value;
}

// The counter as it stands, its two halves read consistently.
uint64_t Read_Cycles() {
  uint32_t High, Low;
  do {
    High = Read_Mcycleh();
    Low = Read_Mcycle();
  } while (Read_Mcycleh() != High);
  return (static_cast<uint64_t>(High) << 32) | Low;
}

// The count at the start of the program, less the preset (bss: zeroed at
// each start). The counter itself is never written: QEMU 7.2 keeps the two
// halves of a written mcycle apart, without the carry from the low half.
uint64_t Origin;

} // namespace

extern "C" [[noreturn, gnu::aligned(4)]] void Trap_Entry() {
  uint32_t Cause, Where;
  asm volatile(VELM_CSR("csrr %0, mcause\n\tcsrr %1, mepc") : "=r"(Cause), "=r"(Where));
  Board_Fault(Cause == 2 ? "illegal instruction" : "trap", Where);
}

// The program uses no interrupt: they stay masked.
void Board_Interrupts_Off() { asm volatile(VELM_CSR("csrci mstatus, 8") ::: "memory"); }
void Board_Interrupts_On() {}

[[noreturn]] void Board_Halt() {
  for (;;)
    asm volatile("wfi");
}

void Board_Cycles_Start() { Origin = Read_Cycles(); }

uint64_t Board_Cycles() { return Read_Cycles() - Origin; }

void Board_Cycles_Preset(uint64_t Cycles) { Origin = Read_Cycles() - Cycles; }
