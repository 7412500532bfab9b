// The doubling pause after refusals in a row, spread at random so that
// reports refused together do not come back together: the connection
// limit's shared pause after a busy server (notify/slots.cpp) and a report's
// own pause after a deferral (notify/retry.cpp).
#pragma once

#include <cstdint>

namespace drellin {

inline constexpr double kLongestPause = 30.0;

// Half to all of min(kLongestPause, first * 2^(n - 1)). `state` is the
// caller's xorshift64* generator, seeded from the clock and its own address
// on first use.
double backoff_pause(double first, int n, uint64_t& state);

}  // namespace drellin
