/* The SiFive HiFive1 (FE310-G000): the program runs in place from the QSPI
   flash at 0x20400000, where the board's boot loader (and QEMU's sifive_e)
   starts it, with 16 KiB of data RAM (DTIM) at 0x80000000; 3 KiB of it for
   the stack. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x20400000, LENGTH = 12M
  RAM   (rwx) : ORIGIN = 0x80000000, LENGTH = 16K
}
__stack_size = 3K;
INCLUDE sections.ld
