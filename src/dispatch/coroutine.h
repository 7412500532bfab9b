// The coroutine of `Drellin.a_e`, as the files of this subsystem share it:
// coroutine.cpp its states and steps, await_iterator.cpp the iterator that
// `__await__` returns, thrown.cpp the arguments of `throw` made into the
// exception it raises, free_list.cpp the memory of dropped coroutines.
#pragma once

#include "core/ref.h"

namespace drellin {

enum class CoroState : unsigned char { kCreated, kRunning, kSuspended, kFinished };

struct Coroutine {
  PyObject_HEAD PyObject* target;  // the three arguments, released after the first step
  PyObject* name;
  PyObject* value;
  PyObject* awaiting;  // the iterator being awaited while suspended
  PyObject* weakrefs;
  CoroState state;
};

// Made at set-up; kept for the life of the process (a set-up that fails
// part-way may have handed coroutines out already).
extern PyTypeObject* coroutine_type;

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
int init_await_type(PyObject* module);

// The exception that throw(typ, val, tb) raises, as an instance, made as the
// interpreter makes it.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb);

// The memory of a dropped coroutine, or null; untracked, its type released.
Coroutine* reused_memory();
// Frees a dropped coroutine's memory, or keeps it for the next one.
void release_memory(PyObject* self);

}  // namespace drellin
