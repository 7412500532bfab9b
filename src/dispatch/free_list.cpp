// The memory of dropped coroutines, kept for the next ones: a host that
// awaits `a_e` in a loop allocates none (about 200 instructions of each call;
// `make bench` shows it). Only untracked objects that never went through the
// finalizer are kept: the finalizer's mark would stay on the memory, and the
// next coroutine there would never be finalized.

#include "dispatch/coroutine.h"

namespace drellin {

namespace {

constexpr int kFreeListSize = 16;
Coroutine* free_list[kFreeListSize];
int free_count = 0;

}  // namespace

Coroutine* reused_memory() {
  return free_count > 0 ? free_list[--free_count] : nullptr;
}

void release_memory(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (free_count < kFreeListSize && type == coroutine_type && !PyObject_GC_IsFinalized(self)) {
    free_list[free_count++] = as_coroutine(self);
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
}

}  // namespace drellin
