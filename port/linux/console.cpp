// Linux port: console buffering, set up before main runs.
#include <cstdio>

namespace {

// Line-buffered from the start, also when standard output is a pipe or a
// file. glibc writes out a line-buffered standard output before it refills a
// line-buffered standard input, so the prompt stands before the read waits.
[[gnu::constructor]] void Port_Start_Console() {
  std::setvbuf(stdin, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

} // namespace
