#include "core/recursion.h"

#include <pthread.h>

#include <cstdint>

namespace drellin {

namespace {

// The lowest stack address at which a guarded call may still start, for the
// calling thread; 0 until it is known, 1 when the stack cannot be measured.
// initial-exec: the module is loaded once per process, and this keeps the
// test to a single load.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t stack_floor = 0;

uintptr_t measure_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* low = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || !low) return 1;
  // Headroom for what runs between two guarded calls (attribute lookups,
  // the interpreter's call machinery) and for raising the error itself: a
  // quarter of the stack, at least 16 KiB and at most 128 KiB.
  size_t headroom = size / 4;
  if (headroom < 16 * 1024) headroom = 16 * 1024;
  if (headroom > 128 * 1024) headroom = 128 * 1024;
  return reinterpret_cast<uintptr_t>(low) + headroom;
}

}  // namespace

int enter_recursive_call(const char* where) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t floor = stack_floor;
  if (__builtin_expect(floor == 0, 0)) floor = stack_floor = measure_stack_floor();
  if (__builtin_expect(here < floor, 0)) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
  }
  // Nonzero (1, not -1) when the limit is reached.
  return Py_EnterRecursiveCall(where) ? -1 : 0;
}

}  // namespace drellin
