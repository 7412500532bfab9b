#include "core/lookup.h"

#include "core/state.h"

namespace drellin {

Ref lookup_builtin(PyObject* name) {
  PyObject* value;
  if (state.builtins && PyObject_GetOptionalAttr(state.builtins, name, &value) > 0) {
    return Ref::steal(value);
  }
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
