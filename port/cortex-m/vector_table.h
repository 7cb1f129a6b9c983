// Cortex-M: what every Cortex-M start-up shares (the semihosted one,
// port/semihosting/cortex-m/startup.cpp, and the boards',
// port/board/cortex-m/start.cpp): the vector table and the floating-point
// unit switched on at reset.
#pragma once

#include <stdint.h>

namespace cortex_m {

using Handler = void (*)();

struct Vector_Table {
  uint32_t *Initial_Stack;
  Handler Exceptions[15];
};

// The initial stack pointer, reset, the thirteen faults and system
// exceptions before SysTick (each to `Fault`), and SysTick: the sixteen
// words that precede the device's interrupts, which stay off and need no
// entries. A start-up places it in .vectors, which its linker script puts at
// the boot address.
constexpr Vector_Table Vectors(uint32_t *Initial_Stack, Handler Reset, Handler Fault,
                               Handler Sys_Tick) {
  return {Initial_Stack,
          {Reset, Fault, Fault, Fault, Fault, Fault, Fault, Fault, Fault, Fault, Fault, Fault, Fault,
           Fault, Sys_Tick}};
}

// Full access to the floating-point unit (CP10 and CP11), before any code
// that may use it; nothing on a core without one.
inline void Enable_Floating_Point() {
#if defined(__ARM_FP)
  // Read, then written: a compound assignment to a volatile is deprecated.
  volatile uint32_t &Cpacr = *reinterpret_cast<volatile uint32_t *>(0xE000ED88);
  Cpacr = Cpacr | (0xFu << 20);
  asm volatile("dsb\n\tisb" ::: "memory");
#endif
}

} // namespace cortex_m
