// Calling a host object's method by name: `Drellin.s_e` synchronously and
// `Drellin.a_e` as a coroutine of the module's own coroutine type.
#pragma once

#include "core/function.h"

namespace drellin {

struct CoreState;

extern FunctionSpec s_e_spec;
extern FunctionSpec a_e_spec;

// This subsystem's part of the module's state: the coroutine types and the
// names, made at set-up, and released with the module.
int init_dispatch(CoreState& st, PyObject* module);
void release_dispatch(CoreState& st);
// What the collector clears of it: the types, and the coroutines' memory
// kept for reuse (freeing it reads its type, so first).
void clear_dispatch(CoreState& st);

// call_by_name for an exact dict: target.name(**dict), the dict read after the lookup.
Ref call_with_dict(CoreState& st, PyObject* target, PyObject* name, PyObject* dict);

// The keywords that `func(**value)` passes, for a value that is not an exact
// dict, with the interpreter's errors.
Ref unpack_keywords(CoreState& st, PyObject* func, PyObject* value);

// call_by_name for any other value.
Ref call_by_lookup(CoreState& st, PyObject* target, PyObject* name, PyObject* value, bool* called);

// getattr(target, name), then the call that the type of `value` selects.
// `*called` tells whether a call was made; when not, the result is None.
// A str (subclasses too: isinstance looks at the real type first), None and
// an exact dict are told apart without running any code, so for a str and
// None the lookup and the call go together through the method-call protocol,
// which saves making a bound method; inline, since they are nearly every call.
inline Ref call_by_name(CoreState& st, PyObject* target, PyObject* name, PyObject* value,
                        bool* called) {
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
    return call_with_dict(st, target, name, value);
  }
  return call_by_lookup(st, target, name, value, called);
}

}  // namespace drellin
