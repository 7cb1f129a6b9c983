// The console of a port whose C library serves standard input and output
// (linux, and semihosting's newlib): its buffering, set up before main runs.
#include <cstdio>

namespace {

// Line-buffered from the start, also when standard output is a pipe or a
// file (newlib would make standard input on a pipe fully buffered, and a read
// of it then writes out nothing). Before the C library refills a
// line-buffered standard input it writes out every line-buffered output, so
// the prompt stands before the read waits: glibc and newlib alike.
[[gnu::constructor]] void Port_Start_Console() {
  std::setvbuf(stdin, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

} // namespace
