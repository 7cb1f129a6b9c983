// Linux port: what the benchmark asks of the platform.
#pragma once

// The processor clock counts milliseconds here: glibc's clock() counts
// microseconds, which would wrap a signed 32-bit tick count in 36 minutes;
// milliseconds span 24.8 days and still resolve a two-second run finely.
#define PORT_CLOCK_HZ 1000

// Processor time used by the program, in ticks of PORT_CLOCK_HZ per second,
// modulo 2^32.
int Port_Clock();
