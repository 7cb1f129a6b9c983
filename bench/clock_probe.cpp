// The host's clock, measured: a long chain of dependent integer additions,
// one cycle each on every current x86-64 and AArch64 core, timed with
// CLOCK_MONOTONIC. Not part of the benchmark.
//
//   velm_clock_probe [SAMPLES [ADDITIONS]]
//
// prints one line a sample, "ADDITIONS NANOSECONDS"; the tools take the
// clock (additions a nanosecond, times 1000: MHz) from the samples' median
// and refuse it when they spread too wide. The chain is inline assembly, a
// register-to-register add whose operand the compiler and the core's renamer
// cannot know in advance, so that nothing folds, vectorises or eliminates it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// One block of the chain: 100 dependent additions.
#if defined(__x86_64__)
#define VELM_ADD10 "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t" \
  "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t"                  \
  "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t" "add %[step], %[sum]\n\t"                  \
  "add %[step], %[sum]\n\t"
#elif defined(__aarch64__)
#define VELM_ADD10 "add %[sum], %[sum], %[step]\n\t" "add %[sum], %[sum], %[step]\n\t"         \
  "add %[sum], %[sum], %[step]\n\t" "add %[sum], %[sum], %[step]\n\t"                            \
  "add %[sum], %[sum], %[step]\n\t" "add %[sum], %[sum], %[step]\n\t"                            \
  "add %[sum], %[sum], %[step]\n\t" "add %[sum], %[sum], %[step]\n\t"                            \
  "add %[sum], %[sum], %[step]\n\t" "add %[sum], %[sum], %[step]\n\t"
#else
#error "the clock probe knows the single-cycle addition of x86-64 and AArch64 only"
#endif
#define VELM_ADD100 VELM_ADD10 VELM_ADD10 VELM_ADD10 VELM_ADD10 VELM_ADD10 VELM_ADD10 VELM_ADD10 \
  VELM_ADD10 VELM_ADD10 VELM_ADD10
constexpr std::uint64_t ADDITIONS_PER_BLOCK = 1000;

// ADDITIONS_PER_BLOCK additions, `blocks` times; the loop's own counter and
// branch run beside the chain.
[[gnu::noinline]] std::uint64_t Chain(std::uint64_t blocks, std::uint64_t step) {
  std::uint64_t sum = 0;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    asm volatile(VELM_ADD100 VELM_ADD100 VELM_ADD100 VELM_ADD100 VELM_ADD100 VELM_ADD100
                 VELM_ADD100 VELM_ADD100 VELM_ADD100 VELM_ADD100
                 : [sum] "+r"(sum)
                 : [step] "r"(step));
  }
  return sum;
}

std::int64_t Nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool Parse(const char *text, unsigned long long low, unsigned long long high,
           unsigned long long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char **argv) {
  unsigned long long samples = 41;
  unsigned long long additions = 2000000;
  if (argc > 3 || (argc > 1 && !Parse(argv[1], 1, 1000, samples)) ||
      (argc > 2 && !Parse(argv[2], ADDITIONS_PER_BLOCK, 100000000000ULL, additions))) {
    std::fprintf(stderr, "usage: velm_clock_probe [SAMPLES (1 to 1000) [ADDITIONS (1000 to "
                         "10^11)]]\n");
    return 2;
  }
  const std::uint64_t blocks = additions / ADDITIONS_PER_BLOCK;
  // The step comes from outside the chain: the program's own argument count.
  const auto step = static_cast<std::uint64_t>(argc);
  std::uint64_t total = Chain(blocks / 10 + 1, step);  // the core wakes up to its clock
  for (unsigned long long sample = 0; sample < samples; ++sample) {
    const std::int64_t start = Nanoseconds();
    total += Chain(blocks, step);
    const std::int64_t stop = Nanoseconds();
    std::printf("%llu %lld\n", static_cast<unsigned long long>(blocks * ADDITIONS_PER_BLOCK),
                static_cast<long long>(stop - start));
  }
  // The sums are used, so that no chain is thrown away.
  return total == 0 ? 3 : (std::fflush(stdout) == 0 ? 0 : 1);
}
