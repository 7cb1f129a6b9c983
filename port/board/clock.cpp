// Boards: the program's clock, the core's cycles counted from the start of
// the program, in ticks of 2^PORT_CLOCK_SHIFT cycles, modulo 2^32.
#include "board.h"
#include "velm_port.h"

#if defined(VELM_BOARD_CLOCK_WRAP_TEST)
// A test's build: at its first reading the counter is set 2^20 cycles below
// the point where the program's clock passes 2^32 (and the core's counter
// its low 32 bits), so the runs are timed across both wraps.
static bool Preset_Done;
#endif

int Port_Clock() {
#if defined(VELM_BOARD_CLOCK_WRAP_TEST)
  if (!Preset_Done) {
    Preset_Done = true;
    Board_Cycles_Preset((1ull << (32 + PORT_CLOCK_SHIFT)) - (1ull << 20));
  }
#endif
  return static_cast<int>(static_cast<uint32_t>(Board_Cycles() >> PORT_CLOCK_SHIFT));
}
