#include "notify/backoff.h"

#include "notify/monitor.h"

namespace drellin {

double backoff_pause(double first, int n, uint64_t& x) {
  if (!x) x = (static_cast<uint64_t>(monotonic_now() * 1e9) ^ reinterpret_cast<uintptr_t>(&x)) | 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // xorshift64* (Vigna's multiplier); its top 53 bits, the precision of a
  // double, as a fraction in [0, 1).
  constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;
  const double unit = static_cast<double>((x * kMultiplier) >> 11) * 0x1p-53;
  double ceiling = first;
  for (int i = 1; i < n && ceiling < kLongestPause; i++) ceiling *= 2;
  if (ceiling > kLongestPause) ceiling = kLongestPause;
  return ceiling / 2 * (1 + unit);
}

}  // namespace drellin
