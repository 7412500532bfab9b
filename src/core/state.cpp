#include "core/state.h"

namespace drellin {

State state = {};

int init_names() {
#define DRELLIN_INTERN_NAME(n) \
  if (!state.str.n && !(state.str.n = PyUnicode_InternFromString(#n))) return -1;
  DRELLIN_NAMES(DRELLIN_INTERN_NAME)
#undef DRELLIN_INTERN_NAME
#define DRELLIN_INTERN_TEXT(n, text) \
  if (!state.str.n && !(state.str.n = PyUnicode_InternFromString(text))) return -1;
  DRELLIN_TEXTS(DRELLIN_INTERN_TEXT)
#undef DRELLIN_INTERN_TEXT
  auto kwnames = [](PyObject*& slot, PyObject* name) {
    return slot || (slot = PyTuple_Pack(1, name)) ? 0 : -1;
  };
  if (kwnames(state.kwnames_ensure_ascii, state.str.ensure_ascii) < 0 ||
      kwnames(state.kwnames_target, state.str.target) < 0 ||
      kwnames(state.kwnames_context, state.str.context) < 0) {
    return -1;
  }
  return 0;
}

Ref lookup_builtin(PyObject* name) {
  PyObject* value;
  if (PyObject_GetOptionalAttr(state.builtins, name, &value) > 0) return Ref::steal(value);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

Ref lookup_global(PyObject* name) {
  if (state.globals) {
    PyObject* value;
    const int found = PyDict_GetItemRef(state.globals, name, &value);
    if (found > 0) return Ref::steal(value);
    if (found < 0) return {};
  }
  return lookup_builtin(name);
}

int has_attr(PyObject* obj, PyObject* name) {
  PyObject* value;
  const int found = PyObject_GetOptionalAttr(obj, name, &value);
  Py_XDECREF(value);
  return found;
}

}  // namespace drellin
