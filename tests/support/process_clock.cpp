// The process's processor clock as the test sets it, in place of the C
// library's: each clock_gettime(CLOCK_PROCESS_CPUTIME_ID) takes its reading
// from standard input, after the run count, as seconds and nanoseconds. The
// port's own Port_Clock asks it, so that the port's arithmetic is what the
// test sees. Other clocks are the kernel's.
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int clock_gettime(clockid_t Clock, timespec *Reading) noexcept {
  if (Clock != CLOCK_PROCESS_CPUTIME_ID)
    return static_cast<int>(syscall(SYS_clock_gettime, Clock, Reading));
  long long Seconds = 0;
  long Nanoseconds = 0;
  if (std::scanf("%lld %ld", &Seconds, &Nanoseconds) != 2) {
    std::fputs("process clock: expected a reading 'seconds nanoseconds' on standard input\n",
               stderr);
    std::exit(3);
  }
  Reading->tv_sec = static_cast<time_t>(Seconds);
  Reading->tv_nsec = Nanoseconds;
  return 0;
}
