/* The sections of a RISC-V board's program, for the board's MEMORY with
   FLASH and RAM: the entry first at the boot address, .data and the
   thread-local .tdata (the C library's errno) loaded after the code and
   copied to RAM together by the start-up, then .tbss with .bss, zeroed
   together, .noinit (kept across the program's restarts), the heap from
   `__heap_start` up to `__heap_end` and the stack (__stack_size bytes,
   default 4 KiB) from the top of RAM downwards. */
ENTRY(_start)

SECTIONS
{
  .text :
  {
    KEEP(*(.text.start))
    *(.text .text.*)
    *(.rodata .rodata.* .srodata .srodata.*)
    . = ALIGN(4);
  } > FLASH

  .preinit_array : { PROVIDE_HIDDEN(__preinit_array_start = .); KEEP(*(.preinit_array*)) PROVIDE_HIDDEN(__preinit_array_end = .); } > FLASH
  .init_array : { PROVIDE_HIDDEN(__init_array_start = .); KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array*)) PROVIDE_HIDDEN(__init_array_end = .); } > FLASH
  .fini_array : { PROVIDE_HIDDEN(__fini_array_start = .); KEEP(*(SORT(.fini_array.*))) KEEP(*(.fini_array*)) PROVIDE_HIDDEN(__fini_array_end = .); } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(4);
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  PROVIDE(__global_pointer$ = __data_start + 0x800);

  .tdata :
  {
    __tls_base = .;
    *(.tdata .tdata.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  ASSERT(LOADADDR(.tdata) - __data_load == ADDR(.tdata) - __data_start, ".tdata is loaded apart from .data")

  .tbss (NOLOAD) :
  {
    __bss_start__ = .;
    *(.tbss .tbss.*)
    . = ALIGN(4);
  } > RAM
  /* The linker gives .tbss no room of its own: make it. */
  .tbss_space (NOLOAD) : { . = ADDR(.tbss) + SIZEOF(.tbss); } > RAM

  .bss (NOLOAD) :
  {
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end__ = .;
  } > RAM

  .noinit (NOLOAD) : { *(.noinit .noinit.*) . = ALIGN(8); } > RAM

  __heap_start = .;
  end = .;
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  __heap_end = __stack_top - (DEFINED(__stack_size) ? __stack_size : 4096);
  __heap_limit = __heap_end;
  ASSERT(__heap_start <= __heap_end, "no room for the stack")
}
