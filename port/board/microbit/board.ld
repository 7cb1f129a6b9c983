/* The BBC micro:bit v1's nRF51822: 256 KiB of flash at the boot address and
   16 KiB of RAM; 3 KiB of it for the stack. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
__stack_size = 3K;
INCLUDE sections.ld
