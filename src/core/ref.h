// Owning references.
//
// Reference rules used throughout the module:
//   * C-API calls that return a new reference are wrapped with Ref::steal.
//   * Borrowed references that must outlive their source are taken with Ref::borrow.
//   * Ref::release hands ownership back to the C API (return values of slots).
//   * A helper that takes ownership of an argument takes it as a Ref, by
//     value; a PyObject* parameter is always borrowed.
//   * Functions return C-API style: NULL / -1 with the Python error set. No C++
//     exception is ever thrown by this module (it is built without them).
//   * No borrowed reference is held across a call that can run Python code:
//     Py_TYPE(x), an item of a tuple, list or dict the host can reach, a type
//     slot or a type lookup result is taken with Ref::borrow first. Any
//     call can run host code (a __format__, a metaclass's __prepare__, a
//     namespace's __setitem__, a __del__ that a decref or the collector runs)
//     and free what the pointer points to.
//   * Nothing is called with an exception set: after a failed call, return,
//     or take the exception (PyErr_GetRaisedException) before going on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace drellin {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  static Ref steal(PyObject* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

  // The module is built with -fno-exceptions, so a forced unwind (a daemon
  // thread ended by pthread_exit while the interpreter finalizes) passes these
  // frames without running destructors: no decref ever runs without the GIL.
  void reset() { Py_CLEAR(p_); }

 private:
  PyObject* p_ = nullptr;
};

// A new tuple holding new references to items[0..n).
inline PyObject* tuple_from_array(PyObject* const* items, Py_ssize_t n) {
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
  return tuple;
}

}  // namespace drellin
