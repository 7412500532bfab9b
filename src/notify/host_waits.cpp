/*
 * Lets a report wait on the interpreter's condition of reports in flight, not on the OS thread,
 * when the host has replaced the thread or time functions. A waiter takes the lock, looks at what
 * it waits for, and calls wait() until that is there; the side that changes it calls wake()
 * afterwards, without the lock. Both sides share a count of waiters, which lets wake() return
 * without calling into Python when nobody waits.
 */
#include "notify/host_waits.h"

#include <atomic>

#include "notify/in_flight.h"
#include "notify/monitor.h"
#include "notify/state.h"

namespace drellin {

namespace {

// Whether `module`.`name`, as sys.modules has it now, is a function of C:
// a module that is not imported yet is the interpreter's own.
bool is_c_function(PyObject* module, PyObject* name) {
  // The lookups can raise, so an error already on its way is set aside and put back, and their own
  // is dropped. A module without the attribute counts as replaced.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref found = Ref::steal(PyImport_GetModule(module));
  Ref attribute = found ? Ref::steal(PyObject_GetAttr(found.get(), name)) : Ref();
  const bool native = !found || (attribute && PyCFunction_Check(attribute.get()));
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  return native;
}

std::atomic_ref<int> waiters(CoreState& st) {
  return std::atomic_ref<int>(notify_of(st).host_waiters);
}

}  // namespace

bool HostWaits::wanted(CoreState& st) {
  return !is_c_function(notify_of(st).str.time_module, notify_of(st).str.sleep) ||
         !is_c_function(st.str.threading, notify_of(st).str.get_ident);
}

int HostWaits::lock() {
  PyObject* cond = reports_condition(st_);
  if (!cond) return -1;
  Ref locked = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st_).str.acquire));
  if (!locked) return -1;
  // Set only once the lock is held, so that unlock(), which the destructor also calls, does
  // nothing after a failed lock().
  cond_ = cond;
  waiters(st_).fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

void HostWaits::unlock() {
  if (!cond_) return;
  waiters(st_).fetch_sub(1, std::memory_order_acq_rel);
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(cond_, notify_of(st_).str.release_));
  if (!done) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  cond_ = nullptr;
}

int HostWaits::wait(double until) {
  double left = until - monotonic_now();
  if (left <= 0) return 0;
  // With 2.5 seconds left this waits at most 0.1 and returns 0, as it does for a wake or a passed
  // deadline: the caller must look again at its own condition.
  if (left > kLookAgain) left = kLookAgain;
  Ref seconds = Ref::steal(PyFloat_FromDouble(left));
  Ref woken =
      seconds ? Ref::steal(PyObject_CallMethodOneArg(cond_, notify_of(st_).str.wait, seconds.get()))
              : Ref();
  return woken ? 0 : -1;
}

void HostWaits::wake(CoreState& st) {
  if (waiters(st).load(std::memory_order_acquire) == 0) return;
  PyObject* cond = notify_of(st).in_flight.cond;  // made by the first waiter
  if (!cond) return;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref locked = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.acquire));
  if (locked) {
    Ref woken = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.notify_all));
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.release_));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

unsigned long host_thread_ident(CoreState& st) {
  if (!HostWaits::wanted(st)) return PyThread_get_thread_ident();
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref threading = Ref::steal(PyImport_GetModule(st.str.threading));
  Ref ident =
      threading
          ? Ref::steal(PyObject_CallMethodNoArgs(threading.get(), notify_of(st).str.get_ident))
          : Ref();
  // The mask cuts an int too large for unsigned long instead of raising; a failed call falls back
  // to the OS thread's ident.
  const unsigned long id = ident && PyLong_Check(ident.get())
                               ? PyLong_AsUnsignedLongMask(ident.get())
                               : PyThread_get_thread_ident();
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  return id;
}

}  // namespace drellin
