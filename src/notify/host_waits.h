// The waits of a report where the host's threads are not the OS's.
//
// A host that replaced threading, socket and time with its own (gevent's
// monkey-patching runs each "thread" as a greenlet of one OS thread) must
// not see a report block the OS thread: a report that waited for a free
// connection with the GIL released on a native condition stopped the hub,
// and every greenlet of the host with it. So where time.sleep or
// threading.get_ident is not the interpreter's own C function, a report's
// waits (a free connection, a pause, a digest's window) go through the
// interpreter's condition of reports in flight (notify/in_flight.h), which
// the host's threading made, and what ends them wakes it. A wait there also
// looks again every kLookAgain seconds: a connection given back by another
// interpreter, or by a native thread of the host, wakes no such condition.
// A host whose time.sleep is merely a test's mock waits this way too, which
// is slower to wake but as correct.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

class HostWaits {
 public:
  static constexpr double kLookAgain = 0.1;

  // Whether the host's threads are its own (see above). Never raises.
  static bool wanted(CoreState& st);

  explicit HostWaits(CoreState& st) : st_(st) {}
  HostWaits(const HostWaits&) = delete;
  HostWaits& operator=(const HostWaits&) = delete;
  ~HostWaits() { unlock(); }

  // Takes the condition's lock, which the wakers take too: what a waiter
  // reads under it cannot change unseen before it waits. -1 with the error
  // set (a signal's handler raised, say).
  int lock();
  void unlock();
  // Waits, with the lock held, until `until` (on the monotonic clock), a
  // wake, or kLookAgain; -1 with the error set.
  int wait(double until);

  // Wakes the interpreter's waits of this kind, if any wait. Never raises;
  // called without the lock.
  static void wake(CoreState& st);

 private:
  CoreState& st_;
  PyObject* cond_ = nullptr;  // the interpreter's, while locked
};

// The caller's thread as the host counts threads: threading.get_ident()
// where the host's threads are its own, else the OS thread's. Never raises.
unsigned long host_thread_ident(CoreState& st);

}  // namespace drellin
