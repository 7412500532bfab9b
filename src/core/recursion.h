// Recursion guard for native entry points that can lead back into themselves
// with no Python frame in between (a host method that is a partial of a
// member, a coroutine awaiting a coroutine of its own kind). The interpreter
// guards its own C functions with Py_EnterRecursiveCall; that counter alone
// does not protect a small thread stack (threading.stack_size), so the guard
// also refuses to go on when too little of the thread's stack is left.
#pragma once

#include "core/ref.h"

namespace drellin {

// 0 when the call may go on; -1 with RecursionError set. A successful enter
// is paired with Py_LeaveRecursiveCall().
int enter_recursive_call(const char* where);

}  // namespace drellin
