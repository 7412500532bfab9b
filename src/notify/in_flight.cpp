/*
 * Keeps a linked list of the reports being sent, so that a caller can wait for them and the exit
 * can record those it cuts off. report_begins lists an entry, the sender marks its phase, and
 * report_ends unlists it and wakes wait_in_flight. The list and its count are guarded by the lock
 * of a Python condition, while phase, daemon and the caller's return are atomics set without it.
 * An entry is counted by reference, and its claimed flag settles whether the report's own thread
 * or record_abandoned logs its loss.
 */
#include "notify/in_flight.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "notify/digest.h"
#include "notify/dropped.h"
#include "notify/host_waits.h"
#include "notify/monitor.h"
#include "notify/state.h"

namespace drellin {

namespace {

// The condition, made on first use from the interpreter's threading module
// as the host has it then (one that gevent patched waits on the hub), not
// from the module's `threading` global: a host may bind there what only
// starts threads.
}  // namespace

PyObject* reports_condition(CoreState& st) {
  std::atomic_ref<PyObject*> slot(notify_of(st).in_flight.cond);
  PyObject* cond = slot.load(std::memory_order_acquire);
  if (cond) return cond;
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref made =
      threading
          ? Ref::steal(PyObject_CallMethodNoArgs(threading.get(), notify_of(st).str.Condition))
          : Ref();
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // Several threads may get here at once. One whose exchange fails drops its own condition and
  // takes the winner's, since two conditions would mean two locks for one table. The table owns
  // it; callers get a borrowed pointer.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return made.release();
  }
  return expected;  // another thread's, made meanwhile
}

namespace {

bool lock(CoreState& st, PyObject* cond) {
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.acquire));
  return static_cast<bool>(done);
}

// Releases the condition's lock, keeping the error being raised, if any.
void unlock(CoreState& st, PyObject* cond) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.release_));
  if (!done) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

// The lock, taken for a step that must not fail: a second try after an
// interrupted one (a signal's handler raised in it); false if both failed.
bool lock_surely(CoreState& st, PyObject* cond) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  bool locked = lock(st, cond);
  if (!locked) {
    PyErr_Clear();
    locked = lock(st, cond);
    if (!locked) PyErr_Clear();
  }
  PyErr_SetRaisedException(pending.release());
  return locked;
}

constexpr const char kEntryCapsule[] = "drellin.report_in_flight";

void free_entry(InFlight* entry) {
  Py_DECREF(entry->func);
  PyMem_RawFree(entry);
}

void entry_capsule_free(PyObject* capsule) {
  if (auto* entry = static_cast<InFlight*>(PyCapsule_GetPointer(capsule, kEntryCapsule))) {
    release_entry(entry);
  } else {
    PyErr_Clear();
  }
}

}  // namespace

void release_entry(InFlight* entry) {
  // fetch_sub gives the count before it: with two references, the first release sees 2 and keeps
  // the entry, the second sees 1 and frees it.
  if (std::atomic_ref<int>(entry->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    free_entry(entry);
  }
}

// The capsule takes over one of the entry's references without adding one, and its destructor
// gives it back. If the capsule cannot be made, that reference is still the caller's.
Ref entry_capsule(InFlight* entry) {
  return Ref::steal(PyCapsule_New(entry, kEntryCapsule, entry_capsule_free));
}

InFlight* capsule_entry(PyObject* capsule) {
  return static_cast<InFlight*>(PyCapsule_GetPointer(capsule, kEntryCapsule));
}

InFlight* report_begins(CoreState& st, PyObject* func, DigestGroup* group,
                        PyObject* (*name_of)(CoreState&, PyObject*)) {
  PyObject* cond = reports_condition(st);
  if (!cond) return nullptr;
  auto* entry = static_cast<InFlight*>(PyMem_RawCalloc(1, sizeof(InFlight)));
  if (!entry) {
    PyErr_NoMemory();
    return nullptr;
  }
  // One reference is the table's, given up when the entry is unlisted; the other goes to the
  // caller of this function.
  entry->refs = 2;
  entry->listed = true;
  entry->func = Py_NewRef(func);
  entry->group = group;
  entry->name_of = name_of;
  entry->caller = PyThread_get_thread_ident();
  if (!lock(st, cond)) {
    free_entry(entry);
    return nullptr;
  }
  InFlightTable& table = notify_of(st).in_flight;
  entry->next = table.head;
  if (table.head) table.head->prev = entry;
  table.head = entry;
  table.count++;
  unlock(st, cond);
  return entry;
}

void caller_is_back(InFlight* entry) {
  // The store must come before the wake: a waiter about to sleep then finds the word no longer 0
  // and the kernel returns at once, so the wake is not missed.
  std::atomic_ref<uint32_t>(entry->caller_back).store(1, std::memory_order_release);
  syscall(SYS_futex, &entry->caller_back, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wait_for_caller(CoreState& st, InFlight* entry) {
  // On the caller's own thread this would wait for itself; where the host has its own threads, it
  // would block the OS thread they share.
  if (entry->caller == PyThread_get_thread_ident() || HostWaits::wanted(st)) return;
  std::atomic_ref<uint32_t> back(entry->caller_back);
  if (back.load(std::memory_order_acquire)) return;
  Py_BEGIN_ALLOW_THREADS;
  const double until = monotonic_now() + kCallerBack;
  // A futex wait can end early, on a signal for one, so the flag and the time left are looked at
  // again after each.
  for (double left = kCallerBack; !back.load(std::memory_order_acquire) && left > 0;
       left = until - monotonic_now()) {
    const timespec wait = to_timespec(left);
    syscall(SYS_futex, &entry->caller_back, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
  }
  Py_END_ALLOW_THREADS;
}

void set_phase(InFlight* entry, SendPhase phase) {
  std::atomic_ref<SendPhase>(entry->phase).store(phase, std::memory_order_release);
}

void set_daemon(InFlight* entry, bool daemon) {
  std::atomic_ref<bool>(entry->daemon).store(daemon, std::memory_order_release);
}

void report_ends(CoreState& st, InFlight* entry) {
  PyObject* cond = notify_of(st).in_flight.cond;
  if (!cond || !lock_surely(st, cond)) return;  // left for the exit, which records it
  InFlightTable& table = notify_of(st).in_flight;
  // A second call finds the entry unlisted and must not unlink it or give up the table's reference
  // again.
  if (!entry->listed) {
    unlock(st, cond);
    return;
  }
  entry->listed = false;
  if (entry->prev) {
    entry->prev->next = entry->next;
  } else {
    table.head = entry->next;
  }
  if (entry->next) entry->next->prev = entry->prev;
  table.count--;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref woken = Ref::steal(PyObject_CallMethodNoArgs(cond, notify_of(st).str.notify_all));
  if (!woken) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  unlock(st, cond);
  // Done after the unlock, because the last release also drops the function, which can run other
  // code.
  release_entry(entry);  // the table's
}

bool claim_record(CoreState& st, InFlight* entry) {
  PyObject* cond = notify_of(st).in_flight.cond;
  // Without the lock the answer is yes: a loss recorded twice is preferred to one not recorded.
  if (!cond || !lock_surely(st, cond)) return true;
  const bool first = !entry->claimed;
  entry->claimed = true;
  unlock(st, cond);
  return first;
}

// A negative timeout waits without limit and 0 only counts; the result is the number still in
// flight, or -1 with the error set. The condition's wait lets go of the lock while it sleeps, so
// reports can end meanwhile. With a timeout of 5, a wake after 2 seconds that leaves reports
// listed is followed by a wait of at most 3.
long wait_in_flight(CoreState& st, double timeout) {
  PyObject* cond = reports_condition(st);
  if (!cond || !lock(st, cond)) return -1;
  InFlightTable& table = notify_of(st).in_flight;
  const double until = timeout >= 0 ? monotonic_now() + timeout : 0;
  while (table.count > 0) {
    const double left = timeout >= 0 ? until - monotonic_now() : -1;
    if (timeout >= 0 && left <= 0) break;
    Ref seconds = Ref::steal(left >= 0 ? PyFloat_FromDouble(left) : Py_NewRef(Py_None));
    Ref woken =
        seconds ? Ref::steal(PyObject_CallMethodOneArg(cond, notify_of(st).str.wait, seconds.get()))
                : Ref();
    if (!woken) {
      unlock(st, cond);
      return -1;
    }
  }
  const long left = table.count;
  unlock(st, cond);
  return left;
}

void record_abandoned(CoreState& st) {
  PyObject* cond = notify_of(st).in_flight.cond;
  if (!cond || !lock_surely(st, cond)) return;
  // Taken out under the lock (their functions and groups held), recorded after it.
  struct Abandoned {
    Ref func;
    DigestGroup* group;
    PyObject* (*name_of)(CoreState&, PyObject*);
    bool handing;  // the server may have it
  };
  constexpr int kMostAtOnce = 64;
  Abandoned found[kMostAtOnce];
  int count = 0;
  for (InFlight* e = notify_of(st).in_flight.head; e && count < kMostAtOnce; e = e->next) {
    const SendPhase phase = std::atomic_ref<SendPhase>(e->phase).load(std::memory_order_acquire);
    if (e->claimed || phase == SendPhase::kAccepted ||
        !std::atomic_ref<bool>(e->daemon).load(std::memory_order_acquire)) {
      continue;
    }
    // Claimed under the lock, so that claim_record then refuses the report's own thread and a
    // further round skips the entry. The group is held because it is used after the lock is let
    // go.
    e->claimed = true;
    if (e->group) hold_group(e->group);
    found[count++] = {Ref::borrow(e->func), e->group, e->name_of, phase == SendPhase::kHanding};
  }
  const bool more = count == kMostAtOnce;
  unlock(st, cond);
  Ref before = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                                "the process exited before the report was sent"));
  Ref handing = Ref::steal(PyObject_CallFunction(
      PyExc_RuntimeError, "s", "the process exited while the server was taking the report"));
  if (!before || !handing) PyErr_Clear();
  for (int i = 0; i < count; i++) {
    const long occurrences = found[i].group ? pending_reports(st, found[i].group) : 1;
    SendOutcome outcome;
    if (found[i].handing) outcome.outcome = Outcome::kUnknown;
    log_dropped(st, found[i].func.get(), found[i].name_of,
                (found[i].handing ? handing : before).get(), outcome, occurrences);
    if (found[i].group) drop_group(found[i].group);
  }
  // With 150 entries to record, the rounds take 64, 64 and 22; exactly 64 cost one more round,
  // which finds none.
  if (more) record_abandoned(st);
}

void forget_in_flight(CoreState& st) {
  release_in_flight(st);
}

// Takes no lock, so nothing else may use the table meanwhile. An entry that still has another
// owner outlives the table, marked unlisted so that a later report_ends cannot unlink it. The head
// moves on before the release, which may free the entry.
void release_in_flight(CoreState& st) {
  InFlightTable& table = notify_of(st).in_flight;
  while (InFlight* entry = table.head) {
    table.head = entry->next;
    entry->listed = false;
    entry->prev = entry->next = nullptr;
    release_entry(entry);  // the table's
  }
  table.count = 0;
  Py_CLEAR(table.cond);
}

}  // namespace drellin
