// The memory of dropped coroutines, kept for the next ones: a host that
// awaits `a_e` in a loop allocates none (about 200 instructions of each call;
// `make bench` shows it). Only untracked objects that never went through the
// finalizer are kept: the finalizer's mark would stay on the memory, and the
// next coroutine there would never be finalized.

#include "dispatch/coroutine.h"
#include "dispatch/state.h"

namespace drellin {

#ifdef Py_GIL_DISABLED

// Without the GIL every thread would share the list and need a lock on the
// hot path; the interpreter's allocator already keeps memory per thread.
Coroutine* reused_memory(CoreState&) {
  return nullptr;
}

void release_memory(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // may free the type, and with it the module
}

void release_kept_memory(CoreState&) {}

#else

Coroutine* reused_memory(CoreState& st) {
  DispatchState& d = dispatch_of(st);
  return d.free_count > 0 ? as_coroutine(d.free_list[--d.free_count]) : nullptr;
}

void release_memory(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject* module = as_coroutine(self)->module;
  DispatchState& d = dispatch_of(*as_coroutine(self)->module_state);
  // A type the collector cleared from the state is no longer the state's:
  // what is kept must be of the type the next coroutine gets.
  if (d.free_count < kFreeListSize && type == d.coroutine_type && !PyObject_GC_IsFinalized(self)) {
    d.free_list[d.free_count++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
  Py_DECREF(module);  // may free the module, its state and what it kept
}

void release_kept_memory(CoreState& st) {
  DispatchState& d = dispatch_of(st);
  while (d.free_count > 0) PyObject_GC_Del(d.free_list[--d.free_count]);
}

#endif

}  // namespace drellin
