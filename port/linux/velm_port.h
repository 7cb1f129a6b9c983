// Linux port: what the benchmark asks of the platform.
#pragma once

// The processor clock counts milliseconds here: a signed 32-bit count of them
// spans 24.8 days and still resolves a two-second run finely.
#define PORT_CLOCK_HZ 1000

// Processor time used by the program, in ticks of PORT_CLOCK_HZ per second,
// modulo 2^32.
int Port_Clock();
