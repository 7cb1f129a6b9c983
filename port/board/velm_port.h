// Boards: what the benchmark asks of the platform.
#pragma once

// The board's core clock in Hz (VELM_BOARD_CLOCK_HZ, from its preset) is
// counted in cycles by the core's own counter (see board.h). The program's
// clock ticks once every 2^PORT_CLOCK_SHIFT cycles: the fewest such that an
// hour of ticks stays below 2^31, the span of the signed difference that the
// program takes of two readings, so a run of an hour or more is timed right
// (at 16 MHz, one tick per 32 cycles: 500 kHz, 71.6 minutes). A two-second
// run still counts a million ticks and more, and the cycles of a run are the
// board's clock over the printed runs per second.
constexpr unsigned Port_Clock_Shift_For(unsigned long long Hz) {
  unsigned Shift = 0;
  while ((Hz >> Shift) * 3600ull >= (1ull << 31))
    ++Shift;
  return Shift;
}
#define PORT_CLOCK_SHIFT (Port_Clock_Shift_For(VELM_BOARD_CLOCK_HZ))
#define PORT_CLOCK_HZ (static_cast<int>(VELM_BOARD_CLOCK_HZ >> PORT_CLOCK_SHIFT))
static_assert((static_cast<unsigned long long>(VELM_BOARD_CLOCK_HZ >> PORT_CLOCK_SHIFT)
               << PORT_CLOCK_SHIFT) == VELM_BOARD_CLOCK_HZ,
              "the board's clock is a whole number of the program's ticks");

// Cycles since the start of the program over 2^PORT_CLOCK_SHIFT, modulo 2^32.
int Port_Clock();
