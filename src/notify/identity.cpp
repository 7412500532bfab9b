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

// The function's names, each read once, in this order: its __qualname__,
// __name__ and __module__ where they are exact strs. -1 with an error that
// is no Exception (any other error of a lookup only means that name is missing).
struct Names {
  Ref qualname, name, module;
};

int read_names(CoreState& st, PyObject* func, Names& names) {
  bool fatal = false;
  names.qualname = exact_str_attribute(func, st.str.dunder_qualname, &fatal);
  if (!fatal) names.name = exact_str_attribute(func, notify_of(st).str.dunder_name, &fatal);
  if (!fatal) names.module = exact_str_attribute(func, st.str.dunder_module, &fatal);
  return fatal ? -1 : 0;
}

// The mail's name of the function (function_identity) from its names.
PyObject* display_name(CoreState& st, PyObject* func, const Names& names) {
  if (!names.qualname) return function_name(st, func);
  // A function renamed after it was made is known by its new name.
  PyObject* shown = names.name && !names_last(names.qualname.get(), names.name.get())
                        ? names.name.get()
                        : names.qualname.get();
  if (!names.module) return Py_NewRef(shown);
  return PyUnicode_FromFormat("%U.%U", names.module.get(), shown);
}

}  // namespace

PyObject* function_identity(CoreState& st, PyObject* func) {
  Names names;
  if (read_names(st, func, names) < 0) return nullptr;
  return display_name(st, func, names);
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

int failure_identity(CoreState& st, PyObject* func, Ref* key, Ref* name) {
  Names names;
  if (read_names(st, func, names) < 0) return -1;
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttr(func, notify_of(st).str.dunder_code, &found) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
  }
  Ref code = Ref::steal(found);
  if (code && !PyCode_Check(code.get())) code = Ref();
  if (!names.qualname && !code) {
    if (!names.name) return 0;  // nothing to group it by
    *key = Ref::steal(PyUnicode_FromFormat("\x1f%U", names.name.get()));
  } else {
    PyObject* empty = st.str.empty;
    // A code object's own members: reading them runs no code.
    Ref file = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_filename")) : Ref();
    Ref line = file ? Ref::steal(PyObject_GetAttrString(code.get(), "co_firstlineno")) : Ref();
    if (code && !line) return -1;
    auto or_empty = [empty](const Ref& text) { return text ? text.get() : empty; };
    *key = Ref::steal(PyUnicode_FromFormat("%U\x1f%U\x1f%U\x1f%U\x1f%S", or_empty(names.module),
                                           or_empty(names.qualname), or_empty(names.name),
                                           file && PyUnicode_Check(file.get()) ? file.get() : empty,
                                           line ? line.get() : empty));
  }
  if (!*key) return -1;
  *name = Ref::steal(display_name(st, func, names));
  return *name ? 1 : -1;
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
