#include "core/recursion.h"

#include "core/glibc.h"

#include <pthread.h>

#include <cstdint>

#if DRELLIN_COUNTED_C_RECURSION

namespace drellin {

constinit thread_local uintptr_t stack_floor = 0;

namespace {

// The thread's own stack, [low, high); both 0 when it cannot be measured.
thread_local uintptr_t stack_low = 0;
thread_local uintptr_t stack_high = 0;

uintptr_t measure_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  void* low = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || !low) return 1;
  stack_low = reinterpret_cast<uintptr_t>(low);
  stack_high = stack_low + size;
  // Headroom for what runs between two guarded calls (attribute lookups,
  // the interpreter's call machinery) and for raising the error itself: a
  // quarter of the stack, at least 16 KiB and at most 128 KiB.
  size_t headroom = size / 4;
  if (headroom < 16 * 1024) headroom = 16 * 1024;
  if (headroom > 128 * 1024) headroom = 128 * 1024;
  return reinterpret_cast<uintptr_t>(low) + headroom;
}

}  // namespace

int check_stack_slow(const char* where) {
  if (stack_floor == 0) stack_floor = measure_stack_floor();  // 1 when unmeasurable
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here >= stack_floor) return 0;
  // A stack other than the thread's own (an embedder's or a coroutine
  // library's, allocated on the heap): its bounds are unknown here, and the
  // interpreter's own counter alone guards it.
  if (here < stack_low || here >= stack_high) return 0;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return -1;
}

}  // namespace drellin

#endif  // DRELLIN_COUNTED_C_RECURSION
