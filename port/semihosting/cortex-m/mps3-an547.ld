/* Arm's MPS3 board for the Cortex-M55 (AN547), which starts in the Secure
   state: the program in the secure alias of the ITCM at the boot address,
   its data, heap and stack in that of the DTCM. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 512K
  RAM  (rwx) : ORIGIN = 0x30000000, LENGTH = 512K
}
INCLUDE cortex-m-sections.ld
