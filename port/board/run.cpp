// Boards: the program's start, again after each report. There is no
// operating system to start it again, so after the report (or a refused
// answer) the board starts it afresh as from reset: .data copied from its
// load address and .bss zeroed again (which resets the heap, the C library's
// streams and the cycle count), the constructors run again, then main.
#include <stdio.h>

#include "board.h"

extern "C" {
// From the board's linker script.
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __bss_start__[], __bss_end__[];
extern void (*__preinit_array_start[])(), (*__preinit_array_end[])();
extern void (*__init_array_start[])(), (*__init_array_end[])();
}

// The program's main, under a name that C++ lets the start-up call.
int Program_Main() asm("main");

extern "C" [[noreturn]] void Board_Run() {
  Board_Setup();
  Console_Reset();
  for (;;) {
    Board_Interrupts_Off();
    for (uint32_t *From = __data_load, *To = __data_start; To < __data_end;)
      *To++ = *From++;
    for (uint32_t *To = __bss_start__; To < __bss_end__;)
      *To++ = 0;
    asm volatile("" ::: "memory");
    Console_Start();
    Board_Cycles_Start();
    Board_Interrupts_On();
    for (auto Constructor = __preinit_array_start; Constructor < __preinit_array_end; ++Constructor)
      (*Constructor)();
    for (auto Constructor = __init_array_start; Constructor < __init_array_end; ++Constructor)
      (*Constructor)();
    Program_Main();
    fflush(stdout); // (picolibc's fflush takes no null stream)
    fflush(stderr);
  }
}
