#include "notify/identity.h"

#include <utility>

#include "notify/compose.h"
#include "notify/state.h"

namespace drellin {

namespace {

// `obj`.`name` when it is an exact str; a null Ref (no error) otherwise,
// or with the error when it is no Exception.
Ref exact_str_attribute(PyObject* obj, PyObject* name, bool* fatal) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttr(obj, name, &found) < 0) {
    *fatal = !PyErr_ExceptionMatches(PyExc_Exception);
    if (!*fatal) PyErr_Clear();
    return {};
  }
  Ref value = Ref::steal(found);
  if (!value || !PyUnicode_CheckExact(value.get())) return {};
  return value;
}

// Whether `qualname` names `name` last ("C.get" names "get").
bool names_last(PyObject* qualname, PyObject* name) {
  const Py_ssize_t q = PyUnicode_GET_LENGTH(qualname), n = PyUnicode_GET_LENGTH(name);
  if (n > q || PyUnicode_Tailmatch(qualname, name, 0, q, 1) != 1) return false;
  return n == q || PyUnicode_READ_CHAR(qualname, q - n - 1) == '.';
}

}  // namespace

PyObject* function_identity(CoreState& st, PyObject* func) {
  bool fatal = false;
  Ref qualname = exact_str_attribute(func, st.str.dunder_qualname, &fatal);
  Ref name =
      qualname && !fatal ? exact_str_attribute(func, notify_of(st).str.dunder_name, &fatal) : Ref();
  Ref module = qualname && !fatal ? exact_str_attribute(func, st.str.dunder_module, &fatal) : Ref();
  if (fatal) return nullptr;
  if (!qualname) return function_name(st, func);
  // A function renamed after it was made is known by its new name.
  if (name && !names_last(qualname.get(), name.get())) qualname = std::move(name);
  if (!module) return qualname.release();
  return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
}

PyObject* error_identity(PyTypeObject* type) {
  Ref qualname = Ref::steal(PyType_GetQualName(type));
  if (!qualname) return nullptr;
  Ref module = Ref::steal(PyType_GetModuleName(type));
  if (!module) return nullptr;
  if (PyUnicode_CheckExact(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
    return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
  }
  return qualname.release();
}

Ref failure_key(CoreState& st, PyObject* func) {
  bool fatal = false;
  Ref module = exact_str_attribute(func, st.str.dunder_module, &fatal);
  Ref qualname = fatal ? Ref() : exact_str_attribute(func, st.str.dunder_qualname, &fatal);
  Ref name = fatal ? Ref() : exact_str_attribute(func, notify_of(st).str.dunder_name, &fatal);
  if (fatal) return {};
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttr(func, notify_of(st).str.dunder_code, &found) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    PyErr_Clear();
  }
  Ref code = Ref::steal(found);
  if (code && !PyCode_Check(code.get())) code = Ref();
  if (!qualname && !code) {
    return name ? Ref::steal(PyUnicode_FromFormat("\x1f%U", name.get())) : Ref();
  }
  PyObject* empty = st.str.empty;
  // A code object's own members: reading them runs no code.
  Ref file = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_filename")) : Ref();
  Ref line = file ? Ref::steal(PyObject_GetAttrString(code.get(), "co_firstlineno")) : Ref();
  if (code && !line) return {};
  return Ref::steal(PyUnicode_FromFormat(
      "%U\x1f%U\x1f%U\x1f%U\x1f%S", module ? module.get() : empty,
      qualname ? qualname.get() : empty, name ? name.get() : empty,
      file && PyUnicode_Check(file.get()) ? file.get() : empty, line ? line.get() : empty));
}

Ref header_value(PyObject* text) {
  if (!PyUnicode_Check(text)) return Ref::steal(PyObject_Str(text));
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  constexpr Py_ssize_t kLongest = 200;
  if (length > kLongest) length = kLongest;
  Py_UCS4 chars[kLongest];
  for (Py_ssize_t i = 0; i < length; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) c = ' ';
    chars[i] = c;
  }
  // Made from the characters, so that the str has the narrowest kind, as the
  // interpreter's own strs do.
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, length));
}

}  // namespace drellin
