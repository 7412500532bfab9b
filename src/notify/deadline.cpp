#include "notify/deadline.h"

#include "core/glibc.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

struct Connections {
  Monitor monitor;
  long in_use;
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

int acquire_connection(long limit, double deadline) {
  pthread_once(&once, init_once);
  bool acquired;
  Py_BEGIN_ALLOW_THREADS;
  connections.monitor.lock();
  while (connections.in_use >= limit && monotonic_now() < deadline) {
    connections.monitor.wait_until(deadline);
  }
  acquired = connections.in_use < limit;
  if (acquired) connections.in_use++;
  connections.monitor.unlock();
  Py_END_ALLOW_THREADS;
  return acquired;
}

void release_connection() {
  connections.monitor.lock();
  if (connections.in_use > 0) connections.in_use--;
  pthread_cond_signal(&connections.monitor.cond);
  connections.monitor.unlock();
}

void sleep_released(double seconds) {
  if (!(seconds > 0)) return;
  const timespec until = to_timespec(monotonic_now() + seconds);
  Py_BEGIN_ALLOW_THREADS;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  Py_END_ALLOW_THREADS;
}

}  // namespace drellin
