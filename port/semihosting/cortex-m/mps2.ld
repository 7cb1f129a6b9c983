/* Arm's MPS2 boards for the Cortex-M3, M4 and M7 (AN385, AN386, AN500): the
   program in ZBT SSRAM1 at the boot address, its data, heap and stack in ZBT
   SSRAM2 and 3. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE cortex-m-sections.ld
