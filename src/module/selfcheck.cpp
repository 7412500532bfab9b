#include "module/selfcheck.h"

#include "core/recursion.h"
#include "module/state.h"

namespace drellin {

namespace {

PyObject* test_body(NativeFunction* fn, PyObject* const*) {
  State& st = whole_state(state_of(fn));
  return Py_NewRef(st.module.str.test_result);
}

// v guards its own calls back into Python rather than its whole body (the
// function type adds no guard for it), so the usual call (a number or text
// compared with itself, s None) pays for none. What can lead back into v
// with no frame between, an __eq__ or __bool__ or a stdout whose write is a
// partial of v, is guarded here: the interpreter's own guard in
// PyObject_RichCompare counts calls, and on a small thread stack the count
// runs out after the stack does.
constexpr const char* kWhere = " while calling a Python object";

// Values whose comparison with themselves runs no Python code of their own:
// an __eq__ written in Python lives on a class made by a class statement, a
// heap type. (A container compares its items with an identity shortcut.)
inline bool compares_natively(PyObject* v) {
  return !(Py_TYPE(v)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

[[gnu::noinline]] PyObject* guarded_equal(PyObject* v) {
  return guarded(" in comparison", nullptr, [&] { return PyObject_RichCompare(v, v, Py_EQ); });
}

[[gnu::noinline]] int guarded_truth(PyObject* value) {
  return guarded(kWhere, -1, [&] { return PyObject_IsTrue(value); });
}

inline int truth(PyObject* value) {
  if (value == Py_True) return 1;
  if (value == Py_False || value == Py_None) return 0;
  return guarded_truth(value);
}

PyObject* v_body(NativeFunction* fn, PyObject* const* argv) {
  State& st = whole_state(state_of(fn));
  PyObject* v = argv[0];
  PyObject* s = argv[1];
  // No identity shortcut: a value that is not equal to itself (NaN) fails.
  Ref equal =
      Ref::steal(compares_natively(v) ? PyObject_RichCompare(v, v, Py_EQ) : guarded_equal(v));
  if (!equal) return nullptr;
  const int passed = truth(equal.get());
  if (passed < 0) return nullptr;
  if (!passed) {
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_Exception, st.str.empty));
    if (exc) PyErr_SetObject(PyExc_Exception, exc.get());
    return nullptr;
  }
  const int loud = truth(s);
  if (loud < 0) return nullptr;
  if (loud) {
    if (!st.print) return module_cleared();
    Ref printed = Ref::steal(guarded(kWhere, nullptr, [&] {
      return PyObject_CallOneArg(st.print, st.module.str.check_passed);
    }));
    if (!printed) return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

FunctionSpec test_spec = {
    .name = "test", .qualname = "test", .body = test_body, .calls_python = false};

FunctionSpec v_spec = {
    .name = "v",
    .qualname = "Drellin.v",
    .params = {"v", "s"},
    .nparams = 2,
    .ndefaults = 1,
    .body = v_body,
    .calls_python = false,  // guards its own calls
};

}  // namespace drellin
