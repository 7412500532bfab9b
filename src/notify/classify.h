// What a failed attempt means: whether the server may have kept the
// message, and whether a refusal is worth another try.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

// isinstance(error, the class `name` of `module` (smtplib, ssl)); -1 on error.
int is_error(PyObject* error, PyObject* module, PyObject* name);

// Whether `method`, the connection's sendmail as bound, is smtplib's own
// SMTP.sendmail: a function made by smtplib's module (its globals are that
// module's dictionary) with that name. A host's override, a subclass's, a
// mock's or one patched onto the class is not. -1 with an error set.
int is_smtplib_sendmail(CoreState& st, PyObject* smtplib, PyObject* method);

// Whether a failure of smtplib's own sendmail says that the server did not
// keep the message: a refusal that it raises before DATA (the greeting,
// SMTPUTF8 the server lacks, the sender, every recipient) or of the message
// itself (a reply to DATA or to its end). What a host's sendmail raises says
// nothing of the kind: it may have handed the message over first. -1 with an
// error set.
int refused_unkept(CoreState& st, PyObject* smtplib, PyObject* error);

// Whether `error`, which came before the message was handed over, is a
// refusal worth another try; -1 with an error set.
int is_transient(CoreState& st, PyObject* smtplib, PyObject* error);

}  // namespace drellin
