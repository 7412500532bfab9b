// What differs between the CPython versions the module supports, each behind
// one small function chosen at compile time. The portable choice is built on
// the public C API alone and works on every version; an interpreter internal
// is used only where it measurably pays (`make bench`) and only on the
// versions whose layout it matches. Building with DRELLIN_PUBLIC_API (CMake
// option of the same name) takes the public choice everywhere, so that path
// is built and tested on every version too (`make matrix`).
#pragma once

#include "core/ref.h"

#if PY_VERSION_HEX < 0x030D0000
#error "drellin needs CPython 3.13 or newer"
#endif

// 3.13 counts C recursion in the thread state; from 3.14 on the interpreter
// measures the C stack itself, small thread stacks included.
#define DRELLIN_COUNTED_C_RECURSION (PY_VERSION_HEX < 0x030E0000)

#if !defined(DRELLIN_PUBLIC_API) && DRELLIN_COUNTED_C_RECURSION
#define DRELLIN_INLINE_RECURSION_COUNTER 1
#else
#define DRELLIN_INLINE_RECURSION_COUNTER 0
#endif

namespace drellin::compat {

// Whether `o` is immortal (never freed, its reference count never changes).
// May answer false for an immortal object: callers use it only to decide
// whether keeping a pointer without a reference is safe.
inline bool is_immortal(PyObject* o) {
#if defined(DRELLIN_PUBLIC_API)
  (void)o;
  return false;
#elif PY_VERSION_HEX >= 0x030E0000
  return PyUnstable_IsImmortal(o);
#else
  return _Py_IsImmortal(o);  // 3.13's one spelling of the test (refcount.h)
#endif
}

// Whether getattr(target, name) surely runs no Python code: an exact str
// name, the generic lookup, finding a plain function on the type. False when
// unsure.
bool lookup_runs_no_code(PyObject* target, PyObject* name);

#if DRELLIN_INLINE_RECURSION_COUNTER
// 3.13's count of the C recursion still allowed on a thread, which its inline
// Py_EnterRecursiveCall decrements and Py_LeaveRecursiveCall increments.
inline int& c_recursion_remaining(PyThreadState* tstate) {
  return tstate->c_recursion_remaining;
}
#endif

// Called once at set-up; -1 with an error set.
int init();

// The iterator an interpreter coroutine is suspended in (its cr_await), or
// None; NULL with an error set.
PyObject* coroutine_awaiting(PyObject* coro);

}  // namespace drellin::compat
