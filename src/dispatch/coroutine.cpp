// The coroutine returned by `Drellin.a_e`.
//
// It behaves as the coroutine of
//     async def a_e(self, e, v=None): return await <call_by_name(self, e, v)>
// would: the first step looks the method up and calls it, then the result is
// awaited with the semantics of `await` (the interpreter's `yield from`):
// yielded values go to the driver, and send/throw/close are forwarded to the
// awaited iterator while the coroutine is suspended in it.

#include <cstddef>
#include <utility>

#include "core/compat.h"
#include "core/recursion.h"
#include "dispatch/coroutine.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"

#include <frameobject.h>  // PyFrame_New

namespace drellin {

namespace {

void coroutine_dealloc(PyObject* self);

bool is_iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  auto* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
  const bool flagged = code->co_flags & CO_ITERABLE_COROUTINE;
  Py_DECREF(code);
  return flagged;
}

void release_arguments(Coroutine* c) {
  Py_CLEAR(c->target);
  Py_CLEAR(c->name);
  Py_CLEAR(c->value);
}

void finish(Coroutine* c) {
  set_state(c, CoroState::kFinished);
  release_arguments(c);
  // Read by cr_await from any thread: taken out under the section, dropped after.
  PyObject* awaiting;
  Py_BEGIN_CRITICAL_SECTION(c);
  awaiting = std::exchange(c->awaiting, nullptr);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(awaiting);
}

// 1 when `o` is a coroutine suspended in an await of its own, -1 on error.
int awaited_already(PyObject* o) {
  if (is_coroutine(o)) return load_state(as_coroutine(o)) == CoroState::kSuspended;
  if (!PyCoro_CheckExact(o)) return 0;
  PyObject* inner = compat::coroutine_awaiting(o);
  if (!inner) return -1;
  const int busy = inner != Py_None;
  Py_DECREF(inner);
  return busy;
}

// The running interpreter's words for what `await` refuses.
void not_awaitable(PyTypeObject* type) {
#if DRELLIN_AWAIT_WORDS_314
  PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
#else
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
#endif
}

void not_an_iterator(PyObject* awaitable, PyObject* result, bool coroutine) {
#if DRELLIN_AWAIT_WORDS_315
  (void)coroutine;
  PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not %T", awaitable,
               result);
#else
  (void)awaitable;
  if (coroutine) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
  } else {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(result)->tp_name);
  }
#endif
}

// The iterator that `await o` drives, with the interpreter's checks.
Ref awaitable_iterator(PyObject* o) {
  if (is_coroutine(o) || PyCoro_CheckExact(o)) {
    const int busy = awaited_already(o);
    if (busy < 0) return {};
    if (busy) {
      PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
      return {};
    }
    return Ref::borrow(o);
  }
  if (is_iterable_coroutine(o)) return Ref::borrow(o);
  PyTypeObject* type = Py_TYPE(o);
  unaryfunc await = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
  if (!await) {
    not_awaitable(type);
    return {};
  }
  Ref iterator = Ref::steal(await(o));
  if (!iterator) return {};
  if (PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get())) {
    not_an_iterator(o, iterator.get(), true);
    return {};
  }
  if (!PyIter_Check(iterator.get())) {
    not_an_iterator(o, iterator.get(), false);
    return {};
  }
  return iterator;
}

// A StopIteration escaping the body becomes a RuntimeError, as in any
// coroutine: otherwise the driver would take it for a return.
void guard_stop_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  Ref stop = Ref::steal(PyErr_GetRaisedException());
  Ref message = Ref::steal(PyUnicode_FromString("coroutine raised StopIteration"));
  if (!message) return;
  PyObject* error = PyObject_CallOneArg(PyExc_RuntimeError, message.get());
  if (!error) return;
  PyException_SetCause(error, Py_NewRef(stop.get()));
  PyException_SetContext(error, stop.release());
  PyErr_SetRaisedException(error);
}

PySendResult finish_with(Coroutine* c, PySendResult result) {
  finish(c);
  return result;
}

// An error leaving the coroutine's body gets its entry in the traceback, as
// the frame of an `async def` would add.
PySendResult fail(Coroutine* c) {
  add_traceback(*c->module_state, a_e_spec);
  return finish_with(c, PYGEN_ERROR);
}

PyObject* fail_here(Coroutine* c) {
  finish(c);
  return add_traceback(*c->module_state, a_e_spec);
}

// One step of the awaited iterator; the caller entered the coroutine.
PySendResult resume(Coroutine* c, PyObject* arg, PyObject** out) {
  const PySendResult result = PyIter_Send(c->awaiting, arg, out);
  if (result == PYGEN_NEXT) {
    set_state(c, CoroState::kSuspended);
    return result;
  }
  if (result == PYGEN_ERROR) return fail(c);
  return finish_with(c, result);
}

PySendResult start(Coroutine* c, PyObject** out) {
  bool called;
  Ref result = call_by_name(*c->module_state, c->target, c->name, c->value, &called);
  release_arguments(c);
  Ref iterator;
  if (result && called) iterator = awaitable_iterator(result.get());
  if (!result || (called && !iterator)) {
    guard_stop_iteration();
    *out = nullptr;
    return fail(c);
  }
  if (!called) {
    *out = result.release();
    return finish_with(c, PYGEN_RETURN);
  }
  Py_BEGIN_CRITICAL_SECTION(c);
  c->awaiting = iterator.release();
  Py_END_CRITICAL_SECTION();
  return resume(c, Py_None, out);
}

PySendResult send_step(Coroutine* c, PyObject* arg, PyObject** out) {
  switch (enter(c)) {
    case CoroState::kCreated:
      if (arg != Py_None) {
        set_state(c, CoroState::kCreated);
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return start(c, out);
    case CoroState::kSuspended:
      return resume(c, arg, out);
    case CoroState::kRunning:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case CoroState::kFinished:
      break;
  }
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return PYGEN_ERROR;
}

// The result of a send step as a method call returns it: the yielded value,
// or StopIteration carrying the return value.
PyObject* send_result(PySendResult result, Ref value) {
  if (result == PYGEN_NEXT || result == PYGEN_ERROR) return value.release();
  if (PyTuple_Check(value.get()) || PyExceptionInstance_Check(value.get())) {
    // Made by hand: raising with a tuple would unpack it into arguments, and an
    // exception would be raised itself instead of carried.
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  } else {
    PyErr_SetObject(PyExc_StopIteration, value.get());
  }
  return nullptr;
}

// Raises the thrown exception in the coroutine itself, which has no handler:
// it ends the coroutine and propagates.
PyObject* throw_here(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) {
  Ref exception = thrown_exception(typ, val, tb);
  if (!exception) return nullptr;
  const CoroState found = enter(c);
  if (found == CoroState::kRunning) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (found == CoroState::kFinished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  PyErr_SetRaisedException(exception.release());
  return fail_here(c);
}

// The awaited iterator raised at the await: with StopIteration its value is
// the result of the await, and so of the coroutine, which returns it; any
// other error propagates. The coroutine is finished either way.
Ref awaited_value(Coroutine* c) {
  finish(c);
  Ref stop = Ref::steal(PyErr_GetRaisedException());
  return Ref::steal(PyObject_GetAttrString(stop.get(), "value"));
}

PyObject* awaited_raised(Coroutine* c) {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return fail_here(c);
  Ref value = awaited_value(c);
  return value ? send_result(PYGEN_RETURN, std::move(value)) : nullptr;
}

// close() of an awaited iterator: 0 when closed (or it has no close), -1 when
// closing raised.
int close_iterator(CoreState& st, PyObject* iterator);

PyObject* coroutine_close_impl(Coroutine* c);

PyObject* throw_impl(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb);

PyObject* throw_step(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) {
  const CoroState found = enter(c);
  if (found != CoroState::kSuspended) {
    // Made into an exception first, which can run code: the coroutine is
    // not held meanwhile.
    if (found == CoroState::kCreated) set_state(c, CoroState::kCreated);
    return throw_here(c, typ, val, tb);
  }

  Ref awaiting = Ref::borrow(c->awaiting);
  PyObject* const throw_name = dispatch_of(*c->module_state).str.throw_;
  if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
    const int closed = close_iterator(*c->module_state, awaiting.get());
    set_state(c, CoroState::kSuspended);
    if (closed < 0) return awaited_raised(c);
    return throw_here(c, typ, val, tb);
  }

  PyObject* yielded;
  PyObject* aw = awaiting.get();
  if (is_coroutine(aw)) {
    yielded = throw_impl(as_coroutine(aw), typ, val, tb);
  } else if (PyGen_CheckExact(aw) || PyCoro_CheckExact(aw)) {
    // As `yield from` does, without the deprecated three-argument form.
    Ref exception = thrown_exception(typ, val, tb);
    yielded = exception ? PyObject_CallMethodOneArg(aw, throw_name, exception.get()) : nullptr;
  } else {
    PyObject* method;
    if (PyObject_GetOptionalAttr(aw, throw_name, &method) < 0) {
      set_state(c, CoroState::kSuspended);
      return nullptr;
    }
    if (!method) {
      set_state(c, CoroState::kSuspended);
      return throw_here(c, typ, val, tb);
    }
    Ref bound = Ref::steal(method);
    yielded = PyObject_CallFunctionObjArgs(bound.get(), typ, val, tb, nullptr);
  }
  if (yielded) {
    set_state(c, CoroState::kSuspended);
    return yielded;
  }
  return awaited_raised(c);
}

// Guarded as sending is: a throw into a chain of these coroutines recurses.
PyObject* throw_impl(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) {
  return guarded("", nullptr, [&] { return throw_step(c, typ, val, tb); });
}

int close_iterator(CoreState& st, PyObject* iterator) {
  Ref result;
  if (is_coroutine(iterator)) {
    result = Ref::steal(coroutine_close_impl(as_coroutine(iterator)));
  } else {
    PyObject* method;
    if (PyObject_GetOptionalAttr(iterator, dispatch_of(st).str.close, &method) < 0) {
      PyErr_WriteUnraisable(iterator);
      return 0;
    }
    if (!method) return 0;
    Ref bound = Ref::steal(method);
    result = Ref::steal(PyObject_CallNoArgs(bound.get()));
  }
  return result ? 0 : -1;
}

PyObject* close_step(Coroutine* c) {
  switch (enter(c)) {
    case CoroState::kCreated:
      finish(c);
      Py_RETURN_NONE;
    case CoroState::kFinished:
      // Whoever finished it released what it held: another thread closing it
      // at the same time may be doing so now.
      Py_RETURN_NONE;
    case CoroState::kRunning:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case CoroState::kSuspended:
      break;
  }
  // GeneratorExit raised at the await, where nothing catches it: the
  // coroutine ends once the awaited iterator is closed.
  Ref awaiting = Ref::borrow(c->awaiting);
  const int closed = close_iterator(*c->module_state, awaiting.get());
  finish(c);
  if (closed < 0) {
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    // A value the awaited iterator returned while closing ends the
    // coroutine with it, and close() returns it, as for `async def`.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) return awaited_value(c).release();
    return add_traceback(*c->module_state, a_e_spec);
  }
  Py_RETURN_NONE;
}

// Guarded: closing a chain of these coroutines recurses.
PyObject* coroutine_close_impl(Coroutine* c) {
  return guarded("", nullptr, [&] { return close_step(c); });
}

void coroutine_finalize(PyObject* self) {
  Coroutine* c = as_coroutine(self);
  if (load_state(c) == CoroState::kFinished) return;
  PyObject* saved = PyErr_GetRaisedException();
  if (load_state(c) == CoroState::kCreated) {
    Ref qualname = Ref::steal(PyUnicode_FromString(a_e_spec.qualname));
    if (!qualname || PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                      "coroutine '%.50S' was never awaited", qualname.get()) < 0) {
      PyErr_WriteUnraisable(self);
    }
    // The arguments are dropped by dealloc, under its trashcan: releasing
    // them here would recurse through a chain of coroutines.
    set_state(c, CoroState::kFinished);
  } else {
    Ref closed = Ref::steal(coroutine_close_impl(c));
    if (!closed) PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(saved);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  Coroutine* c = as_coroutine(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->module);
  Py_VISIT(c->target);
  Py_VISIT(c->name);
  Py_VISIT(c->value);
  Py_VISIT(c->awaiting);
  return 0;
}

// Finished as well as emptied: whatever reaches it after the collector broke
// a cycle through it (a finalizer, a weak reference's callback) finds a
// coroutine that has ended, as a closed `async def` coroutine.
int coroutine_clear(PyObject* self) {
  finish(as_coroutine(self));
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  Coroutine* c = as_coroutine(self);
  if (load_state(c) == CoroState::kFinished && !c->target && !c->awaiting && !c->weakrefs) {
    // The usual end: finished, nothing left to finalize or release, so
    // nothing that dropping it could recurse through.
    PyObject_GC_UnTrack(self);
    release_memory(self);
    return;
  }
  if (load_state(c) != CoroState::kFinished && PyObject_CallFinalizerFromDealloc(self) < 0) {
    return;  // resurrected
  }
  PyObject_GC_UnTrack(self);
  // Coroutines can hold one another in long chains (each the argument or the
  // awaited object of the next): the trashcan bounds the C recursion of
  // dropping one, as it does for lists and tuples.
  // clang-format off
  Py_TRASHCAN_BEGIN(self, coroutine_dealloc)
  {
    if (as_coroutine(self)->weakrefs) PyObject_ClearWeakRefs(self);
    coroutine_clear(self);
    release_memory(self);
  }
  Py_TRASHCAN_END
  // clang-format on
}

PyObject* coroutine_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %s at %p>", a_e_spec.qualname, self);
}

PyObject* get_name(PyObject*, void*) {
  return PyUnicode_InternFromString(a_e_spec.name);
}
PyObject* get_qualname(PyObject*, void*) {
  return PyUnicode_FromString(a_e_spec.qualname);
}

PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(load_state(as_coroutine(self)) == CoroState::kRunning);
}

PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(load_state(as_coroutine(self)) == CoroState::kSuspended);
}

PyObject* get_await(PyObject* self, void*) {
  PyObject* awaiting;
  Py_BEGIN_CRITICAL_SECTION(self);
  awaiting = as_coroutine(self)->awaiting;
  awaiting = Py_NewRef(awaiting ? awaiting : Py_None);
  Py_END_CRITICAL_SECTION();
  return awaiting;
}

// The coroutine runs no Python code of its own, so it has no code object
// (cr_code is None, as for a coroutine written in C) and its frame stands for
// the member's: a frame of an empty code object named after it while the
// coroutine has not finished, None after, which is what inspect reads to tell
// its state. Its locals are empty.
PyObject* get_frame(PyObject* self, void*) {
  if (load_state(as_coroutine(self)) == CoroState::kFinished) Py_RETURN_NONE;
  Ref code = Ref::steal(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(DRELLIN_MODULE_NAME, a_e_spec.qualname, 0)));
  Ref globals = code ? Ref::steal(PyDict_New()) : Ref();
  if (!globals) return nullptr;
  return reinterpret_cast<PyObject*>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr));
}

PyObject* get_none(PyObject*, void*) {
  Py_RETURN_NONE;
}

#if DRELLIN_CORO_STATE
// From 3.15 a coroutine says its state itself, in inspect's words.
PyObject* get_state(PyObject* self, void*) {
  switch (load_state(as_coroutine(self))) {
    case CoroState::kCreated:
      return PyUnicode_InternFromString("CORO_CREATED");
    case CoroState::kRunning:
      return PyUnicode_InternFromString("CORO_RUNNING");
    case CoroState::kSuspended:
      return PyUnicode_InternFromString("CORO_SUSPENDED");
    case CoroState::kFinished:
      break;
  }
  return PyUnicode_InternFromString("CORO_CLOSED");
}
#endif

PyGetSetDef coroutine_getset[] = {
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
#if DRELLIN_CORO_STATE
    {"cr_state", get_state, nullptr, nullptr, nullptr},
#endif
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coroutine_throw)),
     METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Coroutine, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    DRELLIN_MODULE_NAME ".a_e_coroutine",
    sizeof(Coroutine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

}  // namespace

// Told by the deallocator, which every module object's coroutine type shares:
// no state needed, and nothing the host can imitate.
bool is_coroutine(PyObject* o) {
  return Py_TYPE(o)->tp_dealloc == coroutine_dealloc;
}

// A coroutine awaiting a coroutine of this type steps it from here, with no
// Python frame in between: every entry is guarded, as the interpreter guards
// the frames of its own coroutines.
PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  *out = nullptr;
  return guarded("", PYGEN_ERROR, [&] { return send_step(as_coroutine(self), arg, out); });
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
  PyObject* value;
  const PySendResult result = coroutine_am_send(self, arg, &value);
  return send_result(result, Ref::steal(value));
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    if (nargs < 1) {
      PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, use the "
                                "single-arg signature instead.",
                                1) < 0) {
    return nullptr;
  }
  return throw_impl(as_coroutine(self), args[0], nargs > 1 ? args[1] : nullptr,
                    nargs > 2 ? args[2] : nullptr);
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  return coroutine_close_impl(as_coroutine(self));
}

Ref make_coroutine(CoreState& st, PyObject* target, PyObject* name, PyObject* value) {
  PyTypeObject* type = dispatch_of(st).coroutine_type;
  if (__builtin_expect(!type, 0)) return Ref::steal(module_cleared());
  Coroutine* c = reused_memory(st);
  if (c) {
    PyObject_Init(reinterpret_cast<PyObject*>(c), type);
  } else if (!(c = PyObject_GC_New(Coroutine, type))) {
    return {};
  }
#ifdef Py_GIL_DISABLED
  // The type holds the module (ht_module, until the type is freed) and each
  // coroutine holds its type: a reference of the coroutine's own would be one
  // more count that every thread making coroutines updates at once.
  c->module = nullptr;
#else
  c->module = Py_NewRef(st.module_object);
#endif
  c->module_state = &st;
  c->target = Py_NewRef(target);
  c->name = Py_NewRef(name);
  c->value = Py_NewRef(value);
  c->awaiting = nullptr;
  c->weakrefs = nullptr;
  c->state = CoroState::kCreated;
  PyObject_GC_Track(c);
  return Ref::steal(reinterpret_cast<PyObject*>(c));
}

int init_coroutine_types(CoreState& st, PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &coroutine_spec, nullptr);
  if (!type) return -1;
  dispatch_of(st).coroutine_type = reinterpret_cast<PyTypeObject*>(type);
  compat::share_with_threads(module, type);  // each object made of it counts it
  return init_await_type(st, module);
}

}  // namespace drellin
