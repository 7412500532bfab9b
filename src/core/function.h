// The native function type every callable of the module is made of.
//
// A FunctionSpec describes one Python-level function: its names, its signature
// (positional-or-keyword parameters, trailing defaults of None, optional *args
// and **kwargs) and the C++ body. Calls go through vectorcall; the binder fills
// an argument vector exactly as the function's Python signature would and only
// then runs the body, so argument errors never reach the body.
#pragma once

#include "core/ref.h"

namespace drellin {

struct NativeFunction;
struct CoreState;

// The body receives the bound arguments: one borrowed reference per
// parameter (defaults already filled in), then the *args tuple and the
// **kwargs dict when the signature has them.
using Body = PyObject* (*)(NativeFunction* fn, PyObject* const* argv);

inline constexpr int kMaxParams = 4;

struct FunctionSpec {
  const char* name = nullptr;
  const char* qualname = nullptr;
  const char* params[kMaxParams] = {};  // parameter names, in order
  int nparams = 0;
  int ndefaults = 0;              // trailing parameters whose default is None
  const char* varargs = nullptr;  // name of *args, or nullptr
  const char* varkw = nullptr;    // name of **kwargs, or nullptr
  Body body = nullptr;
  const char* return_annotation = nullptr;  // text of the "return" annotation
  bool coroutine = false;                   // flagged as a coroutine function (asyncio, inspect)
  // False for a body that never calls back into Python (it only builds an
  // object) or guards its own calls: the function then adds no guard.
  bool calls_python = true;
};

// The objects of one FunctionSpec in one module's state: its names as
// strings of that module's interpreter.
struct FunctionObjects {
  const FunctionSpec* def;
  PyObject* param_names[kMaxParams];
  PyObject* name;
  PyObject* qualname;
  PyObject* code;  // made on the first failure, for its traceback entry
};

struct NativeFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionSpec* def;
  // The module that made it, and its state: held until the function is
  // freed (the collector never takes it), so the state outlives the function.
  PyObject* module;
  CoreState* state;
  FunctionObjects* objects;
  bool plain;         // named parameters only, at least one
  PyObject* closure;  // owned data of the function (captured values), or null
  PyObject* name;     // never null: tp_clear keeps them (strings hold no cycles)
  PyObject* qualname;
  PyObject* annotations;
  PyObject* dict;
  PyObject* weakrefs;
};

// The state of the module that made `fn`.
inline CoreState& state_of(NativeFunction* fn) {
  return *fn->state;
}

int init_function_type(CoreState& st, PyObject* module);
// Releases what the functions' objects hold in `st`.
void release_function_objects(CoreState& st);

// A new function object of the module of `st`; `closure` is kept alive by
// the function. A FunctionSpec flagged `coroutine` makes a function that
// asyncio and inspect take for a coroutine function.
Ref make_function(CoreState& st, const FunctionSpec& def, PyObject* closure = nullptr);

// Adds a traceback entry that names the function of `def` to the error being
// raised; returns nullptr, for `return add_traceback(st, def);`.
PyObject* add_traceback(CoreState& st, const FunctionSpec& def);

}  // namespace drellin
