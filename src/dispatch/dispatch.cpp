#include "dispatch/dispatch.h"

#include "core/state.h"

namespace drellin {

DispatchNames dispatch_names;

namespace {

// method(**kw), kw being a dictionary made from `value`. The keywords go to
// the callee on the vectorcall stack, never as the caller's dictionary (a
// callee without vectorcall gets a dictionary built from the stack), so the
// callee cannot change `value`; anything but an exact dict is read as
// dict(value) reads it.
Ref call_with_keywords(PyObject* method, PyObject* value) {
  Ref copy;
  if (!PyDict_CheckExact(value)) {
    copy = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value));
    if (!copy) return {};
    value = copy.get();
  }
  const Py_ssize_t n = PyDict_GET_SIZE(value);
  if (n == 0) return Ref::steal(PyObject_CallNoArgs(method));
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
      result = Ref::steal(
          PyObject_Vectorcall(method, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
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
  Ref method = Ref::steal(PyObject_GetAttr(target, name));
  if (!method) return {};
  if (PyDict_CheckExact(value)) return call_with_keywords(method.get(), value);
  const int text = is_instance(value, &PyUnicode_Type);
  if (text < 0) return {};
  if (text) return Ref::steal(PyObject_CallOneArg(method.get(), value));
  const int mapping = is_instance(value, &PyDict_Type);
  if (mapping < 0) return {};
  if (mapping) return call_with_keywords(method.get(), value);
  *called = false;
  return Ref::borrow(Py_None);
}

int mark_coroutine_function(PyObject* fn) {
  Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
  if (!coroutines) return -1;
  Ref marker = Ref::steal(PyObject_GetAttr(coroutines.get(), dispatch_names._is_coroutine));
  if (!marker || PyObject_SetAttr(fn, dispatch_names._is_coroutine, marker.get()) < 0) return -1;
  // The interpreter's public marker as well, which inspect.iscoroutinefunction
  // (and the frameworks that ask it) reads.
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return -1;
  Ref marked = Ref::steal(PyObject_CallMethod(inspect.get(), "markcoroutinefunction", "O", fn));
  return marked ? 0 : -1;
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
};

}  // namespace drellin
