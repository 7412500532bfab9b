#include "notify/slots.h"

#include "core/glibc.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>

#include "notify/backoff.h"
#include "notify/host_waits.h"
#include "notify/monitor.h"

namespace drellin {

struct Lifetime {
  std::atomic<int> refs;
  bool ended;  // guarded by the pool's lock
};

struct Slot {
  Lifetime* life;
  bool counted;  // false once its interpreter ended: it no longer counts
  Slot* next;    // the pool's taken slots
};

namespace {

constexpr long kNoWindow = LONG_MAX;

// The taken slots, and the one pause they share after the server said it
// is busy: no report connects before `closed_until`, and each such refusal
// in a row doubles the pause, so that reports refused together wait together
// instead of each retrying on its own.
struct Pool {
  Monitor monitor;
  long in_use;
  Slot* taken;
  double closed_until;
  int refusals;     // busy refusals, less one for each message accepted since
  long window;      // connections allowed at once since the last refusal (grows back to the limit)
  uint64_t jitter;  // xorshift state of the pauses' jitter
} pool;

pthread_once_t once = PTHREAD_ONCE_INIT;

void init_after_fork() {
  pool.monitor.init();
  pool.in_use = 0;
  pool.taken = nullptr;  // their threads are not in the child
  pool.closed_until = 0;
  pool.refusals = 0;
  pool.window = kNoWindow;
}

void init_once() {
  init_after_fork();
  pthread_atfork(nullptr, nullptr, init_after_fork);
}

// Signals are handled on the main thread only: a wait there wakes this often
// to let a handler (Ctrl-C's) run, and ends when it raises.
constexpr double kSignalSlice = 0.05;

// Waits on the pool's condition until `until`, at most a slice when
// `interruptible`; called with the lock held and the GIL released.
void wait_slice(double until, bool interruptible) {
  if (interruptible && until > monotonic_now() + kSignalSlice)
    until = monotonic_now() + kSignalSlice;
  pool.monitor.wait_until(until);
}

// With the GIL: whether a signal handler raised.
bool interrupted(bool interruptible) {
  return interruptible && PyErr_CheckSignals() < 0;
}

}  // namespace

Lifetime* new_lifetime() {
  auto* life = static_cast<Lifetime*>(PyMem_RawMalloc(sizeof(Lifetime)));
  if (!life) return nullptr;
  new (&life->refs) std::atomic<int>(2);
  life->ended = false;
  return life;
}

void release_lifetime(Lifetime* life) {
  if (life && life->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) PyMem_RawFree(life);
}

void end_lifetime(void* data) {
  auto* life = static_cast<Lifetime*>(data);
  pthread_once(&once, init_once);
  pool.monitor.lock();
  life->ended = true;
  // Its reports' threads are cut off and will never give their slots back.
  for (Slot** link = &pool.taken; *link;) {
    Slot* slot = *link;
    if (slot->life == life) {
      slot->counted = false;
      pool.in_use--;
      *link = slot->next;
    } else {
      link = &slot->next;
    }
  }
  pthread_cond_broadcast(&pool.monitor.cond);
  pool.monitor.unlock();
  release_lifetime(life);
}

namespace {

enum class Step { kTaken, kNone, kWait };

// One look at the pool for `taken`, with its lock held: taken, none left by
// `latest`, or a wait until `*until`.
Step look(long limit, double latest, Lifetime* life, Slot* taken, double* until) {
  const double now = monotonic_now();
  if (life->ended) return Step::kTaken;  // its thread is about to be cut off: it counts no more
  if (now >= latest && pool.in_use >= limit) return Step::kNone;
  if (now < latest && now < pool.closed_until) {
    *until = pool.closed_until < latest ? pool.closed_until : latest;
    return Step::kWait;
  }
  if (pool.in_use >= limit || (now < latest && pool.in_use >= pool.window)) {
    *until = latest;
    return Step::kWait;
  }
  pool.in_use++;
  taken->counted = true;
  taken->life->refs.fetch_add(1, std::memory_order_relaxed);
  taken->next = pool.taken;
  pool.taken = taken;
  return Step::kTaken;
}

// The host's way: the pool is read with the host's lock held (which a
// release's wake takes), and waited on through it.
Step acquire_hosted(long limit, double latest, Lifetime* life, HostWaits& host, Slot* taken) {
  if (host.lock() < 0) return Step::kWait;
  for (;;) {
    double until = 0;
    pool.monitor.lock();
    const Step step = look(limit, latest, life, taken, &until);
    pool.monitor.unlock();
    if (step != Step::kWait) {
      host.unlock();
      return step;
    }
    if (host.wait(until) < 0) {
      host.unlock();
      return Step::kWait;  // with the error set
    }
  }
}

}  // namespace

int acquire_slot(long limit, double latest, Lifetime* life, const Waits& waits, Slot** slot) {
  pthread_once(&once, init_once);
  auto* taken = static_cast<Slot*>(PyMem_RawMalloc(sizeof(Slot)));
  if (!taken) {
    PyErr_NoMemory();
    return -1;
  }
  *taken = {life, false, nullptr};
  Step step;
  if (waits.host) {
    step = acquire_hosted(limit, latest, life, *waits.host, taken);
  } else {
    for (;;) {
      double until = 0;
      Py_BEGIN_ALLOW_THREADS;
      pool.monitor.lock();
      step = look(limit, latest, life, taken, &until);
      if (step == Step::kWait) wait_slice(until, waits.interruptible);
      pool.monitor.unlock();
      Py_END_ALLOW_THREADS;
      if (step != Step::kWait) break;
      if (interrupted(waits.interruptible)) break;  // a wait that raised
    }
  }
  if (step != Step::kTaken) {  // kWait: the wait raised
    PyMem_RawFree(taken);
    return step == Step::kNone ? 0 : -1;
  }
  if (!taken->counted) taken->life = nullptr;
  *slot = taken;
  return 1;
}

void release_slot(Slot* slot, ConnectionEnd end) {
  pool.monitor.lock();
  if (slot->counted) {
    pool.in_use--;
    for (Slot** link = &pool.taken; *link; link = &(*link)->next) {
      if (*link == slot) {
        *link = slot->next;
        break;
      }
    }
  }
  if (end == ConnectionEnd::kBusy) {
    // After the pause one report tries first, and each accepted message lets
    // one more connect at once, up to the limit: the reports behind a
    // refusal do not all meet the server's limit again together.
    pool.window = 1;
    pool.refusals++;
    const double until = monotonic_now() + backoff_pause(kFirstPause, pool.refusals, pool.jitter);
    if (until > pool.closed_until) pool.closed_until = until;
  } else if (end == ConnectionEnd::kAccepted) {
    if (pool.window < kNoWindow) pool.window++;
    // One step back, not all the way: a server that limits a rate refuses
    // again as soon as the pace picks up, and a run of accepted messages
    // brings the pause down step by step.
    if (pool.refusals > 0) pool.refusals--;
  }
  pthread_cond_broadcast(&pool.monitor.cond);
  pool.monitor.unlock();
  Lifetime* life = slot->life;
  PyMem_RawFree(slot);
  release_lifetime(life);
}

int wait_until(double until, const Waits& waits) {
  pthread_once(&once, init_once);
  if (waits.host) {
    HostWaits& host = *waits.host;
    if (host.lock() < 0) return -1;
    int result = 0;
    while (result == 0 && monotonic_now() < until) result = host.wait(until);
    host.unlock();
    return result;
  }
  for (;;) {
    bool done = false;
    Py_BEGIN_ALLOW_THREADS;
    pool.monitor.lock();
    if (monotonic_now() >= until) {
      done = true;
    } else {
      // Woken early by any release: the loop waits again.
      wait_slice(until, waits.interruptible);
    }
    pool.monitor.unlock();
    Py_END_ALLOW_THREADS;
    if (done) return 0;
    if (interrupted(waits.interruptible)) return -1;
  }
}

}  // namespace drellin
