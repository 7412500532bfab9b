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

#include "core/ref.h"

namespace drellin {

// The lowest stack address at which a guarded call may still start on this
// thread; 0 until measured. initial-exec: the module is loaded once per
// process, and this keeps the test to a single load.
extern __attribute__((tls_model("initial-exec"))) thread_local uintptr_t stack_floor;

// Measures the floor for this thread, or raises RecursionError; 0 or -1.
int check_stack_slow(const char* where);

// 0 when the call may go on; -1 with RecursionError set. A successful enter
// is paired with Py_LeaveRecursiveCall().
inline int enter_recursive_call(const char* where) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (__builtin_expect(here < stack_floor, 0) || __builtin_expect(stack_floor == 0, 0)) {
    if (check_stack_slow(where) < 0) return -1;
  }
  // Nonzero (1, not -1) when the interpreter's limit is reached.
  return Py_EnterRecursiveCall(where) ? -1 : 0;
}

// step() under the guard; `refused` when the guard raises RecursionError.
template <class Step, class Result = std::invoke_result_t<Step&>>
Result guarded(const char* where, std::type_identity_t<Result> refused, Step&& step) {
  if (enter_recursive_call(where) < 0) return refused;
  Result result = step();
  Py_LeaveRecursiveCall();
  return result;
}

}  // namespace drellin
