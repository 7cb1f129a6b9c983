/* Arm's MPS2 board for the Cortex-M33 (AN505), which starts in the Secure
   state with its vector table at 0x10000000: the program in the secure alias
   of ZBT SSRAM1, its data, heap and stack in that of ZBT SSRAM2 and 3. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 4M
  RAM  (rwx) : ORIGIN = 0x38000000, LENGTH = 4M
}
INCLUDE cortex-m-sections.ld
