// Semihosting port: console buffering, set up before main runs.
#include <cstdio>

namespace {

// newlib makes standard input on a pipe fully buffered, and a read of it then
// writes out nothing. Line-buffered streams behave as the benchmark needs:
// before newlib refills a line-buffered input it writes out every
// line-buffered output, so the prompt stands before the read waits.
[[gnu::constructor]] void Port_Start_Console() {
  std::setvbuf(stdin, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

} // namespace
