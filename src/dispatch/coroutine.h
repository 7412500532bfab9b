// The coroutine of `Drellin.a_e`, as the files of this subsystem share it:
// coroutine.cpp its states and steps, await_iterator.cpp the iterator that
// `__await__` returns, thrown.cpp the arguments of `throw` made into the
// exception it raises, free_list.cpp the memory of dropped coroutines.
#pragma once

#include "core/ref.h"

#ifdef Py_GIL_DISABLED
#include <atomic>
#endif

namespace drellin {

struct CoreState;

enum class CoroState : unsigned char { kCreated, kRunning, kSuspended, kFinished };

struct Coroutine {
  PyObject_HEAD PyObject* target;  // the three arguments, released after the first step
  PyObject* name;
  PyObject* value;
  PyObject* awaiting;  // the iterator being awaited while suspended
  PyObject* weakrefs;
  // The module that made it, and its state: held until the coroutine is
  // freed (the collector never takes it), so the state outlives the coroutine.
  // Null on a free-threaded build, where its type holds the module instead.
  PyObject* module;
  CoreState* module_state;
  CoroState state;  // through load_state, set_state and enter only
};

// The state is a coroutine's lock: a thread that moves it to kRunning (enter)
// owns the coroutine's fields until it moves it on, and any other thread is
// told the coroutine is already executing. Atomic on a free-threaded build;
// with the GIL, plain reads and writes.
#ifdef Py_GIL_DISABLED
inline CoroState load_state(Coroutine* c) {
  return std::atomic_ref<CoroState>(c->state).load(std::memory_order_acquire);
}
inline void set_state(Coroutine* c, CoroState state) {
  std::atomic_ref<CoroState>(c->state).store(state, std::memory_order_release);
}
// A created or suspended coroutine becomes running; returns the state found.
inline CoroState enter(Coroutine* c) {
  std::atomic_ref<CoroState> state(c->state);
  CoroState found = state.load(std::memory_order_acquire);
  while ((found == CoroState::kCreated || found == CoroState::kSuspended) &&
         !state.compare_exchange_weak(found, CoroState::kRunning, std::memory_order_acq_rel)) {
  }
  return found;
}
#else
inline CoroState load_state(Coroutine* c) {
  return c->state;
}
inline void set_state(Coroutine* c, CoroState state) {
  c->state = state;
}
inline CoroState enter(Coroutine* c) {
  const CoroState found = c->state;
  if (found == CoroState::kCreated || found == CoroState::kSuspended)
    c->state = CoroState::kRunning;
  return found;
}
#endif

// The types of the coroutine and of its `__await__` iterator, in `st`.
int init_coroutine_types(CoreState& st, PyObject* module);

// A new coroutine object that will run call_by_name on its first step.
Ref make_coroutine(CoreState& st, PyObject* target, PyObject* name, PyObject* value);

// Whether `o` is a coroutine of this module (of any module object of it).
bool is_coroutine(PyObject* o);

inline Coroutine* as_coroutine(PyObject* o) {
  return reinterpret_cast<Coroutine*>(o);
}

// The coroutine's own entry points, which the iterator of `__await__` forwards to.
PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** out);
PyObject* coroutine_send(PyObject* self, PyObject* arg);
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* coroutine_close(PyObject* self, PyObject*);

// `__await__`: a new iterator driving the coroutine; its type, made at set-up.
PyObject* coroutine_await(PyObject* self);
int init_await_type(CoreState& st, PyObject* module);

// The exception that throw(typ, val, tb) raises, as an instance, made as the
// interpreter makes it.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb);

// The memory of a dropped coroutine, or null; untracked, its type released.
Coroutine* reused_memory(CoreState& st);
// Frees a dropped coroutine's memory, or keeps it for the next one.
void release_memory(PyObject* self);
// Frees the memory kept, while the state still holds the coroutine type
// (freeing reads the type of what it frees).
void release_kept_memory(CoreState& st);

}  // namespace drellin
