// What GoogleTest asks of an operating system that the bare-metal target
// lacks. The runner is single-threaded and has no file system beyond the
// semihosted console, so these are enough for it to run and report.
#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

extern "C" {

int mkdir(const char *, mode_t) {
  errno = ENOSYS;
  return -1;
}

char *getcwd(char *, std::size_t) {
  errno = ENOSYS;
  return nullptr;
}

// ARMv5 has no atomic instructions; with one thread a plain update is atomic.
unsigned __atomic_fetch_add_4(volatile void *Address, unsigned Value, int) {
  auto *Word = static_cast<volatile unsigned *>(Address);
  const unsigned Old = *Word;
  *Word = Old + Value;
  return Old;
}

unsigned __atomic_fetch_sub_4(volatile void *Address, unsigned Value, int) {
  auto *Word = static_cast<volatile unsigned *>(Address);
  const unsigned Old = *Word;
  *Word = Old - Value;
  return Old;
}
}
