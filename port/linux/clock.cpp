// Linux port: the processor clock.
#include <time.h>

#include "velm_port.h"

// The process's processor time in seconds and nanoseconds, which do not
// wrap: clock() would give it as microseconds in a clock_t, which has 32 bits
// on some targets (ARMv7 Linux) and wraps there every 71.6 minutes. The
// milliseconds are counted in unsigned arithmetic, modulo 2^32, so that the
// difference of two readings holds for 24.8 days on every target.
int Port_Clock() {
  timespec Now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Now);
  const unsigned Milliseconds = static_cast<unsigned>(Now.tv_sec) * 1000u +
                                static_cast<unsigned>(Now.tv_nsec / 1000000);
  return static_cast<int>(Milliseconds);
}
