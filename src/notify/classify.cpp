#include "notify/classify.h"

#include "notify/state.h"

namespace drellin {

int is_smtplib_sendmail(CoreState& st, PyObject* smtplib, PyObject* method) {
  if (!PyModule_Check(smtplib) || !PyMethod_Check(method)) return 0;
  PyObject* func = PyMethod_GET_FUNCTION(method);
  if (!PyFunction_Check(func) || PyFunction_GET_GLOBALS(func) != PyModule_GetDict(smtplib)) {
    return 0;
  }
  return PyObject_RichCompareBool(reinterpret_cast<PyFunctionObject*>(func)->func_name,
                                  notify_of(st).str.sendmail, Py_EQ);
}

int refused_unkept(CoreState& st, PyObject* smtplib, PyObject* error) {
  for (PyObject* name :
       {notify_of(st).str.SMTPHeloError, notify_of(st).str.SMTPNotSupportedError,
        notify_of(st).str.SMTPSenderRefused, notify_of(st).str.SMTPRecipientsRefused,
        notify_of(st).str.SMTPDataError}) {
    const int refused = is_error(error, smtplib, name);
    if (refused) return refused;
  }
  return 0;
}

// isinstance(error, smtplib's or ssl's class `name`); -1 on error.
int is_error(PyObject* error, PyObject* module, PyObject* name) {
  Ref type = Ref::steal(PyObject_GetAttr(module, name));
  return type ? PyObject_IsInstance(error, type.get()) : -1;
}

namespace {

int is_transient_code(PyObject* code) {
  const long value = PyLong_AsLong(code);
  if (value == -1 && PyErr_Occurred()) return -1;
  return value >= 400 && value < 500;
}

}  // namespace

// Whether `error`, which came before the message was handed over, is a
// refusal worth another try: a 4xx reply, or a connection closed or reset
// (a plain "421 too busy" where TLS was expected shows as
// WRONG_VERSION_NUMBER).
int is_transient(CoreState& st, PyObject* smtplib, PyObject* error) {
  int found = is_error(error, smtplib, notify_of(st).str.SMTPResponseException);
  if (found) {
    if (found < 0) return -1;
    Ref code = Ref::steal(PyObject_GetAttr(error, notify_of(st).str.smtp_code));
    return code ? is_transient_code(code.get()) : -1;
  }
  if ((found = is_error(error, smtplib, notify_of(st).str.SMTPRecipientsRefused))) {
    if (found < 0) return -1;
    Ref recipients = Ref::steal(PyObject_GetAttr(error, notify_of(st).str.recipients));
    Ref replies = recipients ? Ref::steal(PyMapping_Values(recipients.get())) : Ref();
    if (!replies) return -1;
    const Py_ssize_t count = PyList_GET_SIZE(replies.get());
    for (Py_ssize_t i = 0; i < count; i++) {
      Ref reply = Ref::borrow(PyList_GET_ITEM(replies.get(), i));
      Ref code = Ref::steal(PySequence_GetItem(reply.get(), 0));
      const int transient = code ? is_transient_code(code.get()) : -1;
      if (transient <= 0) return transient;
    }
    return count > 0;
  }
  if ((found = is_error(error, smtplib, notify_of(st).str.SMTPServerDisconnected))) return found;
  if (PyErr_GivenExceptionMatches(error, PyExc_ConnectionResetError) ||
      PyErr_GivenExceptionMatches(error, PyExc_ConnectionAbortedError) ||
      PyErr_GivenExceptionMatches(error, PyExc_BrokenPipeError)) {
    return 1;
  }
  Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
  if (!ssl) return -1;
  if ((found = is_error(error, ssl.get(), notify_of(st).str.SSLEOFError))) return found;
  if ((found = is_error(error, ssl.get(), notify_of(st).str.SSLZeroReturnError))) return found;
  if (!notify_of(st).settings.implicit_tls ||
      !(found = is_error(error, ssl.get(), notify_of(st).str.SSLError))) {
    return found;
  }
  if (found < 0) return -1;
  Ref reason = Ref::steal(PyObject_GetAttr(error, notify_of(st).str.reason));
  if (!reason) return -1;
  return PyObject_RichCompareBool(reason.get(), notify_of(st).str.WRONG_VERSION_NUMBER, Py_EQ);
}

}  // namespace drellin
