#include "dispatch/dispatch.h"

#include "core/state.h"

namespace drellin {

namespace {

// target.name(**value). The keywords go to the callee on the vectorcall
// stack, never as the caller's dictionary (a callee without vectorcall gets a
// dictionary built from the stack), so the callee cannot change it; `dict`
// subclasses are read as dict(value) reads them.
Ref call_with_keywords(PyObject* target, PyObject* name, PyObject* value) {
  Ref copy;
  if (!PyDict_CheckExact(value)) {
    copy = Ref::steal(PyDict_New());
    if (!copy || PyDict_Merge(copy.get(), value, 1) < 0) return {};
    value = copy.get();
  }
  const Py_ssize_t n = PyDict_GET_SIZE(value);
  if (n == 0) return Ref::steal(PyObject_CallMethodNoArgs(target, name));
  constexpr Py_ssize_t kSmall = 8;
  PyObject* small[kSmall + 1];
  PyObject** stack = small;
  if (n > kSmall) {
    stack = PyMem_New(PyObject*, n + 1);
    if (!stack) {
      PyErr_NoMemory();
      return {};
    }
  }
  Ref kwnames = Ref::steal(PyTuple_New(n));
  Ref result;
  if (kwnames) {
    // The values are owned for the call: the callee may empty the dictionary.
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *item;
    bool keys_ok = true;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) keys_ok = false;
      PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
      stack[1 + i] = Py_NewRef(item);
      i++;
    }
    if (keys_ok) {
      stack[0] = target;
      result = Ref::steal(PyObject_VectorcallMethod(name, stack, 1, kwnames.get()));
    } else {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    }
    for (Py_ssize_t j = 0; j < i; j++) Py_DECREF(stack[1 + j]);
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

// The attribute is looked up once, and called as the type of `value`
// selects. The method-call protocol saves making a bound method; the type
// tests cannot run Python code, so testing them before the lookup changes
// nothing a caller can see.
Ref call_by_name(PyObject* target, PyObject* name, PyObject* value, bool* called) {
  *called = true;
  if (PyUnicode_Check(value)) {
    PyObject* args[] = {target, value};
    return Ref::steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
  }
  if (PyDict_Check(value)) return call_with_keywords(target, name, value);
  if (value == Py_None) return Ref::steal(PyObject_VectorcallMethod(name, &target, 1, nullptr));
  *called = false;
  Ref method = Ref::steal(PyObject_GetAttr(target, name));
  if (!method) return {};
  return Ref::borrow(Py_None);
}

int mark_coroutine_function(PyObject* fn) {
  Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
  if (!coroutines) return -1;
  Ref marker = Ref::steal(PyObject_GetAttr(coroutines.get(), state.str._is_coroutine));
  if (!marker) return -1;
  return PyObject_SetAttr(fn, state.str._is_coroutine, marker.get());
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
};

}  // namespace drellin
