// `method(**value)` for a value that is not an exact dict: the keywords as
// the running interpreter's `**` collects them, with its words for what it
// refuses.
#include "dispatch/dispatch.h"

#include "core/compat.h"
#include "dispatch/state.h"

namespace drellin {

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()",
// or "qualname()" for a built-in, or str(callable) when it has no qualname.
Ref function_text(CoreState& st, PyObject* func) {
  PyObject* raw;
  int found = PyObject_GetOptionalAttr(func, st.str.dunder_qualname, &raw);
  Ref qualname = Ref::steal(raw);
  if (found < 0) return {};
  if (!found) return Ref::steal(PyObject_Str(func));
  found = PyObject_GetOptionalAttr(func, st.str.dunder_module, &raw);
  Ref module = Ref::steal(raw);
  if (found < 0) return {};
  if (found && module.get() != Py_None) {
    const int other = PyObject_RichCompareBool(module.get(), dispatch_of(st).str.builtins, Py_NE);
    if (other < 0) return {};
    if (other) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

void multiple_values(CoreState& st, PyObject* func, PyObject* key) {
  Ref text = function_text(st, func);
  if (text) {
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", text.get(),
                 key);
  }
}

#if !DRELLIN_UNPACK_315
// Before 3.15 the interpreter rewords any AttributeError or KeyError that
// collecting the keywords raised, wherever it came from.
void reword(CoreState& st, PyObject* func, PyObject* value) {
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Ref text = function_text(st, func);
    if (text) {
      PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                   text.get(), Py_TYPE(value)->tp_name);
    }
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref args = Ref::steal(PyObject_GetAttrString(error.get(), "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1) {
      Ref key = Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
      multiple_values(st, func, key.get());
    } else {
      PyErr_Clear();
      PyErr_SetRaisedException(error.release());
    }
  }
}
#endif

// dict's own merge, as ** takes a dict subclass that keeps dict's iteration.
bool merges_as_dict(PyObject* value) {
  return PyDict_Check(value) && Py_TYPE(value)->tp_iter == PyDict_Type.tp_iter;
}

int collect(CoreState& st, PyObject* func, PyObject* into, PyObject* value) {
  if (merges_as_dict(value)) return PyDict_Merge(into, value, 1);
  Ref keys = Ref::steal(PyMapping_Keys(value));
  Ref iterator = keys ? Ref::steal(PyObject_GetIter(keys.get())) : Ref();
  if (!iterator) return -1;
  while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
    const int given = PyDict_Contains(into, key.get());
    if (given < 0) return -1;
    if (given) {
#if DRELLIN_UNPACK_315
      multiple_values(st, func, key.get());
#else
      (void)st;
      (void)func;
      PyErr_SetObject(PyExc_KeyError, key.get());
#endif
      return -1;
    }
    Ref item = Ref::steal(PyObject_GetItem(value, key.get()));
    if (!item || PyDict_SetItem(into, key.get(), item.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

Ref unpack_keywords(CoreState& st, PyObject* func, PyObject* value) {
#if DRELLIN_UNPACK_315
  // 3.15 asks for a keys attribute before anything else.
  PyObject* keys;
  const int mapping = PyObject_GetOptionalAttr(value, dispatch_of(st).str.keys, &keys);
  Py_XDECREF(keys);
  if (mapping < 0) return {};
  if (!mapping) {
    PyErr_Format(PyExc_TypeError, "Value after ** must be a mapping, not %T", value);
    return {};
  }
#endif
  Ref into = Ref::steal(PyDict_New());
  if (!into) return {};
  if (collect(st, func, into.get(), value) < 0) {
#if !DRELLIN_UNPACK_315
    reword(st, func, value);
#endif
    return {};
  }
  return into;
}

}  // namespace drellin
