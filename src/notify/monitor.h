// A mutex and a condition variable on the monotonic clock, for the
// notification's process-wide parts (the deadline watchdog, the connection
// limit). Plain pthread primitives, so that a forked child can make them
// anew: the threads that held them do not exist there.
#pragma once

#include "core/glibc.h"

#include <pthread.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace drellin {

// Seconds on the monotonic clock.
double monotonic_now();

// Saturates: a moment past what time_t holds (or before 0) is clamped to
// its range instead of overflowing the conversion.
inline timespec to_timespec(double seconds) {
  constexpr double kLatest = 1e15;  // about 30 million years: within time_t, exact in a double
  if (!(seconds > 0)) return {0, 0};
  if (seconds > kLatest) seconds = kLatest;
  double whole;
  const double fraction = std::modf(seconds, &whole);
  long nanoseconds = static_cast<long>(fraction * 1e9);
  if (nanoseconds > 999999999) nanoseconds = 999999999;
  return {static_cast<time_t>(whole), nanoseconds};
}

struct Monitor {
  pthread_mutex_t mutex;
  pthread_cond_t cond;

  void init() {
    pthread_mutex_init(&mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
  void wait_until(double deadline) {
    if (deadline == std::numeric_limits<double>::infinity()) {
      pthread_cond_wait(&cond, &mutex);
    } else {
      const timespec until = to_timespec(deadline);
      pthread_cond_timedwait(&cond, &mutex, &until);
    }
  }
};

}  // namespace drellin
