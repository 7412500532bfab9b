#include "notify/classify.h"

#include "module/state.h"

namespace drellin {

namespace {

// The name of a frame's code; null with an error set.
Ref code_name(PyObject* frame) {
  Ref code = Ref::steal(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
  return Ref::steal(PyObject_GetAttrString(code.get(), "co_name"));
}

// Whether a failed sendmail surely failed before it began to hand over the
// message, read from the error's traceback, not from a second conversation
// with the server: smtplib's sendmail runs ehlo_or_helo_if_needed, mail and
// rcpt (and rset after a refusal) before data, so an error that left the
// last sendmail frame through one of those came before DATA. The server's
// refusals of the sender or the recipients, raised by sendmail itself, come
// before it too. Anything else (an error in data, or in a host's sendmail
// that does not say) may have come while the server was taking the message.
}  // namespace

int failed_before_data(State& st, PyObject* smtplib, PyObject* error) {
  for (PyObject* name : {st.notify.str.SMTPSenderRefused, st.notify.str.SMTPRecipientsRefused}) {
    Ref type = Ref::steal(PyObject_GetAttr(smtplib, name));
    if (!type) return -1;
    const int refused = PyObject_IsInstance(error, type.get());
    if (refused) return refused;
  }
  Ref traceback = Ref::steal(PyException_GetTraceback(error));
  Ref called;  // what the last sendmail frame called, or null
  bool in_sendmail = false;
  for (Ref entry = std::move(traceback); entry && entry.get() != Py_None;) {
    Ref frame = Ref::steal(PyObject_GetAttrString(entry.get(), "tb_frame"));
    Ref name = frame ? code_name(frame.get()) : Ref();
    if (!name) return -1;
    const int is_sendmail = PyUnicode_CompareWithASCIIString(name.get(), "sendmail") == 0;
    if (is_sendmail) {
      in_sendmail = true;
      called = Ref();
    } else if (in_sendmail && !called) {
      called = std::move(name);
    }
    entry = Ref::steal(PyObject_GetAttrString(entry.get(), "tb_next"));
    if (!entry) return -1;
  }
  if (!called) return 0;
  for (const char* before : {"ehlo_or_helo_if_needed", "ehlo", "helo", "mail", "rcpt", "rset"}) {
    if (PyUnicode_CompareWithASCIIString(called.get(), before) == 0) return 1;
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
int is_transient(State& st, PyObject* smtplib, PyObject* error) {
  int found = is_error(error, smtplib, st.notify.str.SMTPResponseException);
  if (found) {
    if (found < 0) return -1;
    Ref code = Ref::steal(PyObject_GetAttr(error, st.notify.str.smtp_code));
    return code ? is_transient_code(code.get()) : -1;
  }
  if ((found = is_error(error, smtplib, st.notify.str.SMTPRecipientsRefused))) {
    if (found < 0) return -1;
    Ref recipients = Ref::steal(PyObject_GetAttr(error, st.notify.str.recipients));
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
  if ((found = is_error(error, smtplib, st.notify.str.SMTPServerDisconnected))) return found;
  if (PyErr_GivenExceptionMatches(error, PyExc_ConnectionResetError) ||
      PyErr_GivenExceptionMatches(error, PyExc_ConnectionAbortedError) ||
      PyErr_GivenExceptionMatches(error, PyExc_BrokenPipeError)) {
    return 1;
  }
  Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
  if (!ssl) return -1;
  if ((found = is_error(error, ssl.get(), st.notify.str.SSLEOFError))) return found;
  if ((found = is_error(error, ssl.get(), st.notify.str.SSLZeroReturnError))) return found;
  if (!st.notify.settings.implicit_tls ||
      !(found = is_error(error, ssl.get(), st.notify.str.SSLError))) {
    return found;
  }
  if (found < 0) return -1;
  Ref reason = Ref::steal(PyObject_GetAttr(error, st.notify.str.reason));
  if (!reason) return -1;
  return PyObject_RichCompareBool(reason.get(), st.notify.str.WRONG_VERSION_NUMBER, Py_EQ);
}

}  // namespace drellin
