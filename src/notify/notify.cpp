#include "notify/notify.h"

#include <time.h>

#include <cmath>
#include <iterator>
#include <utility>

#include "core/compat.h"
#include "core/lookup.h"
#include "notify/compose.h"
#include "notify/connect_guard.h"
#include "notify/digest.h"
#include "notify/dropped.h"
#include "notify/identity.h"
#include "notify/in_flight.h"
#include "notify/send.h"
#include "notify/settings.h"
#include "notify/state.h"
#include "notify/texts.h"

namespace drellin {

int start_thread(CoreState& st, PyObject* target, InFlight* flight) {
  Ref threading = lookup_global(st, st.str.threading);
  if (!threading) return -1;
  Ref thread_class = Ref::steal(PyObject_GetAttr(threading.get(), st.str.Thread));
  if (!thread_class) return -1;
  PyObject* args[] = {target};
  Ref thread =
      Ref::steal(PyObject_Vectorcall(thread_class.get(), args, 0, notify_of(st).kwnames_target));
  if (!thread) return -1;
  if (flight) {
    // Whether the exit waits for it; a thread that does not say is taken for a daemon.
    PyObject* daemon = nullptr;
    if (PyObject_GetOptionalAttr(thread.get(), notify_of(st).str.daemon, &daemon) < 0)
      PyErr_Clear();
    Ref daemon_ref = Ref::steal(daemon);
    set_daemon(flight, !daemon || PyObject_IsTrue(daemon) != 0);
    PyErr_Clear();
  }
  Ref started = Ref::steal(PyObject_CallMethodNoArgs(thread.get(), st.str.start));
  if (flight) caller_is_back(flight);
  return started ? 0 : -1;
}

PyObject* formatted(CoreState& st, PyObject* value) {
  return PyObject_Format(value, st.str.empty);
}

// A report is never lost because one of the caller's values cannot be
// turned into text: a conversion that raises (an Exception, not a
// KeyboardInterrupt) gives the placeholder.
PyObject* printable(Ref text, PyObject* value) {
  if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text.release();
  PyErr_Clear();
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!type_name) return nullptr;
  return PyUnicode_FromFormat("<unprintable %U object>", type_name.get());
}

// func.__name__, formatted; repr(func) for a callable without a usable name
// (a functools.partial, a callable instance).
PyObject* function_name(CoreState& st, PyObject* func) {
  Ref name = Ref::steal(PyObject_GetAttr(func, notify_of(st).str.dunder_name));
  PyObject* text = name ? formatted(st, name.get()) : nullptr;
  if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text;
  PyErr_Clear();
  return printable(Ref::steal(PyObject_Repr(func)), func);
}

namespace {

// The body of a notification mail: nine literal pieces around eight values.
constexpr const char* kBodyLiterals[] = {
    DRELLIN_GREETING DRELLIN_LINE DRELLIN_USER,
    DRELLIN_LINE DRELLIN_TIME,
    DRELLIN_LINE DRELLIN_FUNCTION,
    DRELLIN_LINE DRELLIN_TYPE,
    DRELLIN_LINE DRELLIN_ERROR,
    DRELLIN_LINE DRELLIN_TRACE,
    DRELLIN_LINE DRELLIN_ARGS,
    DRELLIN_LINE DRELLIN_KWARGS,
    DRELLIN_FOOTER,
};
// Literals and values alternate, the body starting and ending with a literal.
constexpr int kBodyPieces = 2 * static_cast<int>(std::size(kBodyLiterals)) - 1;
static_assert(kBodyPieces == 17);
constexpr const char kSubject[] = DRELLIN_SUBJECT;
constexpr const char kTimeFormat[] = "%Y-%m-%d %H:%M:%S";

static_assert(std::size(kBodyLiterals) == std::size(NotifyState{}.body_literals));

int init_texts(CoreState& st) {
  for (size_t i = 0; i < std::size(kBodyLiterals); i++) {
    if (!(notify_of(st).body_literals[i] = PyUnicode_FromString(kBodyLiterals[i]))) return -1;
  }
  if (!(notify_of(st).time_format = PyUnicode_FromString(kTimeFormat))) return -1;
  if (!(notify_of(st).zoned_time_format = PyUnicode_FromString("%Y-%m-%d %H:%M:%S %z"))) return -1;
  return (notify_of(st).subject = PyUnicode_FromString(kSubject)) ? 0 : -1;
}

PyObject* local_time(CoreState& st) {
  Ref datetime = lookup_global(st, st.str.datetime);
  if (!datetime) return nullptr;
  Ref now = Ref::steal(PyObject_CallMethodNoArgs(datetime.get(), notify_of(st).str.now));
  if (!now) return nullptr;
  Ref text = Ref::steal(
      PyObject_CallMethodOneArg(now.get(), notify_of(st).str.strftime, notify_of(st).time_format));
  if (!text) return nullptr;
  return formatted(st, text.get());
}

// The i-th value of the body, in the order the values appear.
PyObject* body_value(CoreState& st, int i, PyObject* const* captured) {
  switch (i) {
    case 0:
      return printable(Ref::steal(formatted(st, captured[kUsername])), captured[kUsername]);
    case 1:
      return local_time(st);
    case 2:
      return function_name(st, captured[kFunc]);
    case 3: {  // the class itself, not its name; owned, as its __format__ may re-class the error
      Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(captured[kError])));
      return printable(Ref::steal(formatted(st, type.get())), type.get());
    }
    case 4:
      return printable(Ref::steal(PyObject_Str(captured[kError])), captured[kError]);
    case 5:
      return printable(Ref::steal(formatted(st, captured[kTrace])), captured[kTrace]);
    case 6:
      return printable(Ref::steal(formatted(st, captured[kArgs])), captured[kArgs]);
    default:
      return printable(Ref::steal(formatted(st, captured[kKwargs])), captured[kKwargs]);
  }
}

// The composed body. A value is converted only once those before it are, so a
// failing conversion leaves the later values unread.
Ref compose_body(CoreState& st, PyObject* const* captured) {
  constexpr int kValues = kBodyPieces / 2;
  Ref pieces = Ref::steal(PyTuple_New(kBodyPieces));
  if (!pieces) return {};
  for (int i = 0; i < kValues; i++) {
    PyTuple_SET_ITEM(pieces.get(), 2 * i, Py_NewRef(notify_of(st).body_literals[i]));
    PyObject* value = body_value(st, i, captured);
    if (!value) return {};  // the tuple's unfilled slots are null, which it frees safely
    PyTuple_SET_ITEM(pieces.get(), 2 * i + 1, value);
  }
  PyTuple_SET_ITEM(pieces.get(), kBodyPieces - 1, Py_NewRef(notify_of(st).body_literals[kValues]));
  return Ref::steal(PyUnicode_Join(st.str.empty, pieces.get()));
}

// The domain of the account's address, for the Message-ID; the server's name
// for an account without one.
Ref message_id_domain(CoreState& st) {
  PyObject* account = notify_of(st).settings.mail_account;
  const Py_ssize_t at = PyUnicode_FindChar(account, '@', 0, PyUnicode_GET_LENGTH(account), -1);
  if (at == -2) return {};
  if (at >= 0 && at + 1 < PyUnicode_GET_LENGTH(account)) {
    return Ref::steal(PyUnicode_Substring(account, at + 1, PyUnicode_GET_LENGTH(account)));
  }
  return Ref::borrow(notify_of(st).settings.host ? notify_of(st).settings.host
                                                 : notify_of(st).str.localhost);
}

// Date (local time, RFC 5322 form) and Message-ID, as every message needs.
int date_and_id(CoreState& st, PyObject* msg) {
  Ref utils = Ref::steal(PyImport_ImportModule("email.utils"));
  if (!utils) return -1;
  Ref formatdate = Ref::steal(PyObject_GetAttr(utils.get(), notify_of(st).str.formatdate));
  if (!formatdate) return -1;
  PyObject* date_args[] = {Py_True};
  Ref date = Ref::steal(
      PyObject_Vectorcall(formatdate.get(), date_args, 0, notify_of(st).kwnames_localtime));
  if (!date || PyObject_SetItem(msg, notify_of(st).str.Date, date.get()) < 0) return -1;
  Ref domain = message_id_domain(st);
  if (!domain) return -1;
  Ref make_msgid = Ref::steal(PyObject_GetAttr(utils.get(), notify_of(st).str.make_msgid));
  if (!make_msgid) return -1;
  PyObject* id_args[] = {domain.get()};
  Ref id =
      Ref::steal(PyObject_Vectorcall(make_msgid.get(), id_args, 0, notify_of(st).kwnames_domain));
  if (!id) return -1;
  return PyObject_SetItem(msg, notify_of(st).str.Message_ID, id.get());
}

int notify(CoreState& st, PyObject* const* captured, SendOutcome& outcome) {
  PyObject* kwargs = captured[kKwargs];

  Ref content;
  PyObject* given = nullptr;
  if (PyDict_GetItemRef(kwargs, notify_of(st).str.content, &given) < 0) return -1;
  Ref given_ref = Ref::steal(given);
  const int from_caller = given ? PyObject_IsTrue(given) : 0;
  if (from_caller < 0) return -1;
  content = from_caller ? std::move(given_ref) : compose_body(st, captured);
  if (!content) return -1;
  Ref function = Ref::steal(function_identity(st, captured[kFunc]));
  Ref error = function ? Ref::steal(error_identity(Py_TYPE(captured[kError]))) : Ref();
  if (!error) return -1;
  // The subject names the failure only where the host asked for it.
  Ref subject = notify_of(st).settings.subject_names_function
                    ? Ref::steal(PyUnicode_FromFormat("%U %U %U", notify_of(st).subject,
                                                      function.get(), error.get()))
                    : Ref::borrow(notify_of(st).subject);
  if (!subject) return -1;
  const MailFailure failure = {function.get(), error.get()};
  return send_mail(st, content.get(), subject.get(), 0, &failure, 1, outcome, nullptr);
}

}  // namespace

int send_mail(CoreState& st, PyObject* content, PyObject* subject, long occurrences,
              const MailFailure* failures, int nfailures, SendOutcome& outcome,
              PyObject* progress) {
  Ref multipart = lookup_global(st, st.str.MIMEMultipart);
  if (!multipart) return -1;
  Ref msg = Ref::steal(PyObject_CallNoArgs(multipart.get()));
  if (!msg) return -1;
  if (require_setting(notify_of(st).settings.mail_account, "DRELLIN_MAIL_ACCOUNT") < 0) return -1;
  if (PyObject_SetItem(msg.get(), notify_of(st).str.From, notify_of(st).settings.mail_account) <
          0 ||
      PyObject_SetItem(msg.get(), notify_of(st).str.To, notify_of(st).settings.mail_account) < 0 ||
      PyObject_SetItem(msg.get(), notify_of(st).str.Subject, subject) < 0) {
    return -1;
  }
  if (occurrences > 0) {
    Ref count = Ref::steal(PyUnicode_FromFormat("%ld", occurrences));
    if (!count ||
        PyObject_SetItem(msg.get(), notify_of(st).str.X_Drellin_Occurrences, count.get()) < 0)
      return -1;
  }
  if (date_and_id(st, msg.get()) < 0) return -1;
  // One pair a failure (setting an item again adds another header).
  for (int i = 0; i < nfailures; i++) {
    for (auto [name, value] :
         {std::pair{notify_of(st).str.X_Drellin_Function, failures[i].function},
          std::pair{notify_of(st).str.X_Drellin_Error, failures[i].error}}) {
      if (!value) continue;
      Ref header = header_value(value);
      if (!header || PyObject_SetItem(msg.get(), name, header.get()) < 0) return -1;
    }
  }
  Ref text_class = lookup_global(st, st.str.MIMEText);
  if (!text_class) return -1;
  Ref part = Ref::steal(
      PyObject_CallFunctionObjArgs(text_class.get(), content, notify_of(st).str.plain, nullptr));
  if (!part) return -1;
  Ref attached =
      Ref::steal(PyObject_CallMethodOneArg(msg.get(), notify_of(st).str.attach, part.get()));
  if (!attached) return -1;

  return send_report(st, msg.get(), outcome, progress);
}

namespace {

// Runs on the notification thread. Whatever derives from Exception is
// dropped: reporting one failure must never raise another in the host. The
// host sees it only if it attached a handler to the module's logger.
PyObject* ss_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  Ref closure = Ref::borrow(fn->closure);  // (the captured values, the report's entry)
  if (!closure) Py_RETURN_NONE;            // the collector cleared it: the report went with it
  Ref record = Ref::borrow(PyTuple_GET_ITEM(closure.get(), 0));
  InFlight* flight = capsule_entry(PyTuple_GET_ITEM(closure.get(), 1));
  if (!flight) return nullptr;
  // The caller of s waits in thread.start() for this thread to start, and
  // then for the GIL, which native code holds until it waits on the server
  // (the interpreter asks for it back only after its switch interval, 5 ms).
  wait_for_caller(st, flight);
  PyObject* const* captured = &PyTuple_GET_ITEM(record.get(), 0);
  SendOutcome outcome;
  outcome.flight = flight;
  const int sent = notify(st, captured, outcome);
  Ref error = sent == 0 ? Ref() : Ref::steal(PyErr_GetRaisedException());
  // A failure that lost its exception (memory pressure) is dropped too.
  const bool fatal = error && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception);
  if (sent != 0 && !fatal && claim_record(st, flight)) {  // unless the exit gave it already
    log_dropped(st, captured[kFunc], function_name, error.get(), outcome);
  }
  report_ends(st, flight);
  if (fatal) {
    PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  Py_RETURN_NONE;
}

FunctionSpec ss_spec = {.name = "ss", .qualname = "Drellin.s.<locals>.ss", .body = ss_body};

PyObject* s_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  Ref record = Ref::steal(tuple_from_array(argv, kCaptured));
  if (!record) return nullptr;
  if (notify_of(st).settings.digest > 0) {
    const int joined = join_digest(st, record.get());
    if (joined < 0) return nullptr;
    if (joined) Py_RETURN_NONE;  // its digest's thread mails it
  }
  // In flight from here until its thread has mailed it or given its record.
  InFlight* flight = report_begins(st, argv[kFunc], nullptr, function_name);
  if (!flight) return nullptr;
  Ref entry = entry_capsule(flight);
  if (!entry) release_entry(flight);
  Ref closure = entry ? Ref::steal(PyTuple_Pack(2, record.get(), entry.get())) : Ref();
  Ref ss = closure ? make_function(st, ss_spec, closure.get()) : Ref();
  if (!ss || start_thread(st, ss.get(), flight) < 0) {
    // `s` raises: it made no report. (A thread that ran all the same, its
    // start() raising after, ends it again, which changes nothing.)
    Ref error = Ref::steal(PyErr_GetRaisedException());
    report_ends(st, flight);
    PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The operator's test mail (python -m drellintools.mailcheck), sent on the
// calling thread the way a report is: None once sent; else (reason, error),
// the reason as a dropped report's record gives it.
PyObject* send_test_mail_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  PyObject* progress = argv[1] == Py_None ? nullptr : argv[1];
  SendOutcome outcome;
  if (send_mail(st, argv[0], notify_of(st).subject, 0, nullptr, 0, outcome, progress) == 0)
    Py_RETURN_NONE;
  Ref error = Ref::steal(PyErr_GetRaisedException());
  if (error && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  Ref reason = report_reason(st, error.get(), outcome.attempts);
  if (!reason) return nullptr;
  return Py_BuildValue("(OOO)", reason.get(), error ? error.get() : Py_None,
                       outcome.maybe_delivered() ? Py_True : Py_False);
}

// `_flush(timeout=None)`: the pending digests mailed now, then a wait of at
// most `timeout` seconds (None: as long as it takes) for the reports in
// flight; how many are left.
PyObject* flush_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  double timeout = -1;
  if (argv[0] != Py_None) {
    timeout = PyFloat_AsDouble(argv[0]);
    if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
    if (std::isnan(timeout) || timeout < 0) {
      PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number or None");
      return nullptr;
    }
  }
  flush_digests(st, false);
  const long left = wait_in_flight(st, timeout);
  return left < 0 ? nullptr : PyLong_FromLong(left);
}

// threading's exit, before it joins the threads: pending digests go at once
// (reports from here on are mailed on their own), the reports in flight get
// the exit's budget, and each one a daemon thread still has then gets its
// record: the interpreter will not wait for that thread.
PyObject* at_exit_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  flush_digests(st, true);
  if (wait_in_flight(st, notify_of(st).settings.exit_budget) < 0) PyErr_Clear();
  record_abandoned(st);
  Py_RETURN_NONE;
}

// A forked child has only the thread that forked: it forgets the reports and
// digests of its parent's threads, which the parent mails.
PyObject* after_fork_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  forget_in_flight(st);
  forget_digests(st);
  Py_RETURN_NONE;
}

FunctionSpec at_exit_spec = {.name = "_at_exit", .qualname = "_at_exit", .body = at_exit_body};

FunctionSpec after_fork_spec = {
    .name = "_forget_reports", .qualname = "_forget_reports", .body = after_fork_body};

// The exit's hook, through threading's own (what concurrent.futures uses),
// and the forked child's, in the main interpreter. Imported while the
// interpreter already shuts down (from an atexit function), the module mails
// each report on its own at once.
int init_exit(CoreState& st) {
  Ref at_exit = make_function(st, at_exit_spec);
  if (!at_exit) return -1;
  const int registered = compat::register_thread_exit(at_exit.get());
  if (registered < 0) return -1;
  if (registered == 1) flush_digests(st, true);                         // shutting down already
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;  // no fork there
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref at_fork =
      os ? Ref::steal(PyObject_GetAttr(os.get(), notify_of(st).str.register_at_fork)) : Ref();
  Ref forget = at_fork ? make_function(st, after_fork_spec) : Ref();
  Ref kwnames = forget ? Ref::steal(PyTuple_Pack(1, notify_of(st).str.after_in_child)) : Ref();
  if (!kwnames) return -1;
  PyObject* args[] = {forget.get()};
  Ref done = Ref::steal(PyObject_Vectorcall(at_fork.get(), args, 0, kwnames.get()));
  return done ? 0 : -1;
}

PyObject* mail_settings_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  return mail_settings_dict(notify_of(st).settings);
}

int init_notify_names(CoreState& st) {
  if (notify_of(st).str.init() < 0) return -1;
  if (keyword_names(notify_of(st).kwnames_target, notify_of(st).str.target) < 0 ||
      keyword_names(notify_of(st).kwnames_context, notify_of(st).str.context) < 0 ||
      keyword_names(notify_of(st).kwnames_timeout, notify_of(st).str.timeout) < 0 ||
      keyword_names(notify_of(st).kwnames_localtime, notify_of(st).str.localtime) < 0 ||
      keyword_names(notify_of(st).kwnames_domain, notify_of(st).str.domain) < 0) {
    return -1;
  }
  notify_of(st).kwnames_timeout_context =
      PyTuple_Pack(2, notify_of(st).str.timeout, notify_of(st).str.context);
  return notify_of(st).kwnames_timeout_context ? 0 : -1;
}

}  // namespace

FunctionSpec s_spec = {
    .name = "s",
    .qualname = "Drellin.s",
    .params = {"func", "error", "trace", "username"},
    .nparams = 4,
    .ndefaults = 1,
    .varargs = "args",
    .varkw = "kwargs",
    .body = s_body,
};

FunctionSpec send_test_mail_spec = {
    .name = "_send_test_mail",
    .qualname = "_send_test_mail",
    .params = {"body", "progress"},
    .nparams = 2,
    .ndefaults = 1,
    .body = send_test_mail_body,
};

FunctionSpec flush_spec = {
    .name = "_flush",
    .qualname = "_flush",
    .params = {"timeout"},
    .nparams = 1,
    .ndefaults = 1,
    .body = flush_body,
};

FunctionSpec mail_settings_spec = {
    .name = "_mail_settings",
    .qualname = "_mail_settings",
    .body = mail_settings_body,
    .calls_python = false,
};

int init_notify(CoreState& st) {
  if (init_notify_names(st) < 0 || load_mail_settings(notify_of(st).settings) < 0) return -1;
  // One reference for the module, one that the interpreter's end drops.
  if (!(notify_of(st).life = new_lifetime())) {
    PyErr_NoMemory();
    return -1;
  }
  if (compat::at_interpreter_end(end_lifetime, notify_of(st).life) < 0) {
    release_lifetime(notify_of(st).life);
    return -1;
  }
  if (init_texts(st) < 0 || init_digests(st) < 0 || init_connect_guard(st) < 0) return -1;
  return init_exit(st);
}

void release_notify(CoreState& st) {
  NotifyState& notify = notify_of(st);
  notify.str.release();
  for (PyObject** tuple :
       {&notify.kwnames_target, &notify.kwnames_context, &notify.kwnames_timeout,
        &notify.kwnames_timeout_context, &notify.kwnames_localtime, &notify.kwnames_domain,
        &notify.subject, &notify.time_format, &notify.zoned_time_format}) {
    Py_CLEAR(*tuple);
  }
  for (PyObject*& literal : notify.body_literals) Py_CLEAR(literal);
  release_mail_settings(notify.settings);
  release_lifetime(notify.life);
  notify.life = nullptr;
  Py_CLEAR(notify.tls_context);
  Py_CLEAR(notify.tls_made_from);
  release_connect_guard(st);
  release_digest(st);
  release_in_flight(st);
}

}  // namespace drellin
