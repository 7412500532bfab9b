#include "notify/deadline.h"

#include "core/glibc.h"
#include "notify/monitor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace drellin {

namespace {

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

}  // namespace drellin
