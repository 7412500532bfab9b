#include "module/selfcheck.h"

#include "core/state.h"

namespace drellin {

namespace {

#define SELFCHECK_NAMES(X)   \
  X(test_result, "测试函数") \
  X(check_passed, "测试通过")

DRELLIN_NAME_TABLE(SelfCheckNames, SELFCHECK_NAMES) names;

PyObject* test_body(NativeFunction*, PyObject* const*) {
  return Py_NewRef(names.test_result);
}

PyObject* v_body(NativeFunction*, PyObject* const* argv) {
  PyObject* v = argv[0];
  PyObject* s = argv[1];
  // No identity shortcut: a value that is not equal to itself (NaN) fails.
  Ref equal = Ref::steal(PyObject_RichCompare(v, v, Py_EQ));
  if (!equal) return nullptr;
  const int passed = PyObject_IsTrue(equal.get());
  if (passed < 0) return nullptr;
  if (!passed) {
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_Exception, state.str.empty));
    if (exc) PyErr_SetObject(PyExc_Exception, exc.get());
    return nullptr;
  }
  const int loud = PyObject_IsTrue(s);
  if (loud < 0) return nullptr;
  if (loud) {
    Ref printed = Ref::steal(PyObject_CallOneArg(state.print, names.check_passed));
    if (!printed) return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

int init_selfcheck() {
  return names.init();
}

FunctionSpec test_spec = {
    .name = "test", .qualname = "test", .body = test_body, .calls_python = false};

FunctionSpec v_spec = {
    .name = "v",
    .qualname = "Drellin.v",
    .params = {"v", "s"},
    .nparams = 2,
    .ndefaults = 1,
    .body = v_body,
};

}  // namespace drellin
