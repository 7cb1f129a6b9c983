// Boards with a Cortex-M core: the vector table, the reset and fault
// handlers, and the cycle counter.
//
// The cycles are counted by the core's own counter where it has one, DWT
// CYCCNT (Cortex-M3, M4, M7: switched on here; an emulator that does not
// model it reads 0, which is detected, and SysTick serves), else by SysTick
// at the core clock. SysTick interrupts every 2^24 cycles either way: it
// counts its own wraps, or extends CYCCNT's 32 bits by sampling it. That is
// one short interrupt every 2^24 cycles (about a second at 16 MHz) inside
// the timed runs, a few cycles in millions.
#include "board.h"

#include "../../cortex-m/vector_table.h"

extern "C" uint32_t __stack_top[];

namespace {

template <uint32_t Address> struct Register {
  static volatile uint32_t &At() { return *reinterpret_cast<volatile uint32_t *>(Address); }
};
auto &Syst_Csr = Register<0xE000E010>::At;
auto &Syst_Rvr = Register<0xE000E014>::At;
auto &Syst_Cvr = Register<0xE000E018>::At;
auto &Scb_Icsr = Register<0xE000ED04>::At;
constexpr uint32_t Icsr_Pendstset = 1u << 26, Icsr_Pendstclr = 1u << 25;
constexpr uint32_t Syst_Enable = 1u << 0, Syst_Tickint = 1u << 1, Syst_Core_Clock = 1u << 2;
constexpr uint32_t Syst_Period_Bits = 24, Syst_Top = (1u << Syst_Period_Bits) - 1;

#if defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__)
#define VELM_BOARD_HAS_DWT 1
auto &Demcr = Register<0xE000EDFC>::At;
auto &Dwt_Ctrl = Register<0xE0001000>::At;
auto &Dwt_Cyccnt = Register<0xE0001004>::At;
auto &Dwt_Lar = Register<0xE0001FB0>::At;
constexpr uint32_t Demcr_Trcena = 1u << 24, Dwt_Cyccntena = 1u << 0;
constexpr uint32_t Dwt_Unlock = 0xC5ACCE55;
#endif

// The count's state, zeroed with .bss at each start of the program.
bool Counting_Cyccnt;     // CYCCNT counts; else SysTick's wraps make the count
volatile uint32_t Wraps;  // SysTick: its wraps; CYCCNT: its wraps seen
volatile uint32_t Cyccnt_Seen; // CYCCNT at the last interrupt
uint64_t Offset;          // added to the count (Board_Cycles_Preset)

uint32_t Interrupt_Mask() {
  uint32_t Mask;
  asm volatile("mrs %0, primask" : "=r"(Mask));
  return Mask;
}

// Cycles counted so far, without the offset; interrupts masked.
uint64_t Raw_Cycles() {
#if defined(VELM_BOARD_HAS_DWT)
  if (Counting_Cyccnt) {
    const uint32_t Now = Dwt_Cyccnt();
    const uint32_t High = Wraps + (Now < Cyccnt_Seen ? 1 : 0);
    return (static_cast<uint64_t>(High) << 32) | Now;
  }
#endif
  uint32_t Wrapped = Wraps;
  uint32_t Value = Syst_Cvr();
  // A wrap whose interrupt is pending: it took place before Value_After was
  // read, which is 0 if read in the cycle of the wrap, else of the new period.
  if (Scb_Icsr() & Icsr_Pendstset) {
    const uint32_t Value_After = Syst_Cvr();
    if (Value_After != 0) {
      ++Wrapped;
      Value = Value_After;
    } else {
      Value = 0;
    }
  }
  return (static_cast<uint64_t>(Wrapped) << Syst_Period_Bits) + (Syst_Top - Value);
}

} // namespace

extern "C" void SysTick_Handler() {
#if defined(VELM_BOARD_HAS_DWT)
  if (Counting_Cyccnt) {
    const uint32_t Now = Dwt_Cyccnt();
    if (Now < Cyccnt_Seen)
      Wraps = Wraps + 1;
    Cyccnt_Seen = Now;
    return;
  }
#endif
  Wraps = Wraps + 1;
}

void Board_Interrupts_Off() { asm volatile("cpsid i" ::: "memory"); }
void Board_Interrupts_On() { asm volatile("cpsie i" ::: "memory"); }

[[noreturn]] void Board_Halt() {
  Board_Interrupts_Off();
  for (;;)
    asm volatile("wfi");
}

void Board_Cycles_Start() {
  Syst_Csr() = 0;
  Counting_Cyccnt = false;
#if defined(VELM_BOARD_HAS_DWT)
  Demcr() = Demcr() | Demcr_Trcena;
  Dwt_Lar() = Dwt_Unlock; // needed on the Cortex-M7, ignored elsewhere
  Dwt_Cyccnt() = 0;
  Dwt_Ctrl() = Dwt_Ctrl() | Dwt_Cyccntena;
  const uint32_t Before = Dwt_Cyccnt();
  for (int Spin = 0; Spin < 16; ++Spin)
    asm volatile("nop");
  Counting_Cyccnt = Dwt_Cyccnt() != Before;
#endif
  Wraps = 0;
  Cyccnt_Seen = 0;
  Offset = 0;
  Syst_Rvr() = Syst_Top;
  Syst_Cvr() = 0;
  Scb_Icsr() = Icsr_Pendstclr;
#if defined(VELM_BOARD_HAS_DWT)
  if (Counting_Cyccnt)
    Dwt_Cyccnt() = 0;
#endif
  Syst_Csr() = Syst_Enable | Syst_Tickint | Syst_Core_Clock;
}

uint64_t Board_Cycles() {
  const uint32_t Mask = Interrupt_Mask();
  Board_Interrupts_Off();
  const uint64_t Cycles = Raw_Cycles() + Offset;
  if (!Mask)
    Board_Interrupts_On();
  return Cycles;
}

void Board_Cycles_Preset(uint64_t Cycles) {
  const uint32_t Mask = Interrupt_Mask();
  Board_Interrupts_Off();
  Offset = Cycles - Raw_Cycles();
  if (!Mask)
    Board_Interrupts_On();
}

// A fault has no one to report to but the console: one line, with the
// exception and the address of the instruction that raised it (stacked by
// the core), then a halt.
extern "C" [[noreturn]] void Fault_Report(uint32_t Exception, uint32_t Where) {
  Board_Fault(Exception == 3 ? "hard fault" : "exception", Where);
}

namespace {

[[gnu::naked]] void Fault_Handler() {
  asm volatile("mrs r0, msp\n\t"
               "ldr r1, [r0, #24]\n\t"
               "mrs r0, ipsr\n\t"
               "b Fault_Report");
}

} // namespace

extern "C" [[noreturn]] void Reset_Handler() {
  cortex_m::Enable_Floating_Point();
  Board_Run();
}

// A fault or exception is reported on the console; SysTick counts.
[[gnu::section(".vectors"), gnu::used]] constexpr cortex_m::Vector_Table Vector_Table =
    cortex_m::Vectors(__stack_top, Reset_Handler, Fault_Handler, SysTick_Handler);
