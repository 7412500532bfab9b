#include "notify/retry.h"

#include <cstdint>

#include "notify/monitor.h"
#include "notify/slots.h"

namespace drellin {

namespace {

// A fraction in [0, 1): xorshift64* per thread, seeded by the clock and the
// thread, so that reports deferred together spread out.
double jitter() {
  thread_local uint64_t x = 0;
  if (!x) x = (static_cast<uint64_t>(monotonic_now() * 1e9) ^ reinterpret_cast<uintptr_t>(&x)) | 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;  // Vigna's
  return static_cast<double>((x * kMultiplier) >> 11) * 0x1p-53;
}

}  // namespace

double next_attempt(int deferrals, double now, double latest) {
  if (now >= latest) return -1;
  double ceiling = kFirstDeferralPause;
  for (int i = 1; i < deferrals && ceiling < kLongestPause; i++) ceiling *= 2;
  if (ceiling > kLongestPause) ceiling = kLongestPause;
  const double at = now + ceiling / 2 * (1 + jitter());
  return at < latest ? at : latest;
}

}  // namespace drellin
