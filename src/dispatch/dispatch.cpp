#include "dispatch/dispatch.h"

#include "core/lookup.h"
#include "core/state.h"

namespace drellin {

DispatchNames dispatch_names;

namespace {

// target.name(**kw), kw being a dictionary made from `value`, with the
// attribute looked up first: `method` when the caller has fetched it, else
// the method-call protocol does it (only for an exact dict, whose reading
// runs no code). The keywords go to the callee on the vectorcall stack, never
// as the caller's dictionary (a callee without vectorcall gets a dictionary
// built from the stack), so the callee cannot change `value`; anything but an
// exact dict is read as dict(value) reads it. Keys that are not all strings
// go to the callee in a copy of the dictionary, as `method(**kw)` hands them
// over: the callee decides what to make of them.
Ref call_with_keywords(PyObject* target, PyObject* name, PyObject* method, PyObject* value) {
  Ref copy;
  if (!PyDict_CheckExact(value)) {
    copy = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value));
    if (!copy) return {};
    value = copy.get();
  }
  const Py_ssize_t n = PyDict_GET_SIZE(value);
  if (n == 0) {
    return Ref::steal(method ? PyObject_CallNoArgs(method)
                             : PyObject_VectorcallMethod(name, &target, 1, nullptr));
  }
  constexpr Py_ssize_t kSmall = 8;
  PyObject* small[2 * kSmall + 1];
  PyObject** stack = small;  // [target] values... keys...
  if (n > kSmall) {
    stack = PyMem_New(PyObject*, 2 * n + 1);
    if (!stack) {
      PyErr_NoMemory();
      return {};
    }
  }
  PyObject** values = stack + 1;
  PyObject** keys = stack + 1 + n;
  // Keys and values are owned for the call: the callee, or a finalizer that
  // an allocation runs, may empty the dictionary.
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *item;
  bool keys_ok = true;
  while (PyDict_Next(value, &pos, &key, &item)) {
    keys_ok = keys_ok && PyUnicode_Check(key);
    keys[i] = Py_NewRef(key);
    values[i] = Py_NewRef(item);
    i++;
  }
  Ref result;
  if (!keys_ok) {
    Ref lookup = method ? Ref::borrow(method) : Ref::steal(PyObject_GetAttr(target, name));
    Ref empty = lookup ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref kw = empty ? Ref::steal(PyDict_Copy(value)) : Ref();
    if (kw) result = Ref::steal(PyObject_Call(lookup.get(), empty.get(), kw.get()));
  } else if (Ref kwnames = Ref::steal(tuple_from_array(keys, n))) {
    if (method) {
      result = Ref::steal(
          PyObject_Vectorcall(method, values, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    } else {
      stack[0] = target;
      result = Ref::steal(PyObject_VectorcallMethod(name, stack, 1, kwnames.get()));
    }
  }
  for (Py_ssize_t j = 0; j < i; j++) {
    Py_DECREF(keys[j]);
    Py_DECREF(values[j]);
  }
  if (stack != small) PyMem_Free(stack);
  return result;
}

PyObject* s_e_body(NativeFunction*, PyObject* const* argv) {
  bool called;
  return call_by_name(argv[0], argv[1], argv[2], &called).release();
}

PyObject* a_e_body(NativeFunction*, PyObject* const* argv) {
  return make_coroutine(argv[0], argv[1], argv[2]).release();
}

}  // namespace

// getattr(target, name), then the call that the type of `value` selects.
// A str (subclasses too: isinstance looks at the real type first) and None
// are told apart without running any code, so for them the lookup and the
// call go together through the method-call protocol, which saves making a
// bound method. Anything else may answer isinstance through __class__, so
// the attribute is fetched before its type is asked.
Ref call_by_name(PyObject* target, PyObject* name, PyObject* value, bool* called) {
  *called = true;
  if (PyUnicode_Check(value)) {
    PyObject* args[] = {target, value};
    return Ref::steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
  }
  if (value == Py_None) return Ref::steal(PyObject_VectorcallMethod(name, &target, 1, nullptr));
  if (PyDict_CheckExact(value)) return call_with_keywords(target, name, nullptr, value);
  Ref method = Ref::steal(PyObject_GetAttr(target, name));
  if (!method) return {};
  const int text = is_instance(value, &PyUnicode_Type);
  if (text < 0) return {};
  if (text) return Ref::steal(PyObject_CallOneArg(method.get(), value));
  const int mapping = is_instance(value, &PyDict_Type);
  if (mapping < 0) return {};
  if (mapping) return call_with_keywords(target, name, method.get(), value);
  *called = false;
  return Ref::borrow(Py_None);
}

FunctionSpec s_e_spec = {
    .name = "s_e",
    .qualname = "Drellin.s_e",
    .params = {"self", "e", "v"},
    .nparams = 3,
    .ndefaults = 1,
    .body = s_e_body,
};

FunctionSpec a_e_spec = {
    .name = "a_e",
    .qualname = "Drellin.a_e",
    .params = {"self", "e", "v"},
    .nparams = 3,
    .ndefaults = 1,
    .body = a_e_body,
    .coroutine = true,
    .calls_python = false,  // the coroutine does the calling, under its own guard
};

}  // namespace drellin
