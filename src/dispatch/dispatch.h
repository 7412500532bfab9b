// Calling a host object's method by name: `Drellin.s_e` synchronously and
// `Drellin.a_e` as a coroutine of the module's own coroutine type.
#pragma once

#include "core/function.h"
#include "core/names.h"

namespace drellin {

extern FunctionSpec s_e_spec;
extern FunctionSpec a_e_spec;

// The coroutine types and the names of this subsystem, made at set-up.
int init_dispatch(PyObject* module);

// Names shared by the two files of this subsystem.
#define DISPATCH_NAMES(X) \
  X(close, "close")       \
  X(throw_, "throw")

DRELLIN_NAME_TABLE(DispatchNames, DISPATCH_NAMES);

struct DispatchState {
  DispatchNames str;
};

extern DispatchState dispatch;

// call_by_name for an exact dict: target.name(**dict), the dict read after the lookup.
Ref call_with_dict(PyObject* target, PyObject* name, PyObject* dict);

// The keywords that `func(**value)` passes, for a value that is not an exact
// dict, with the interpreter's errors; made at set-up by init_unpack.
Ref unpack_keywords(PyObject* func, PyObject* value);
int init_unpack();

// call_by_name for any other value.
Ref call_by_lookup(PyObject* target, PyObject* name, PyObject* value, bool* called);

// getattr(target, name), then the call that the type of `value` selects.
// `*called` tells whether a call was made; when not, the result is None.
// A str (subclasses too: isinstance looks at the real type first), None and
// an exact dict are told apart without running any code, so for a str and
// None the lookup and the call go together through the method-call protocol,
// which saves making a bound method; inline, since they are nearly every call.
inline Ref call_by_name(PyObject* target, PyObject* name, PyObject* value, bool* called) {
  if (PyUnicode_Check(value)) {
    *called = true;
    PyObject* args[] = {target, value};
    return Ref::steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
  }
  if (value == Py_None) {
    *called = true;
    return Ref::steal(PyObject_VectorcallMethod(name, &target, 1, nullptr));
  }
  if (PyDict_CheckExact(value)) {
    *called = true;
    return call_with_dict(target, name, value);
  }
  return call_by_lookup(target, name, value, called);
}

// A new coroutine object that will run call_by_name on its first step.
Ref make_coroutine(PyObject* target, PyObject* name, PyObject* value);

}  // namespace drellin
