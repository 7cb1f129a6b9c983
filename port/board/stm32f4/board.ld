/* STM32F405/F407: 1 MiB of flash at 0x08000000 (the boot address, aliased
   at 0) and 128 KiB of SRAM (SRAM1 and SRAM2) at 0x20000000. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}
INCLUDE sections.ld
