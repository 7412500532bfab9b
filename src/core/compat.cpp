#include "core/compat.h"

#include <cstring>

namespace drellin::compat {

namespace {

#if !defined(DRELLIN_PUBLIC_API)
// The interpreter's cr_await getter, found once: an attribute lookup on
// every await of a host coroutine costs more than the rest of the check.
getter native_cr_await = nullptr;
#endif

}  // namespace

int init() {
#if !defined(DRELLIN_PUBLIC_API)
  if (native_cr_await) return 0;
  for (PyGetSetDef* def = PyCoro_Type.tp_getset; def && def->name; def++) {
    if (strcmp(def->name, "cr_await") == 0) native_cr_await = def->get;
  }
  if (!native_cr_await) {
    PyErr_SetString(PyExc_SystemError, "coroutine type without cr_await");
    return -1;
  }
#endif
  return 0;
}

PyObject* coroutine_awaiting(PyObject* coro) {
#if defined(DRELLIN_PUBLIC_API)
  return PyObject_GetAttrString(coro, "cr_await");
#else
  return native_cr_await(coro, nullptr);
#endif
}

}  // namespace drellin::compat
