// Recursion guard for native entry points that can lead back into themselves
// with no Python frame in between (a host method that is a partial of a
// member, a coroutine awaiting a coroutine of its own kind). The interpreter
// guards its own C functions with Py_EnterRecursiveCall; that counter alone
// does not protect a small thread stack (threading.stack_size), so the guard
// also refuses to go on when too little of the thread's stack is left. The
// stack test applies only while the code runs on that stack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/compat.h"
#include "core/ref.h"

namespace drellin {

#if DRELLIN_COUNTED_C_RECURSION
// 3.13 counts C recursion but does not measure the stack, so the guard also
// keeps its own floor: the lowest stack address at which a guarded call may
// still start on this thread; 0 until measured. constinit: no dynamic
// initialisation, so no TLS wrapper call on each read (and the build reads it
// through a TLS descriptor: see CMakeLists.txt).
extern constinit thread_local uintptr_t stack_floor;

// Measures the floor for this thread, or raises RecursionError; 0 or -1.
int check_stack_slow(const char* where);
#endif

// step() under the guard; `refused` when the guard raises RecursionError.
//
// On 3.13 the interpreter's own counter is kept as its inline
// Py_EnterRecursiveCall keeps it (decrement, and the checked path only when
// the limit is reached), on the thread state fetched once: the exported Enter
// and Leave calls would each fetch it again, and they were a fifth of a
// member's own cost. The thread state is the same object when step()
// returns, whatever ran inside (a greenlet switch swaps its counters, not the
// object). Elsewhere, and in the public-API build, the exported calls: from
// 3.14 on they measure the stack, so the error is the interpreter's own.
template <class Step, class Result = std::invoke_result_t<Step&>>
[[gnu::always_inline]] inline Result guarded(const char* where,
                                             std::type_identity_t<Result> refused, Step&& step) {
#if DRELLIN_COUNTED_C_RECURSION
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (__builtin_expect(here < stack_floor, 0) || __builtin_expect(stack_floor == 0, 0)) {
    if (check_stack_slow(where) < 0) return refused;
  }
#endif
#if DRELLIN_INLINE_RECURSION_COUNTER
  int& remaining = compat::c_recursion_remaining(PyThreadState_GetUnchecked());
  if (__builtin_expect(remaining-- <= 0, 0)) {
    // At the limit: undo, and let the interpreter decide and raise.
    remaining++;
    if (Py_EnterRecursiveCall(where)) return refused;
  }
  Result result = step();
  remaining++;  // what Py_LeaveRecursiveCall does
  return result;
#else
  if (Py_EnterRecursiveCall(where)) return refused;
  Result result = step();
  Py_LeaveRecursiveCall();
  return result;
#endif
}

}  // namespace drellin
