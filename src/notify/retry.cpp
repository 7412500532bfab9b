#include "notify/retry.h"

#include <cstdint>

#include "notify/backoff.h"

namespace drellin {

double next_attempt(int deferrals, double now, double latest) {
  if (now >= latest) return -1;
  // Per thread, so that reports deferred together spread out.
  thread_local uint64_t jitter = 0;
  const double at = now + backoff_pause(kFirstDeferralPause, deferrals, jitter);
  return at < latest ? at : latest;
}

}  // namespace drellin
