// Boards: the interface between the shared porting layer (this folder) and a
// board's own folder (port/board/BOARD), and between the layer's parts.
//
// A board supplies, in its board.cpp, its clocks, pins and UART; the layer
// supplies the start-up and the restart after each report (run.cpp), the
// core's cycle counter (cortex-m/, riscv/), the console's line editing
// (console.cpp) and the program's clock (clock.cpp). The board's facts that
// the tools also need (its clock, the baud rate) come from its preset, as
// VELM_BOARD_CLOCK_HZ and VELM_BOARD_BAUD.
#pragma once

#include <stdint.h>

#ifndef VELM_BOARD_CLOCK_HZ
#error "a board build defines VELM_BOARD_CLOCK_HZ, the core clock its board runs at"
#endif
#ifndef VELM_BOARD_BAUD
#error "a board build defines VELM_BOARD_BAUD, the console's baud rate"
#endif

// How many polls a wait on a status bit makes before it gives up: far more
// than the hardware needs (an oscillator starts in well under a millisecond,
// a character leaves in 87 us at 115200 baud), and an emulator that never
// sets the bit only delays the start.
inline constexpr uint32_t Board_Wait_Polls = 200000;

// Polls `ready` until it holds or Board_Wait_Polls polls have been made;
// whether it held.
template <typename Ready> inline bool Board_Wait(Ready ready) {
  for (uint32_t Poll = 0; Poll < Board_Wait_Polls; ++Poll)
    if (ready())
      return true;
  return false;
}

// The memory-mapped register at `Address`.
inline volatile uint32_t &Reg(uint32_t Address) {
  return *reinterpret_cast<volatile uint32_t *>(Address);
}

// The board's own part (port/board/BOARD/board.cpp).
// Once after each reset, before anything else: the core clock that
// VELM_BOARD_CLOCK_HZ states, the memory's wait states, the console's pins
// and its UART at VELM_BOARD_BAUD, 8N1, transmitter and receiver on.
void Board_Setup();
// Sends one byte, after waiting (bounded) for room in the transmitter.
void Board_Uart_Put(uint8_t Byte);
// Waits for one received byte and returns it; -1 when none has come yet and
// `Wait` is false.
int Board_Uart_Get(bool Wait);

// The core's part (port/board/ARCH/start.cpp).
// Starts the cycle counter afresh at 0 (at each start of the program).
void Board_Cycles_Start();
// Core clock cycles since Board_Cycles_Start, as a 64-bit count.
uint64_t Board_Cycles();
// Sets the count to `Cycles` (a test's hook: a counter just below a limit).
void Board_Cycles_Preset(uint64_t Cycles);
// Masks and unmasks the core's interrupts.
void Board_Interrupts_Off();
void Board_Interrupts_On();
// Stops the core for good (after a fault, whose message has gone out).
[[noreturn]] void Board_Halt();

// The layer's shared part.
// From the core's reset code, on the initial stack: sets the board up once,
// then runs the program again and again, each time as from reset.
extern "C" [[noreturn]] void Board_Run();
// The console: writes bytes as a terminal shows them (a line end as CR LF).
void Console_Write(const char *Text, int Length);
// The next character of the edited input line (-1 at the end of input).
int Console_Read();
// At each start of the program: an input line not yet read is dropped.
void Console_Start();
// Once after a reset.
void Console_Reset();
// A fault: one line on the console, then the core stops.
[[noreturn]] void Board_Fault(const char *What, uint32_t Where);
