// Cortex-M start-up: the vector table and the reset handler that prepares
// the C and C++ run time, then runs main and exits through semihosting.
//
// The C library's own start-up does not serve here: it takes its stack from
// the debugging host's heap information, which need not lie in the board's
// memory. The board's linker script places the table at the boot address and
// gives the symbols below.
#include <cstdint>
#include <cstdlib>

#include "../../cortex-m/vector_table.h"

extern "C" {
// From the linker script.
extern std::uint32_t __stack_top[];
extern std::uint32_t __data_load[], __data_start[], __data_end[];
extern std::uint32_t __bss_start__[], __bss_end__[];

// From newlib and its semihosting support.
void initialise_monitor_handles();
void __libc_init_array();
}
// The program's main, under a name that C++ lets the start-up call.
int Program_Main(int argc, char **argv) asm("main");

namespace {

// A semihosting request: the operation and its parameter block.
std::uintptr_t Semihosting_Call(std::uintptr_t Operation, const void *Block) {
  std::uintptr_t Result;
  asm volatile("mov r0, %1\n\tmov r1, %2\n\tbkpt 0xab\n\tmov %0, r0"
               : "=r"(Result)
               : "r"(Operation), "r"(Block)
               : "r0", "r1", "memory");
  return Result;
}

constexpr std::uintptr_t Sys_Get_Cmdline = 0x15;
constexpr std::uintptr_t Sys_Exit = 0x18;
constexpr std::uintptr_t Adp_Stopped_Run_Time_Error = 0x20023;

// The command line from the debugging host, split at blanks (it cannot
// carry an argument that holds one).
constexpr int Max_Arguments = 32;
char Command_Line[512];
char *Arguments[Max_Arguments + 1];

int Read_Arguments() {
  struct {
    char *Buffer;
    std::uintptr_t Size;
  } Block = {Command_Line, sizeof Command_Line - 1};
  if (Semihosting_Call(Sys_Get_Cmdline, &Block) != 0)
    return 0;
  Command_Line[Block.Size] = '\0';
  int Count = 0;
  char *Cursor = Command_Line;
  while (*Cursor != '\0' && Count < Max_Arguments) {
    while (*Cursor == ' ')
      *Cursor++ = '\0';
    if (*Cursor == '\0')
      break;
    Arguments[Count++] = Cursor;
    while (*Cursor != '\0' && *Cursor != ' ')
      ++Cursor;
  }
  Arguments[Count] = nullptr;
  return Count;
}

// A fault has no one to report to but the debugging host: end the run as a
// run-time error rather than hang.
[[noreturn]] void Fault_Handler() {
  const std::uintptr_t Block[2] = {Adp_Stopped_Run_Time_Error, 1};
  for (;;)
    Semihosting_Call(Sys_Exit, Block);
}

} // namespace

extern "C" {
// The C library calls these around the constructors and destructors, which
// it finds through .init_array and .fini_array here.
void _init() {}
void _fini() {}
// Names this program to the registration of static destructors.
void *__dso_handle = &__dso_handle;

[[noreturn]] void Reset_Handler() {
  cortex_m::Enable_Floating_Point();
  for (std::uint32_t *From = __data_load, *To = __data_start; To < __data_end;)
    *To++ = *From++;
  for (std::uint32_t *To = __bss_start__; To < __bss_end__;)
    *To++ = 0;
  initialise_monitor_handles();
  __libc_init_array();
  const int Count = Read_Arguments();
  std::exit(Program_Main(Count, Arguments));
}
}

// Every fault and exception, SysTick's too, ends the run.
[[gnu::section(".vectors"), gnu::used]] constexpr cortex_m::Vector_Table Vector_Table =
    cortex_m::Vectors(__stack_top, Reset_Handler, Fault_Handler, Fault_Handler);
