// What a failed attempt means: whether the server may have kept the
// message, and whether a refusal is worth another try.
#pragma once

#include "core/ref.h"

namespace drellin {

struct State;

// isinstance(error, the class `name` of `module` (smtplib, ssl)); -1 on error.
int is_error(PyObject* error, PyObject* module, PyObject* name);

// Whether a failed sendmail surely failed before it began to hand over the
// message; -1 with an error set.
int failed_before_data(State& st, PyObject* smtplib, PyObject* error);

// Whether `error`, which came before the message was handed over, is a
// refusal worth another try; -1 with an error set.
int is_transient(State& st, PyObject* smtplib, PyObject* error);

}  // namespace drellin
