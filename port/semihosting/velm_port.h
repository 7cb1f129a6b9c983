// Semihosting port: what the benchmark asks of the platform.
#pragma once

#include <ctime>

// newlib's processor clock over semihosting: centiseconds, which a signed
// 32-bit tick count holds for 248 days.
#define PORT_CLOCK_HZ CLOCKS_PER_SEC

// Processor time used by the program, in ticks of PORT_CLOCK_HZ per second,
// modulo 2^32.
int Port_Clock();
