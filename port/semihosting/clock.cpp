// Semihosting port: the processor clock, newlib's clock() over semihosting.
#include <ctime>

#include "velm_port.h"

int Port_Clock() {
  return static_cast<int>(std::clock());
}
