#include "core/compat.h"

#include <atomic>
#include <cstring>

#if DRELLIN_OBJECT_GET_METHOD
// The interpreter's own method lookup for calls (LOAD_ATTR of a method, and
// PyObject_VectorcallMethod): exported, declared in its internal headers only.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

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

bool lookup_method(PyObject* obj, PyObject* name, PyObject** method) {
#if DRELLIN_OBJECT_GET_METHOD
  return _PyObject_GetMethod(obj, name, method) == 1;
#else
  *method = PyObject_GetAttr(obj, name);
  return false;
#endif
}

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000 && !defined(DRELLIN_PUBLIC_API)
namespace {
// 3.13's Include/internal/pycore_gc.h: the object uses deferred reference counting.
constexpr uint8_t kGcBitsDeferred = 64;
}  // namespace
#endif

void share_with_threads(PyObject* module, PyObject* op) {
#if !defined(Py_GIL_DISABLED)
  (void)module;
  (void)op;
#elif PY_VERSION_HEX >= 0x030E0000
  (void)module;
  PyUnstable_Object_EnableDeferredRefcount(op);
#elif defined(DRELLIN_PUBLIC_API)
  (void)module;
  (void)op;
#else
  // As 3.13's _PyObject_SetDeferredRefcount, for a collected object whose
  // count no other thread has written yet; a heap type that
  // PyType_FromModuleAndSpec made may
  // already be marked as one that has weak references (its base keeps one).
  const Py_ssize_t shared = op->ob_ref_shared;
  if (!PyType_IS_GC(Py_TYPE(op)) || !_Py_IsOwnedByCurrentThread(op) ||
      (shared != 0 && shared != _Py_REF_MAYBE_WEAKREF) || (op->ob_gc_bits & kGcBitsDeferred) ||
      _Py_IsImmortal(op)) {
    return;
  }
  if (_Py_IsImmortal(module)) {
    // The interpreter immortalizes what it would defer (_Py_SetImmortal).
    op->ob_tid = 0;
    op->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    op->ob_ref_shared = 0;
    return;
  }
  op->ob_gc_bits |= kGcBitsDeferred;
  op->ob_ref_local += 1;
  op->ob_ref_shared = _Py_REF_QUEUED;
#endif
}

Ref owned_mro(PyTypeObject* type) {
#ifdef Py_GIL_DISABLED
  // type.__mro__'s own getter, which reads it under the type's lock; taken
  // from `type` itself, so that a metaclass's attributes play no part.
  Ref type_dict = Ref::steal(PyType_GetDict(&PyType_Type));
  PyObject* raw = nullptr;
  if (!type_dict || PyDict_GetItemStringRef(type_dict.get(), "__mro__", &raw) < 0) return {};
  Ref getter = Ref::steal(raw);
  descrgetfunc get = getter ? Py_TYPE(getter.get())->tp_descr_get : nullptr;
  if (!get) {
    PyErr_SetString(PyExc_SystemError, "type without __mro__");
    return {};
  }
  Ref mro = Ref::steal(get(getter.get(), reinterpret_cast<PyObject*>(type),
                           reinterpret_cast<PyObject*>(Py_TYPE(type))));
  if (mro && !PyTuple_Check(mro.get())) return {};  // None: not made yet
  return mro;
#else
  return Ref::borrow(type->tp_mro);
#endif
}

PyObject* coroutine_awaiting(PyObject* coro) {
#if defined(DRELLIN_PUBLIC_API)
  return PyObject_GetAttrString(coro, "cr_await");
#else
  return native_cr_await.load(std::memory_order_relaxed)(coro, nullptr);
#endif
}

int register_thread_exit(PyObject* hook) {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(threading.get(), "_register_atexit", &found) < 0) return -1;
  Ref registrar = Ref::steal(found);
  if (!registrar) {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook));
    return done ? 0 : -1;
  }
  Ref done = Ref::steal(PyObject_CallOneArg(registrar.get(), hook));
  if (done) return 0;
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return -1;
  PyErr_Clear();  // "can't register atexit after shutdown"
  return 1;
}

unsigned long main_thread_ident() {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
  Ref ident = thread
                  ? Ref::steal(PyObject_CallMethod(thread.get(), "_get_main_thread_ident", nullptr))
                  : Ref();
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  return id == static_cast<unsigned long>(-1) ? 0 : id;
}

int mark_coroutine_function(PyObject* fn) {
  Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
  if (!coroutines) return -1;
  PyObject* marker = nullptr;
  if (PyObject_GetOptionalAttrString(coroutines.get(), "_is_coroutine", &marker) < 0) return -1;
  if (marker) {
    const int set = PyObject_SetAttrString(fn, "_is_coroutine", marker);
    Py_DECREF(marker);
    if (set < 0) return -1;
  }
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return -1;
  Ref marked = Ref::steal(PyObject_CallMethod(inspect.get(), "markcoroutinefunction", "O", fn));
  return marked ? 0 : -1;
}

int at_interpreter_end(void (*fn)(void*), void* data) {
  return PyUnstable_AtExit(PyInterpreterState_Get(), fn, data);
}

}  // namespace drellin::compat
