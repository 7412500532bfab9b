#include "core/compat.h"

#include <atomic>
#include <cstring>

#include "core/lookup.h"

namespace drellin::compat {

namespace {

#if !defined(DRELLIN_PUBLIC_API)
// The interpreter's cr_await getter, found once: an attribute lookup on
// every await of a host coroutine costs more than the rest of the check.
// Process-wide: a C function of the coroutine type, which every interpreter
// shares; interpreters with their own GIL may set it at once (to one value).
std::atomic<getter> native_cr_await{nullptr};
#endif

}  // namespace

int init() {
#if !defined(DRELLIN_PUBLIC_API)
  if (native_cr_await.load(std::memory_order_relaxed)) return 0;
  for (PyGetSetDef* def = PyCoro_Type.tp_getset; def && def->name; def++) {
    if (strcmp(def->name, "cr_await") == 0)
      native_cr_await.store(def->get, std::memory_order_relaxed);
  }
  if (!native_cr_await.load(std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_SystemError, "coroutine type without cr_await");
    return -1;
  }
#endif
  return 0;
}

bool lookup_runs_no_code(PyObject* target, PyObject* name) {
  // Only an exact str hashes without code of its own: the type's lookup
  // hashes the name, and would run (and swallow the error of) a __hash__.
  if (!PyUnicode_CheckExact(name)) return false;
  PyTypeObject* type = Py_TYPE(target);
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
#if defined(DRELLIN_PUBLIC_API) || defined(Py_GIL_DISABLED)
  // Without the GIL the interpreter's borrowed result could be freed by a
  // thread that changes the type meanwhile: a reference is taken.
  Ref found = type_lookup(type, name);
  if (!found) PyErr_Clear();
  return found && Py_IS_TYPE(found.get(), &PyFunction_Type);
#else
  // The interpreter's cached lookup; the borrowed result is read at once.
  PyObject* found = _PyType_Lookup(type, name);
  return found && Py_IS_TYPE(found, &PyFunction_Type);
#endif
}

PyObject* coroutine_awaiting(PyObject* coro) {
#if defined(DRELLIN_PUBLIC_API)
  return PyObject_GetAttrString(coro, "cr_await");
#else
  return native_cr_await.load(std::memory_order_relaxed)(coro, nullptr);
#endif
}

}  // namespace drellin::compat
