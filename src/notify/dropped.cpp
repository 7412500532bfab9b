#include "notify/dropped.h"

#include <atomic>

#include "notify/settings.h"
#include "notify/state.h"

namespace drellin {

namespace {

// "SMTPAuthenticationError: 535 5.7.8 Authentication failed" for a reply of
// the server; "Type: text" for any other error.
Ref describe(CoreState& st, PyObject* error) {
  if (!error) return Ref::steal(PyUnicode_FromString("the failure lost its exception"));
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error)));
  Ref type_name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.get())));
  if (!type_name) return {};
  PyObject* code = nullptr;
  if (PyObject_GetOptionalAttr(error, notify_of(st).str.smtp_code, &code) < 0) return {};
  Ref code_ref = Ref::steal(code);
  PyObject* reply = nullptr;
  if (code && PyLong_Check(code) &&
      PyObject_GetOptionalAttr(error, notify_of(st).str.smtp_error, &reply) < 0) {
    return {};
  }
  Ref reply_ref = Ref::steal(reply);
  if (reply && PyBytes_Check(reply)) {
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(reply), PyBytes_GET_SIZE(reply), "replace"));
    if (!text) return {};
    return Ref::steal(PyUnicode_FromFormat("%U: %S %U", type_name.get(), code, text.get()));
  }
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyUnicode_FromString("<unprintable>"));
    if (!text) return {};
  }
  if (PyUnicode_GET_LENGTH(text.get()) == 0) return type_name;
  return Ref::steal(PyUnicode_FromFormat("%U: %U", type_name.get(), text.get()));
}

}  // namespace

Ref report_reason(CoreState& st, PyObject* error, int attempts) {
  Ref reason = describe(st, error);
  if (reason && attempts > 1) {
    reason = Ref::steal(PyUnicode_FromFormat("%U (after %d attempts)", reason.get(), attempts));
  }
  // The code never reaches a reason: the one reply that could echo it, the
  // server's answer to the login, is withheld where the login fails.
  return reason;
}

namespace {

// The logger gets a NullHandler of its own the first time it is used, as a
// library's logger should: where the host configured no handler anywhere,
// logging's last resort then prints nothing (reports are dropped silently
// unless the host asks), and the records still propagate to the host's own.
int quiet_logger(CoreState& st, PyObject* logging, PyObject* logger) {
  if (std::atomic_ref<bool>(notify_of(st).logger_quieted).exchange(true)) return 0;
  Ref null_handler = Ref::steal(PyObject_CallMethodNoArgs(logging, notify_of(st).str.NullHandler));
  Ref added = null_handler ? Ref::steal(PyObject_CallMethodOneArg(
                                 logger, notify_of(st).str.addHandler, null_handler.get()))
                           : Ref();
  return added ? 0 : -1;
}

int emit(CoreState& st, PyObject* func, PyObject* (*name_of)(CoreState&, PyObject*),
         PyObject* error, const SendOutcome& outcome, long occurrences) {
  // No logging module: nobody can be listening, and nothing is imported.
  Ref logging = Ref::steal(PyImport_GetModule(notify_of(st).str.logging_module));
  if (!logging) return PyErr_Occurred() ? -1 : 0;
  Ref logger = Ref::steal(
      PyObject_CallMethodOneArg(logging.get(), notify_of(st).str.getLogger, st.str.module_name));
  if (!logger || quiet_logger(st, logging.get(), logger.get()) < 0) return -1;
  Ref level = Ref::steal(PyObject_GetAttr(logging.get(), notify_of(st).str.WARNING));
  if (!level) return -1;
  Ref enabled = Ref::steal(
      PyObject_CallMethodOneArg(logger.get(), notify_of(st).str.isEnabledFor, level.get()));
  const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
  if (on <= 0) return on;

  Ref reason = report_reason(st, error, outcome.attempts);
  if (!reason) return -1;
  Ref name = Ref::steal(name_of(st, func));
  if (!name) PyErr_Clear();
  Ref function = Ref::borrow(name ? name.get() : notify_of(st).str.unknown);
  Ref count = Ref::steal(PyLong_FromLong(occurrences));
  if (!count) return -1;
  const bool digest = occurrences > 1;
  Ref args = Ref::steal(digest ? PyTuple_Pack(3, count.get(), function.get(), reason.get())
                               : PyTuple_Pack(2, function.get(), reason.get()));
  Ref line = Ref::steal(PyLong_FromLong(0));
  if (!args || !line) return -1;
  PyObject* message =
      outcome.maybe_delivered()
          ? (digest ? notify_of(st).str.log_message_digest_unknown
                    : notify_of(st).str.log_message_unknown)
          : (digest ? notify_of(st).str.log_message_digest : notify_of(st).str.log_message);
  Ref record = Ref::steal(PyObject_CallMethodObjArgs(
      logger.get(), notify_of(st).str.makeRecord, st.str.module_name, level.get(),
      st.str.module_name, line.get(), message, args.get(), Py_None, nullptr));
  if (!record) return -1;
  if (PyObject_SetAttr(record.get(), notify_of(st).str.function, function.get()) < 0 ||
      PyObject_SetAttr(record.get(), notify_of(st).str.reason, reason.get()) < 0 ||
      PyObject_SetAttr(record.get(), notify_of(st).str.occurrences, count.get()) < 0) {
    return -1;
  }
  // As logger.warning() hands it on: its filters, then its handlers and its
  // parents' (a handler's own failure is its handleError's).
  Ref handled =
      Ref::steal(PyObject_CallMethodOneArg(logger.get(), notify_of(st).str.handle, record.get()));
  return handled ? 0 : -1;
}

}  // namespace

void log_dropped(CoreState& st, PyObject* func, PyObject* (*name_of)(CoreState&, PyObject*),
                 PyObject* error, const SendOutcome& outcome, long occurrences) {
  if (emit(st, func, name_of, error, outcome, occurrences) < 0) PyErr_Clear();
}

}  // namespace drellin
