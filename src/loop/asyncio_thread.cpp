#include "loop/asyncio_thread.h"

#include "core/compat.h"
#include "core/lookup.h"
#include "loop/state.h"

namespace drellin {

namespace {

PyObject* init_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  PyObject* self = argv[0];
  // Zero-argument super(), as a method of the class made at import: the
  // function's closure is its __class__ cell, which type.__new__ fills, as
  // for a class statement, before __init_subclass__ runs.
  Ref cls = fn->closure ? Ref::borrow(PyCell_GET(fn->closure)) : Ref();
  if (!cls) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    return nullptr;
  }
  if (!st.super) return module_cleared();
  Ref parent = Ref::steal(PyObject_CallFunctionObjArgs(st.super, cls.get(), self, nullptr));
  if (!parent) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(parent.get(), loop_of(st).str.dunder_init));
  if (!done) return nullptr;
  if (PyObject_SetAttr(self, loop_of(st).str._loop, argv[1]) < 0) return nullptr;
  if (PyObject_SetAttr(self, loop_of(st).str.daemon, Py_True) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The frames of a daemon thread blocked in run_forever are unwound by
// pthread_exit if it wakes during interpreter finalization: nothing here may
// be noexcept or catch everything.
PyObject* thread_run_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  Ref loop = Ref::steal(PyObject_GetAttr(argv[0], loop_of(st).str._loop));
  if (!loop) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), loop_of(st).str.run_forever));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyObject* t_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  Ref asyncio = lookup_global(st, st.str.asyncio);
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), loop_of(st).str.new_event_loop));
  if (!loop) return nullptr;
  Ref thread_class = lookup_global(st, st.str.AsyncioThread);
  if (!thread_class) return nullptr;
  Ref thread = Ref::steal(PyObject_CallOneArg(thread_class.get(), loop.get()));
  if (!thread) return nullptr;
  Ref started = Ref::steal(PyObject_CallMethodNoArgs(thread.get(), st.str.start));
  if (!started) return nullptr;
  return loop.release();
}

}  // namespace

FunctionSpec asyncio_thread_init_spec = {
    .name = "__init__",
    .qualname = "AsyncioThread.__init__",
    .params = {"self", "loop"},
    .nparams = 2,
    .body = init_body,
};

FunctionSpec asyncio_thread_run_spec = {
    .name = "run",
    .qualname = "AsyncioThread.run",
    .params = {"self"},
    .nparams = 1,
    .body = thread_run_body,
    .return_annotation = "None",
};

FunctionSpec t_spec = {.name = "t", .qualname = "Drellin.t", .body = t_body};

int init_loop(CoreState& st) {
  return loop_of(st).str.init();
}

Ref make_asyncio_thread_class(CoreState& st) {
  Ref base = lookup_global(st, st.str.Thread);
  if (!base) return {};
  Ref name = Ref::steal(PyUnicode_FromString("AsyncioThread"));
  Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
  if (!name || !bases) return {};
  // Owned: __prepare__ and the namespace's __setitem__ run host code, which
  // may re-class the base and free its old metaclass.
  Ref metaclass_ref = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.get())));
  PyObject* metaclass = metaclass_ref.get();
  Ref namespace_;
  PyObject* prepare;
  if (PyObject_GetOptionalAttr(metaclass, loop_of(st).str.dunder_prepare, &prepare) < 0) return {};
  if (prepare) {
    Ref prepare_ref = Ref::steal(prepare);
    namespace_ =
        Ref::steal(PyObject_CallFunctionObjArgs(prepare, name.get(), bases.get(), nullptr));
  } else {
    namespace_ = Ref::steal(PyDict_New());
  }
  if (!namespace_) return {};
  // The namespace a class statement fills, in its order: __module__,
  // __qualname__, the methods, the attributes its methods assign, and the
  // __class__ cell that the zero-argument super() of __init__ reads.
  Ref cell = Ref::steal(PyCell_New(nullptr));
  if (!cell) return {};
  Ref init = make_function(st, asyncio_thread_init_spec, cell.get());
  if (!init) return {};
  Ref run = make_function(st, asyncio_thread_run_spec);
  if (!run) return {};
  Ref assigned = Ref::steal(PyTuple_Pack(2, loop_of(st).str._loop, loop_of(st).str.daemon));
  if (!assigned) return {};
  PyObject* ns = namespace_.get();
  if (PyObject_SetItem(ns, st.str.dunder_module, st.str.module_name) < 0 ||
      PyObject_SetItem(ns, st.str.dunder_qualname, name.get()) < 0 ||
      PyObject_SetItem(ns, loop_of(st).str.dunder_init, init.get()) < 0 ||
      PyObject_SetItem(ns, loop_of(st).str.run, run.get()) < 0 ||
      PyObject_SetItem(ns, loop_of(st).str.dunder_static_attributes, assigned.get()) < 0) {
    return {};
  }
#if DRELLIN_CLASS_DICT_CELL
  // From 3.14 a class body whose annotations are evaluated lazily (run's
  // `-> None`) passes the cell that type.__new__ fills with its namespace.
  Ref dict_cell = Ref::steal(PyCell_New(nullptr));
  if (!dict_cell ||
      PyObject_SetItem(ns, loop_of(st).str.dunder_classdictcell, dict_cell.get()) < 0) {
    return {};
  }
#endif
  if (PyObject_SetItem(ns, loop_of(st).str.dunder_classcell, cell.get()) < 0) return {};
  Ref cls =
      Ref::steal(PyObject_CallFunctionObjArgs(metaclass, name.get(), bases.get(), ns, nullptr));
  // What a class statement raises when the metaclass kept the cell from
  // type.__new__, or filled it with something else.
  // Owned: the reprs below run host code, which may refill the cell.
  Ref filled = cls ? Ref::borrow(PyCell_GET(cell.get())) : Ref();
  if (cls && !filled) {
    PyErr_Format(PyExc_RuntimeError,
                 "__class__ not set defining %R as %R. Was __classcell__ propagated to "
                 "type.__new__?",
                 name.get(), cls.get());
    return {};
  }
  if (cls && filled.get() != cls.get()) {
    PyErr_Format(PyExc_TypeError, "__class__ set to %R defining %R as %R", filled.get(), name.get(),
                 cls.get());
    return {};
  }
  return cls;
}

}  // namespace drellin
