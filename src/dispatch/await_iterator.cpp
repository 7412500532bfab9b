// The iterator that the coroutine's `__await__` returns: it drives the
// coroutine, step by step, for code that awaits it through the iterator
// protocol.

#include "core/compat.h"
#include "dispatch/coroutine.h"

#include "dispatch/state.h"

namespace drellin {

namespace {

// Wraps one coroutine and passes each operation on to it: coroutine_await makes the wrapper with a
// strong reference, and next, send, throw and close call the matching coroutine_* function. The
// wrapper keeps no progress of its own, so two wrappers of one coroutine advance the same state,
// and checks such as "already executing" happen in the coroutine. The pointer becomes null only
// through await_clear, so the entry points test it before use.
struct CoroutineAwait {
  PyObject_HEAD Coroutine* coroutine;
};

Coroutine* driven(PyObject* self) {
  return reinterpret_cast<CoroutineAwait*>(self)->coroutine;
}

// An iterator the collector cleared (to break a cycle through it) drives no
// coroutine any more: it answers as the iterator of one that has finished.
PyObject* gone() {
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return nullptr;
}

// A next() is a send of None, the one value a just-started coroutine accepts; a return value comes
// back as StopIteration.
PyObject* await_iternext(PyObject* self) {
  if (!driven(self)) return gone();
  return coroutine_send(reinterpret_cast<PyObject*>(driven(self)), Py_None);
}

// Reports a return as PYGEN_RETURN with the value in *out, so no StopIteration has to be made;
// *out is null on error.
PySendResult await_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  if (!driven(self)) {
    *out = gone();
    return PYGEN_ERROR;
  }
  return coroutine_am_send(reinterpret_cast<PyObject*>(driven(self)), arg, out);
}

PyObject* await_send(PyObject* self, PyObject* arg) {
  if (!driven(self)) return gone();
  return coroutine_send(reinterpret_cast<PyObject*>(driven(self)), arg);
}

PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!driven(self)) return gone();
  return coroutine_throw(reinterpret_cast<PyObject*>(driven(self)), args, nargs);
}

// With the coroutine gone there is nothing to close, so this returns None, as closing a finished
// coroutine does, instead of raising.
PyObject* await_close(PyObject* self, PyObject*) {
  if (!driven(self)) Py_RETURN_NONE;
  return coroutine_close(reinterpret_cast<PyObject*>(driven(self)), nullptr);
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
  // Each instance of a heap type owns a reference to its type, so the collector must be told of
  // it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyObject*>(driven(self)));
  return 0;
}

int await_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<CoroutineAwait*>(self)->coroutine);
  return 0;
}

void await_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by the decref below cannot traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  await_clear(self);
  type->tp_free(self);
  // Last, because tp_free is read from the type and this may be its final reference.
  Py_DECREF(type);
}

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(await_throw)), METH_FASTCALL,
     nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(await_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_iternext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(await_clear)},
    {Py_tp_methods, await_methods},
    {0, nullptr},
};

PyType_Spec await_spec = {
    DRELLIN_MODULE_NAME ".a_e_coroutine_wrapper",
    sizeof(CoroutineAwait),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    await_slots,
};

}  // namespace

PyObject* coroutine_await(PyObject* self) {
  PyTypeObject* type = dispatch_of(*as_coroutine(self)->module_state).await_type;
  if (!type) return module_cleared();
  auto* wrapper = PyObject_GC_New(CoroutineAwait, type);
  if (!wrapper) return nullptr;
  wrapper->coroutine = reinterpret_cast<Coroutine*>(Py_NewRef(self));
  PyObject_GC_Track(wrapper);
  return reinterpret_cast<PyObject*>(wrapper);
}

int init_await_type(CoreState& st, PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &await_spec, nullptr);
  if (!type) return -1;
  dispatch_of(st).await_type = reinterpret_cast<PyTypeObject*>(type);
  compat::share_with_threads(module, type);  // each object made of it counts it
  return 0;
}

}  // namespace drellin
