// Linux port: the processor clock.
#include <ctime>

#include "velm_port.h"

static_assert(CLOCKS_PER_SEC % PORT_CLOCK_HZ == 0, "the port's tick must divide the C library's");

int Port_Clock() {
  const auto Microsecond_Ticks = static_cast<unsigned long>(std::clock());
  return static_cast<int>(Microsecond_Ticks / (CLOCKS_PER_SEC / PORT_CLOCK_HZ));
}
