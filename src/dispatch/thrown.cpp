// The arguments of a coroutine's `throw`, made into the exception it raises
// as the interpreter makes it.

#include "dispatch/coroutine.h"

namespace drellin {

namespace {

// typ(val) as the interpreter makes the instance of a raised class: `val`
// itself when it already is one, typ(*val) for a tuple, typ() for None.
Ref instantiate(PyObject* typ, PyObject* val) {
  if (val && PyExceptionInstance_Check(val)) {
    // Owned: typ's __subclasscheck__ may re-class val.
    Ref val_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(val)));
    const int is_sub = PyObject_IsSubclass(val_type.get(), typ);
    if (is_sub < 0) return {};
    if (is_sub) return Ref::borrow(val);
  }
  Ref exception;
  if (!val || val == Py_None) {
    exception = Ref::steal(PyObject_CallNoArgs(typ));
  } else if (PyTuple_Check(val)) {
    exception = Ref::steal(PyObject_Call(typ, val, nullptr));
  } else {
    exception = Ref::steal(PyObject_CallOneArg(typ, val));
  }
  if (exception && !PyExceptionInstance_Check(exception.get())) {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %s", typ,
                 Py_TYPE(exception.get())->tp_name);
    return {};
  }
  return exception;
}

}  // namespace

// The exception that throw(typ, val, tb) raises, as an instance.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) {
    tb = nullptr;
  } else if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return {};
  }
  if (PyExceptionClass_Check(typ)) {
    Ref exception = instantiate(typ, val);
    if (exception && tb && PyException_SetTraceback(exception.get(), tb) < 0) return {};
    return exception;
  }
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return {};
    }
    if (tb && PyException_SetTraceback(typ, tb) < 0) return {};
    return Ref::borrow(typ);
  }
  PyErr_Format(PyExc_TypeError,
               "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(typ)->tp_name);
  return {};
}

}  // namespace drellin
