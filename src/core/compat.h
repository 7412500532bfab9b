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

// The interpreter's method lookup for calls, exported by the versions whose
// libraries were checked to export it (3.13 to 3.15).
#if !defined(DRELLIN_PUBLIC_API) && PY_VERSION_HEX < 0x03100000
#define DRELLIN_OBJECT_GET_METHOD 1
#else
#define DRELLIN_OBJECT_GET_METHOD 0
#endif

// How the interpreter itself behaves, by version: the module does as the
// running version does, and each difference is named here.
// 3.14 words a refused `await` "'T' object can't be awaited".
#define DRELLIN_AWAIT_WORDS_314 (PY_VERSION_HEX >= 0x030E0000)
// 3.14 passes a class body the cell that type.__new__ fills with its namespace
// (__classdictcell__), for annotations evaluated lazily.
#define DRELLIN_CLASS_DICT_CELL (PY_VERSION_HEX >= 0x030E0000)
// 3.15 unpacks `**` by the mapping protocol: it asks for `keys` first, names
// the function when a key repeats and rewords no other error.
#define DRELLIN_UNPACK_315 (PY_VERSION_HEX >= 0x030F0000)
// 3.15 words an `__await__` that returns no iterator with both types.
#define DRELLIN_AWAIT_WORDS_315 (PY_VERSION_HEX >= 0x030F0000)
// 3.15 coroutines say their state (cr_state), in inspect's words.
#define DRELLIN_CORO_STATE (PY_VERSION_HEX >= 0x030F0000)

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

// getattr(obj, name) for a call, in the order and with the effects of
// Python's lookup: true with the unbound method in `*method` when `obj` is to
// be passed as its first argument (the method-call protocol, which makes no
// bound method), false with the attribute itself; `*method` null with an
// error set when the lookup failed.
bool lookup_method(PyObject* obj, PyObject* name, PyObject** method);

// The type's MRO, owned; a null Ref with no error when it has none yet. With
// the GIL, the tuple is read and owned before any other thread can run;
// without it, under the type's lock, as `type.__mro__` reads it (a thread
// that assigns `__bases__` frees the old tuple).
Ref owned_mro(PyTypeObject* type);

#if DRELLIN_INLINE_RECURSION_COUNTER
// 3.13's count of the C recursion still allowed on a thread, which its inline
// Py_EnterRecursiveCall decrements and Py_LeaveRecursiveCall increments.
inline int& c_recursion_remaining(PyThreadState* tstate) {
  return tstate->c_recursion_remaining;
}
#endif

// Gives `op`, an object that every call of a member touches (a member's
// function object, the staticmethod that holds it, the coroutine's type), the
// reference counting that free-threaded CPython gives its own module
// functions and types, so that threads calling it do not all write one count:
// deferred, which 3.13t's main interpreter turns into immortal once a second
// thread runs, and at once when `module` (made deferred by the interpreter,
// as every module is) shows that it already has. 3.13t offers this only
// inside the interpreter: its steps are taken here on the object's header,
// for an object this thread just made and owns alone (left as it is
// otherwise). From 3.14 on, PyUnstable_Object_EnableDeferredRefcount. Nothing
// with the GIL, where no other thread runs at the same time.
void share_with_threads(PyObject* module, PyObject* op);

// Called once at set-up; -1 with an error set.
int init();

// What the standard library offers without promising it. Each is asked for
// by name at run time and has a public path where it is missing.

// threading._register_atexit(hook): `hook` runs when threading's exit
// begins, before it joins the threads (concurrent.futures uses it); where it
// is missing, atexit.register (after the join). 0 when registered, 1 when
// the interpreter is already shutting down, -1 with the error set.
int register_thread_exit(PyObject* hook);

// The main thread's identity, from _thread._get_main_thread_ident(), a C
// function, so that no handler or host code runs while it is asked; 0 when
// unknown (the public threading.main_thread() is Python code).
unsigned long main_thread_ident();

// Flags `fn` as a coroutine function for inspect.iscoroutinefunction (the
// public inspect.markcoroutinefunction) and for asyncio.iscoroutinefunction,
// deprecated but still asked by frameworks, which reads the private marker
// asyncio.coroutines._is_coroutine (skipped where it is gone).
int mark_coroutine_function(PyObject* fn);

// PyUnstable_AtExit: `fn(data)` when the current interpreter ends, after its
// threads; the C API has no stable spelling of it.
int at_interpreter_end(void (*fn)(void*), void* data);

// The iterator an interpreter coroutine is suspended in (its cr_await), or
// None; NULL with an error set.
PyObject* coroutine_awaiting(PyObject* coro);

}  // namespace drellin::compat
