// Names and attributes as Python code finds them: call-time globals, the
// builtins, `hasattr` and `isinstance`.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

// An attribute of the builtins module; NameError when it has none.
Ref lookup_builtin(CoreState& st, PyObject* name);

// Looks up a module-level name at the moment of use: the module's globals,
// then the builtins module. NameError when neither has it.
Ref lookup_global(CoreState& st, PyObject* name);

// An attribute of a type found along its MRO without binding it, as the
// interpreter finds special methods; a null Ref with no error when absent.
Ref type_lookup(PyTypeObject* type, PyObject* name);

// `hasattr` semantics: 1 present, 0 absent (AttributeError only), -1 error.
int has_attr(PyObject* obj, PyObject* name);

// isinstance(obj, cls): 1, 0, or -1 on error. It honours __class__ (lazy
// proxies, mocks that imitate a class), which only an object whose attribute
// lookup can run code may answer: a built-in type's with the generic lookup
// cannot, and is told by its real type alone.
inline int is_instance(PyObject* obj, PyTypeObject* cls) {
  if (PyObject_TypeCheck(obj, cls)) return 1;
  PyTypeObject* type = Py_TYPE(obj);
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_getattro == PyObject_GenericGetAttr) {
    return 0;
  }
  return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(cls));
}

}  // namespace drellin
