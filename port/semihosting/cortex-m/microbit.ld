/* The BBC micro:bit's nRF51822 (Cortex-M0): 256 KB of flash at the boot
   address and 16 KB of RAM. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE cortex-m-sections.ld
