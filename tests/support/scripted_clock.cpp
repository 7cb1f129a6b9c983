// A processor clock the tests control, in place of the port's: each reading
// is taken from standard input, after the run count, as two integers C and T
// that stand for C centiseconds plus T ticks. The tick count wraps modulo
// 2^32 as a real clock's would.
#include <cstdio>
#include <cstdlib>

#include "velm_port.h"

static_assert(PORT_CLOCK_HZ % 100 == 0, "readings are given in centiseconds");

int Port_Clock() {
  long Centiseconds = 0;
  long Ticks = 0;
  if (std::scanf("%ld %ld", &Centiseconds, &Ticks) != 2) {
    std::fputs("scripted clock: expected a reading 'centiseconds ticks' on standard input\n", stderr);
    std::exit(3);
  }
  const unsigned Reading = static_cast<unsigned>(Centiseconds) * (PORT_CLOCK_HZ / 100) +
                           static_cast<unsigned>(Ticks);
  return static_cast<int>(Reading);
}
