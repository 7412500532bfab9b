#include "notify/send.h"

#include "core/compat.h"
#include "core/lookup.h"
#include "notify/attempt.h"
#include "notify/host_waits.h"
#include "notify/monitor.h"
#include "notify/retry.h"
#include "notify/settings.h"
#include "notify/slots.h"
#include "notify/state.h"

namespace drellin {

// The exception being raised, taken; a failure that lost its exception
// (memory pressure) gets the interpreter's own word for that.
Ref take_raised() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  return Ref::steal(PyErr_GetRaisedException());
}

Ref seconds_text(double seconds) {
  char* text = PyOS_double_to_string(seconds, 'g', 6, 0, nullptr);
  if (!text) return {};
  Ref result = Ref::steal(PyUnicode_FromString(text));
  PyMem_Free(text);
  return result;
}

namespace {

// Whether this is the main thread of the main interpreter, where signal
// handlers run: its waits wake for them. False when unknown.
bool on_main_thread() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const unsigned long id = compat::main_thread_ident();
  return id && id == PyThread_get_thread_ident();
}

}  // namespace

PyObject* MessageText::get(CoreState& st) {
  if (!text) text = Ref::steal(PyObject_CallMethodNoArgs(msg, notify_of(st).str.as_string));
  return text.get();
}

int send_report(CoreState& st, PyObject* msg, SendOutcome& result, PyObject* progress) {
  int& attempts = result.attempts;
  attempts = 0;
  // Every setting the send needs is there before any connection is made.
  const MailSettings& settings = notify_of(st).settings;
  if (settings.plain_refused) {
    PyErr_SetString(PyExc_RuntimeError,
                    "plain SMTP (smtp+plain://) is refused for a host that is not loopback "
                    "(127.0.0.0/8, ::1, localhost)");
    return -1;
  }
  // Plain SMTP to loopback logs in only where a code is set.
  if (require_setting(settings.smtp_host, "DRELLIN_SMTP_HOST") < 0 ||
      (!settings.plain && require_setting(settings.auth_code, "DRELLIN_AUTH_CODE") < 0)) {
    return -1;
  }
  const double deadline = monotonic_now() + notify_of(st).settings.deadline;
  Ref smtplib = lookup_global(st, st.str.smtplib);
  if (!smtplib) return -1;
  MessageText text{msg, Ref()};
  const long limit = notify_of(st).settings.max_connections;
  // The least time a connection needs: a second, or half the deadline when
  // that is shorter (so that a short deadline still makes its first attempt).
  const double least = notify_of(st).settings.deadline / 2 < kLeastTimeToConnect
                           ? notify_of(st).settings.deadline / 2
                           : kLeastTimeToConnect;
  // No attempt starts later than this: it could not finish.
  const double latest = deadline - least;
  const bool retries = notify_of(st).settings.retries;
  // Where the host's threads are its own (gevent's greenlets), the waits
  // are the host's too, and its primitives run the signal handlers.
  HostWaits host(st);
  Waits waits;
  if (HostWaits::wanted(st)) {
    waits.host = &host;
  } else {
    waits.interruptible = limit > 0 && on_main_thread();
  }
  Ref last;               // the last transient refusal: the reason when no attempt is left
  int deferrals = 0;      // of this report's message
  double not_before = 0;  // this report's own pause after a deferral
  for (;;) {
    if (last && (monotonic_now() >= latest || not_before < 0)) {
      PyErr_SetRaisedException(last.release());  // the last refusal is the reason
      return -1;
    }
    if (not_before > 0 && wait_until(not_before, waits) < 0) return -1;
    Slot* slot = nullptr;
    const int free = limit ? acquire_slot(limit, latest, notify_of(st).life, waits, &slot)
                           : monotonic_now() < latest;
    if (free < 0) return -1;
    if (!free) {
      if (last) {
        PyErr_SetRaisedException(last.release());
        return -1;
      }
      if (Ref seconds = seconds_text(notify_of(st).settings.deadline)) {
        PyErr_Format(PyExc_TimeoutError,
                     limit ? "no connection was free within the deadline of %U s"
                           : "too little was left of the deadline of %U s to connect",
                     seconds.get());
      }
      return -1;
    }
    attempts++;
    const Outcome outcome =
        attempt_send(st, smtplib.get(), text, deadline, retries, progress, result.flight);
    if (slot) {
      release_slot(slot, outcome == Outcome::kBusy   ? ConnectionEnd::kBusy
                         : outcome == Outcome::kSent ? ConnectionEnd::kAccepted
                                                     : ConnectionEnd::kOther);
      HostWaits::wake(st);
    }
    result.outcome = outcome;
    if (outcome != Outcome::kBusy && outcome != Outcome::kDeferred) {
      return outcome == Outcome::kSent ? 0 : -1;
    }
    last = take_raised();
    // A deferred message waits on its own; after a busy server the shared
    // pause (in acquire_slot) spaces the attempts.
    not_before =
        outcome == Outcome::kDeferred ? next_attempt(++deferrals, monotonic_now(), latest) : 0;
  }
}

}  // namespace drellin
