#include "core/lookup.h"

#include "core/compat.h"
#include "core/state.h"

namespace drellin {

Ref lookup_builtin(CoreState& st, PyObject* name) {
  PyObject* value;
  if (st.builtins && PyObject_GetOptionalAttr(st.builtins, name, &value) > 0) {
    return Ref::steal(value);
  }
  // An error the attribute lookup raised itself is kept; NameError covers plain absence and null
  // builtins.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

Ref lookup_global(CoreState& st, PyObject* name) {
  if (st.globals) {
    PyObject* value;
    const int found = PyDict_GetItemRef(st.globals, name, &value);
    if (found > 0) return Ref::steal(value);
    // Falling through here would call the builtins with an error pending.
    if (found < 0) return {};
  }
  return lookup_builtin(st, name);
}

int has_attr(PyObject* obj, PyObject* name) {
  PyObject* value;
  const int found = PyObject_GetOptionalAttr(obj, name, &value);
  // Null unless the attribute was found.
  Py_XDECREF(value);
  return found;
}

Ref type_lookup(PyTypeObject* type, PyObject* name) {
  // The MRO tuple is owned across the lookups: a key's __eq__ can run code
  // that assigns __bases__ and replaces it.
  Ref mro = compat::owned_mro(type);
  if (!mro) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
    Ref dict = Ref::steal(PyType_GetDict(base));
    PyObject* found = nullptr;
    if (dict && PyDict_GetItemRef(dict.get(), name, &found) < 0) return {};
    if (found) return Ref::steal(found);
  }
  return {};
}

}  // namespace drellin
