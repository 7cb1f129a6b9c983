// Boards: the console over the board's UART, as a serial terminal expects
// it. Output: a line end goes out as CR LF. Input: the board edits a line as
// a terminal's line discipline would, since a terminal sends each key as it
// is typed and shows nothing itself: backspace (BS or DEL) takes back the
// last character, Enter (CR, LF or CR LF) ends the line, which the program
// then reads, and Ctrl-D on an empty line is the end of input. Every other
// byte is kept in the line as typed, a control byte too, so that the program
// reads what a host's program would read from the same bytes (1, NUL, 2 is
// the count 1 followed by a NUL); printable ones are echoed, control bytes
// shown as ^X. A line longer than the buffer is never cut: it is kept to its
// end and then read as the end of input, which the program refuses, so the
// whole line is refused and the next prompt starts afresh. The C library's
// standard streams are bound to it: newlib's through its system calls,
// picolibc's through its FILE hooks.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include "board.h"

namespace {

constexpr int Line_Size = 256;
constexpr int End_Of_Transmission = 0x04; // Ctrl-D
constexpr int Bell = 0x07;

// The line being read; zeroed again at each start of the program, so a line
// that the last run left unread is not read by the next.
char Line[Line_Size];
int Line_Length;
int Line_Next;
bool End_Of_Input;

// Kept across the program's restarts (not in .bss, which each start zeroes):
// the last key was a CR, so an LF right after it ends no further line. A
// terminal set to send CR LF for Enter sends the LF after the program has
// read the CR, possibly only when the program asks again.
[[gnu::section(".noinit")]] volatile uint8_t Lf_Ends_Nothing;

void Echo(char Character) { Console_Write(&Character, 1); }

// Shown as ^X, as a terminal's line discipline shows it: a control byte
// other than a tab.
bool Shown_As_Caret(int Key) { return Key < 0x20 && Key != '\t'; }

// Reads keys until a line is complete, or the input ends. A line that did not
// fit is left empty, which the program reads as the end of its input.
void Edit_Line() {
  Line_Length = 0;
  Line_Next = 0;
  bool Too_Long = false;
  for (;;) {
    const int Key = Board_Uart_Get(true);
    const bool Second_Of_Cr_Lf = Key == '\n' && Lf_Ends_Nothing;
    Lf_Ends_Nothing = 0;
    if (Second_Of_Cr_Lf)
      continue;
    if (Key == '\r' || Key == '\n') {
      Lf_Ends_Nothing = Key == '\r';
      Echo('\n');
      if (Too_Long)
        Line_Length = 0;
      else
        Line[Line_Length++] = '\n';
      return;
    }
    if (Key == 0x08 || Key == 0x7f) {
      if (Line_Length > 0 && !Too_Long) {
        --Line_Length;
        if (Shown_As_Caret(static_cast<unsigned char>(Line[Line_Length])))
          Console_Write("\b\b  \b\b", 6);
        else
          Console_Write("\b \b", 3);
      }
      continue;
    }
    if (Key == End_Of_Transmission) {
      if (Too_Long)
        Line_Length = 0;
      else if (Line_Length == 0)
        End_Of_Input = true;
      return;
    }
    if (Too_Long || Line_Length == Line_Size - 1) {
      // No room for it and the line's end: the line is refused at its end.
      Too_Long = true;
      Board_Uart_Put(Bell);
      continue;
    }
    Line[Line_Length++] = static_cast<char>(Key);
    if (Shown_As_Caret(Key)) {
      const char Caret[2] = {'^', static_cast<char>(Key + 0x40)};
      Console_Write(Caret, 2);
    } else {
      Echo(static_cast<char>(Key));
    }
  }
}

} // namespace

void Console_Reset() { Lf_Ends_Nothing = 0; }

void Console_Start() {
  Line_Length = 0;
  Line_Next = 0;
  End_Of_Input = false;
}

void Console_Write(const char *Text, int Length) {
  for (int Index = 0; Index < Length; ++Index) {
    if (Text[Index] == '\n')
      Board_Uart_Put('\r');
    Board_Uart_Put(static_cast<uint8_t>(Text[Index]));
  }
}

int Console_Read() {
  if (Line_Next == Line_Length) {
    if (End_Of_Input) {
      End_Of_Input = false;
      return -1;
    }
    Edit_Line();
    if (Line_Next == Line_Length) {
      End_Of_Input = false;
      return -1;
    }
  }
  return static_cast<unsigned char>(Line[Line_Next++]);
}

[[noreturn]] void Board_Fault(const char *What, uint32_t Where) {
  static const char Digits[] = "0123456789abcdef";
  char Text[11] = {'0', 'x'};
  for (int Nibble = 0; Nibble < 8; ++Nibble)
    Text[2 + Nibble] = Digits[(Where >> (28 - 4 * Nibble)) & 0xf];
  Text[10] = '\n';
  Console_Write("\nvelm: fault: ", 14);
  int Length = 0;
  while (What[Length] != '\0')
    ++Length;
  Console_Write(What, Length);
  Console_Write(" at ", 4);
  Console_Write(Text, 11);
  Board_Halt();
}

#if defined(__PICOLIBC__)

// picolibc: one unbuffered stream for input and output, as stdin, stdout
// and stderr.
namespace {
int Put(char Character, FILE *) {
  Console_Write(&Character, 1);
  return static_cast<unsigned char>(Character);
}
int Get(FILE *) {
  const int Character = Console_Read();
  return Character < 0 ? _FDEV_EOF : Character;
}
// FDEV_SETUP_STREAM's fields, the ungetc buffer among them, which the macro
// leaves out and a compiler may then warn of under -Wextra.
FILE Console_Stream = {.unget = 0, .flags = _FDEV_SETUP_RW, .put = Put, .get = Get, .flush = nullptr};
} // namespace

// Declared by picolibc's header with C++'s linkage, which for a variable is
// the same symbol.
FILE *const stdin = &Console_Stream;
FILE *const stdout = &Console_Stream;
FILE *const stderr = &Console_Stream;

#else

// newlib: its system calls, for descriptors 0 (input), 1 and 2 (output).
// Whether the edited line still holds characters that the program has not read.
static bool Console_Has_More() { return Line_Next < Line_Length; }

extern "C" {
extern char end[], __heap_limit[];

int _write(int File, const char *Buffer, int Length) {
  if (File != 1 && File != 2) {
    errno = EBADF;
    return -1;
  }
  Console_Write(Buffer, Length);
  return Length;
}

// The rest of the current line, a line being edited first if none is.
int _read(int File, char *Buffer, int Length) {
  if (File != 0) {
    errno = EBADF;
    return -1;
  }
  int Count = 0;
  while (Count < Length && (Count == 0 || Console_Has_More())) {
    const int Character = Console_Read();
    if (Character < 0)
      break;
    Buffer[Count++] = static_cast<char>(Character);
  }
  return Count;
}

// The heap from the end of .bss up to the stack's reserve. Its top starts
// afresh with .bss at each start of the program.
void *_sbrk(ptrdiff_t Increment) {
  static char *Top;
  if (Top == nullptr)
    Top = end;
  if (Increment > __heap_limit - Top || Increment < end - Top) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
  }
  char *const Old = Top;
  Top += Increment;
  return Old;
}

int _close(int) { return -1; }
int _fstat(int, struct stat *Status) {
  Status->st_mode = S_IFCHR;
  return 0;
}
int _isatty(int) { return 1; }
int _lseek(int, int, int) { return 0; }
int _getpid() { return 1; }
int _kill(int, int) {
  errno = EINVAL;
  return -1;
}
[[noreturn]] void _exit(int) { Board_Halt(); }
}

namespace {
// Line-buffered streams: before newlib refills the input it writes out the
// line-buffered outputs, so the prompt stands before the read waits.
[[gnu::constructor]] void Port_Start_Console() {
  setvbuf(stdin, nullptr, _IOLBF, 128);
  setvbuf(stdout, nullptr, _IOLBF, 128);
  setvbuf(stderr, nullptr, _IOLBF, 128);
}
} // namespace

#endif
