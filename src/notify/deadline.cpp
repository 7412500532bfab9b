#include "notify/deadline.h"

#include "core/glibc.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>

namespace drellin {

namespace {

// Saturates: a moment past what time_t holds (or before 0) is clamped to
// its range instead of overflowing the conversion.
timespec to_timespec(double seconds) {
  constexpr double kLatest = 1e15;  // about 30 million years: within time_t, exact in a double
  if (!(seconds > 0)) return {0, 0};
  if (seconds > kLatest) seconds = kLatest;
  double whole;
  const double fraction = std::modf(seconds, &whole);
  long nanoseconds = static_cast<long>(fraction * 1e9);
  if (nanoseconds > 999999999) nanoseconds = 999999999;
  return {static_cast<time_t>(whole), nanoseconds};
}

// A mutex and a condition variable on the monotonic clock. Plain pthread
// primitives, so that a forked child can make them anew: the threads that
// held them do not exist there.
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

// The connections of the process, and the one back-off they share: after a
// transient refusal no report of the process connects before `closed_until`,
// and each refusal in a row doubles the pause, so that reports refused
// together wait together instead of each retrying on its own.
constexpr long kNoWindow = LONG_MAX;

struct Connections {
  Monitor monitor;
  long in_use;
  double closed_until;
  int refusals;     // transient refusals, less one for each message accepted since
  long window;      // connections allowed at once since the last refusal (grows back to the limit)
  uint64_t jitter;  // xorshift state of the pauses' jitter
} connections;

pthread_once_t once = PTHREAD_ONCE_INIT;

}  // namespace

// One watched connection; `fd` is our own duplicate of the socket's
// descriptor, so a number that the socket's owner closed and the process
// reused is never touched.
struct Watched {
  int fd;
  double deadline;
  bool fired;
  Watched* next;
};

struct Watchdog {
  Monitor monitor;
  Watched* head;  // every watched connection, in no order
  bool running;

  // Shuts down each connection whose deadline has passed, then sleeps until
  // the next deadline or a new connection. It never touches the interpreter.
  static void* run(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the interpreter's threads' business
    watchdog.monitor.lock();
    for (;;) {
      const double now = monotonic_now();
      double next = std::numeric_limits<double>::infinity();
      for (Watched* w = watchdog.head; w; w = w->next) {
        if (w->fired) continue;
        if (w->deadline <= now) {
          // Wakes the send or receive the notification thread waits in, and
          // makes every later one fail at once.
          shutdown(w->fd, SHUT_RDWR);
          w->fired = true;
        } else if (w->deadline < next) {
          next = w->deadline;
        }
      }
      watchdog.monitor.wait_until(next);
    }
    return nullptr;
  }

  static Watchdog watchdog;
};

Watchdog Watchdog::watchdog = {};

namespace {

void init_after_fork() {
  Watchdog::watchdog.monitor.init();
  Watchdog::watchdog.head = nullptr;  // their threads are not in the child
  Watchdog::watchdog.running = false;
  connections.monitor.init();
  connections.in_use = 0;
  connections.closed_until = 0;
  connections.refusals = 0;
  connections.window = kNoWindow;
}

void init_once() {
  init_after_fork();
  pthread_atfork(nullptr, nullptr, init_after_fork);
}

}  // namespace

double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int ConnectionWatch::watch(PyObject* sock) {
  release();
  Ref fileno = Ref::steal(PyObject_CallMethod(sock, "fileno", nullptr));
  if (!fileno) return -1;
  const int fd = PyLong_AsInt(fileno.get());
  if (fd == -1 && PyErr_Occurred()) return -1;
  // Raw memory: the watchdog frees nothing, and the owner may free it without the GIL.
  auto* entry = static_cast<Watched*>(PyMem_RawMalloc(sizeof(Watched)));
  if (!entry) {
    PyErr_NoMemory();
    return -1;
  }
  *entry = {fcntl(fd, F_DUPFD_CLOEXEC, 0), deadline_, false, nullptr};
  if (entry->fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    PyMem_RawFree(entry);
    return -1;
  }
  pthread_once(&once, init_once);
  Watchdog& dog = Watchdog::watchdog;
  dog.monitor.lock();
  if (!dog.running) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    dog.running = pthread_create(&thread, &attr, Watchdog::run, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  const bool running = dog.running;
  if (running) {
    entry->next = dog.head;
    dog.head = entry;
    pthread_cond_signal(&dog.monitor.cond);
  }
  dog.monitor.unlock();
  if (!running) {
    close(entry->fd);
    PyMem_RawFree(entry);
    PyErr_SetString(PyExc_RuntimeError, "cannot start the thread that keeps mail deadlines");
    return -1;
  }
  watched_ = entry;
  return 0;
}

void ConnectionWatch::release() {
  if (!watched_) return;
  Watchdog& dog = Watchdog::watchdog;
  dog.monitor.lock();
  for (Watched** link = &dog.head; *link; link = &(*link)->next) {
    if (*link == watched_) {
      *link = watched_->next;
      break;
    }
  }
  dog.monitor.unlock();
  fired_ = watched_->fired;
  close(watched_->fd);
  PyMem_RawFree(watched_);
  watched_ = nullptr;
}

bool ConnectionWatch::fired() const {
  if (!watched_) return fired_;
  Watchdog& dog = Watchdog::watchdog;
  dog.monitor.lock();
  const bool fired = watched_->fired;
  dog.monitor.unlock();
  return fired;
}

int acquire_connection(long limit, double latest) {
  pthread_once(&once, init_once);
  bool acquired = false;
  Py_BEGIN_ALLOW_THREADS;
  connections.monitor.lock();
  for (double now = monotonic_now(); now < latest; now = monotonic_now()) {
    if (now < connections.closed_until) {
      connections.monitor.wait_until(connections.closed_until < latest ? connections.closed_until
                                                                       : latest);
    } else if (connections.in_use >= limit || connections.in_use >= connections.window) {
      connections.monitor.wait_until(latest);
    } else {
      connections.in_use++;
      acquired = true;
      break;
    }
  }
  connections.monitor.unlock();
  Py_END_ALLOW_THREADS;
  return acquired;
}

namespace {

// Half to all of min(30 s, 0.5 s * 2^(refusals - 1)); called with the lock held.
double next_pause(int refusals) {
  uint64_t& x = connections.jitter;
  if (!x) x = (static_cast<uint64_t>(monotonic_now() * 1e9) ^ reinterpret_cast<uintptr_t>(&x)) | 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // xorshift64* (Vigna's multiplier below); its top 53 bits, the precision
  // of a double, as a fraction in [0, 1).
  constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;
  const double unit = static_cast<double>((x * kMultiplier) >> 11) * 0x1p-53;
  double ceiling = kFirstPause;
  for (int i = 1; i < refusals && ceiling < kLongestPause; i++) ceiling *= 2;
  if (ceiling > kLongestPause) ceiling = kLongestPause;
  return ceiling / 2 * (1 + unit);
}

}  // namespace

void release_connection(ConnectionEnd end) {
  connections.monitor.lock();
  if (connections.in_use > 0) connections.in_use--;
  if (end == ConnectionEnd::kRefused) {
    // After the pause one report tries first, and each accepted message lets
    // one more connect at once, up to the limit: the reports behind a
    // refusal do not all meet the server's limit again together.
    connections.window = 1;
    connections.refusals++;
    const double until = monotonic_now() + next_pause(connections.refusals);
    if (until > connections.closed_until) connections.closed_until = until;
  } else if (end == ConnectionEnd::kAccepted) {
    if (connections.window < kNoWindow) connections.window++;
    // One step back, not all the way: a server that limits a rate refuses
    // again as soon as the pace picks up, and a run of accepted messages
    // brings the pause down step by step.
    if (connections.refusals > 0) connections.refusals--;
  }
  pthread_cond_broadcast(&connections.monitor.cond);
  connections.monitor.unlock();
}

}  // namespace drellin
