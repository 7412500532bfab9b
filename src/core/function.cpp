#include "core/function.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/compat.h"
#include "core/recursion.h"
#include "core/state.h"

#include <frameobject.h>

namespace drellin {

// ---------------------------------------------------------------------------
// Argument binding

namespace {

int required_count(const FunctionSpec& def) {
  return def.nparams - def.ndefaults;
}

PyObject* raise_count_error(const FunctionSpec& def, Py_ssize_t given) {
  const int min = required_count(def);
  const Py_ssize_t max = def.varargs ? PY_SSIZE_T_MAX : def.nparams;
  Py_ssize_t expected;
  const char* bound;
  if (given < min) {
    expected = min;
    bound = "at least";
  } else {
    expected = max;
    bound = "at most";
  }
  if (def.ndefaults == 0 && !def.varargs) bound = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name, bound, expected, expected == 1 ? "" : "s", given);
  return nullptr;
}

// Index of `name` among kwnames, matching by identity first (the usual case:
// both sides interned), then by value. -1 when absent, -2 on error. Every
// keyword name is known to be a str.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    const int eq = PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, i), name);
    if (eq == 0) return i;
    if (eq == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

// Keyword names come from C callers too, where nothing has checked them.
int check_keyword_names(PyObject* kwnames) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, i))) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return -1;
    }
  }
  return 0;
}

// Whether one of kwnames[0..k) is the same name as `key`, as text: two
// distinct keys (a str subclass with a hash of its own) can spell one name.
// Every keyword name is known to be a str, which PyUnicode_Compare compares
// without fail and without running code.
bool named_before(PyObject* kwnames, PyObject* key, Py_ssize_t k) {
  for (Py_ssize_t j = 0; j < k; j++) {
    if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, j), key) == 0) return true;
  }
  return false;
}

// Index of the parameter named `key` within [from, to), or -1; -2 on error.
int find_param(PyObject* const* param_names, PyObject* key, int from, int to) {
  for (int i = from; i < to; i++) {
    if (param_names[i] == key) return i;
  }
  for (int i = from; i < to; i++) {
    const int eq = PyUnicode_Compare(param_names[i], key);
    if (eq == 0) return i;
    if (eq == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

// Keywords left over once the named parameters have taken theirs: each one is
// either a parameter already filled by position, a **kwargs entry, or an error.
int bind_extra_keywords(const NativeFunction* fn, PyObject* kwnames, PyObject* const* kwvalues,
                        Py_ssize_t nargs, PyObject* varkw) {
  const FunctionSpec& def = *fn->def;
  PyObject* const* param_names = fn->objects->param_names;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  const int first_kw = nargs < def.nparams ? static_cast<int>(nargs) : def.nparams;
  for (Py_ssize_t k = 0; k < nkw; k++) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int at = find_param(param_names, key, first_kw, def.nparams);
    if (at == -2) return -1;
    if (at >= 0) {
      // Bound by its first occurrence; a later one names it twice.
      if (!named_before(kwnames, key, k)) continue;
    }
    if (at < 0) at = find_param(param_names, key, 0, first_kw);
    if (at == -2) return -1;
    if (at >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name,
                   key);
      return -1;
    }
    if (!varkw) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
      return -1;
    }
    if (PyDict_SetItem(varkw, key, kwvalues[k]) < 0) return -1;
  }
  return 0;
}

// Runs the body of a bound call. A host method can be a partial of a member,
// so a call can come back here with no Python frame in between: guarded as
// the interpreter guards its own C functions.
inline PyObject* run_body(NativeFunction* fn, PyObject* const* argv) {
  const FunctionSpec& def = *fn->def;
  PyObject* result = def.calls_python ? guarded(" while calling a Python object", nullptr,
                                                [&] { return def.body(fn, argv); })
                                      : def.body(fn, argv);
  if (__builtin_expect(result != nullptr, 1)) return result;
  return add_traceback(*fn->state, def);
}

PyObject* call_without_arguments(NativeFunction* fn, Py_ssize_t nargs, PyObject* kwnames) {
  const FunctionSpec& def = *fn->def;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", def.name, "takes no keyword arguments");
    return nullptr;
  }
  if (nargs) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", def.name, "takes no arguments", nargs);
    return nullptr;
  }
  return run_body(fn, nullptr);
}

// Every call but the usual one: the signature bound as Python binds it.
[[gnu::noinline]] PyObject* bind_and_run(NativeFunction* fn, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
  const FunctionSpec& def = *fn->def;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const int nrequired = required_count(def);
  if (nkw == 0 && fn->plain && nargs >= nrequired && nargs <= def.nparams) {
    PyObject* argv[kMaxParams];
    for (Py_ssize_t i = 0; i < nargs; i++) argv[i] = args[i];
    for (Py_ssize_t i = nargs; i < def.nparams; i++) argv[i] = Py_None;
    return run_body(fn, argv);
  }
  if (def.nparams == 0 && !def.varargs && !def.varkw) {
    return call_without_arguments(fn, nargs, kwnames);
  }

  if (nargs > def.nparams && !def.varargs) return raise_count_error(def, nargs);

  PyObject* argv[kMaxParams + 2] = {};
  const int npos = nargs < def.nparams ? static_cast<int>(nargs) : def.nparams;
  for (int i = 0; i < npos; i++) argv[i] = args[i];

  Ref varargs;
  if (def.varargs) {
    varargs =
        Ref::steal(nargs > def.nparams ? tuple_from_array(args + def.nparams, nargs - def.nparams)
                                       : PyTuple_New(0));
    if (!varargs) return nullptr;
  }
  Ref varkw;
  if (def.varkw) {
    varkw = Ref::steal(PyDict_New());
    if (!varkw) return nullptr;
  }

  if (nkw == 0) {
    if (nargs < nrequired) return raise_count_error(def, nargs);
  } else {
    if (check_keyword_names(kwnames) < 0) return nullptr;
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t unmatched = nkw;
    for (int i = npos; i < def.nparams; i++) {
      const Py_ssize_t k = find_keyword(kwnames, fn->objects->param_names[i]);
      if (k == -2) return nullptr;
      if (k >= 0) {
        argv[i] = kwvalues[k];
        unmatched--;
      } else if (i < nrequired) {
        return raise_count_error(def, i);
      }
    }
    if (unmatched > 0 && bind_extra_keywords(fn, kwnames, kwvalues, nargs, varkw.get()) < 0) {
      return nullptr;
    }
  }
  for (int i = nrequired; i < def.nparams; i++) {
    if (!argv[i]) argv[i] = Py_None;
  }
  int slot = def.nparams;
  if (def.varargs) argv[slot++] = varargs.get();
  if (def.varkw) argv[slot++] = varkw.get();

  return run_body(fn, argv);
}

// The usual call, kept small: positional arguments only and every parameter
// given (the caller's vector is then the bound arguments), or all but a last
// one that defaults to None.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* fn = reinterpret_cast<NativeFunction*>(callable);
  const FunctionSpec& def = *fn->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (__builtin_expect(kwnames == nullptr && fn->plain, 1)) {
    if (nargs == def.nparams) return run_body(fn, args);
    if (nargs == def.nparams - 1 && def.ndefaults > 0) {
      PyObject* argv[kMaxParams];
      switch (nargs) {
        case 3:
          argv[2] = args[2];
          [[fallthrough]];
        case 2:
          argv[1] = args[1];
          [[fallthrough]];
        case 1:
          argv[0] = args[0];
          [[fallthrough]];
        default:
          break;
      }
      argv[nargs] = Py_None;
      return run_body(fn, argv);
    }
  }
  return bind_and_run(fn, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// The type

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->module);
  Py_VISIT(fn->closure);
  Py_VISIT(fn->name);  // a str subclass can refer back to the function
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->dict);
  return 0;
}

int function_clear(PyObject* self) {
  auto* fn = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(fn->closure);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* fn = reinterpret_cast<NativeFunction*>(self);
  if (fn->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_DECREF(fn->name);
  Py_DECREF(fn->qualname);
  PyObject* module = fn->module;
  type->tp_free(self);
  Py_DECREF(type);
  Py_DECREF(module);
}

// The mutable fields (names, annotations) are read and replaced under the
// function's critical section: on a free-threaded build another thread may
// replace one, and free it, meanwhile. With the GIL the section is nothing.
PyObject* field(PyObject* self, PyObject* NativeFunction::* member) {
  PyObject* value;
  Py_BEGIN_CRITICAL_SECTION(self);
  value = Py_XNewRef(reinterpret_cast<NativeFunction*>(self)->*member);
  Py_END_CRITICAL_SECTION();
  return value;
}

PyObject* function_repr(PyObject* self) {
  Ref qualname = Ref::steal(field(self, &NativeFunction::qualname));
  return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) {
  return field(self, &NativeFunction::name);
}

// The old value is dropped outside the section: freeing it can run code.
int set_text(PyObject* self, PyObject* NativeFunction::* member, PyObject* value,
             const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  old = std::exchange(reinterpret_cast<NativeFunction*>(self)->*member, Py_NewRef(value));
  Py_END_CRITICAL_SECTION();
  Py_DECREF(old);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(self, &NativeFunction::name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) {
  return field(self, &NativeFunction::qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(self, &NativeFunction::qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
  const FunctionSpec& def = *reinterpret_cast<NativeFunction*>(self)->def;
  if (def.ndefaults == 0) Py_RETURN_NONE;
  PyObject* defaults = PyTuple_New(def.ndefaults);
  if (!defaults) return nullptr;
  for (int i = 0; i < def.ndefaults; i++) PyTuple_SET_ITEM(defaults, i, Py_NewRef(Py_None));
  return defaults;
}

PyObject* get_kwdefaults(PyObject*, void*) {
  Py_RETURN_NONE;
}

PyObject* get_annotations(PyObject* self, void*) {
  auto* fn = reinterpret_cast<NativeFunction*>(self);
  if (Ref annotations = Ref::steal(field(self, &NativeFunction::annotations)); annotations.get()) {
    return annotations.release();
  }
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return nullptr;
  if (const char* text = fn->def->return_annotation) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    if (!value || PyDict_SetItemString(annotations.get(), "return", value.get()) < 0) {
      return nullptr;
    }
  }
  // Another thread may have made them meanwhile: the first made is kept.
  PyObject* kept;
  Py_BEGIN_CRITICAL_SECTION(self);
  if (!fn->annotations) fn->annotations = Py_NewRef(annotations.get());
  kept = Py_NewRef(fn->annotations);
  Py_END_CRITICAL_SECTION();
  return kept;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  old = std::exchange(reinterpret_cast<NativeFunction*>(self)->annotations, Py_XNewRef(value));
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);
  return 0;
}

// inspect.signature() reads this for callables that are not Python functions.
PyObject* get_text_signature(PyObject* self, void*) {
  const FunctionSpec& def = *reinterpret_cast<NativeFunction*>(self)->def;
  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return nullptr;
  auto append = [&](Ref text) { return text ? PyList_Append(parts.get(), text.get()) : -1; };
  const int nrequired = required_count(def);
  for (int i = 0; i < def.nparams; i++) {
    if (append(Ref::steal(PyUnicode_FromFormat(i < nrequired ? "%s" : "%s=None", def.params[i]))) <
        0) {
      return nullptr;
    }
  }
  if (def.varargs && append(Ref::steal(PyUnicode_FromFormat("*%s", def.varargs))) < 0)
    return nullptr;
  if (def.varkw && append(Ref::steal(PyUnicode_FromFormat("**%s", def.varkw))) < 0) return nullptr;
  Ref sep = Ref::steal(PyUnicode_FromString(", "));
  if (!sep) return nullptr;
  Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("(%U)", joined.get());
}

// Pickling by qualified name; copy.deepcopy then shares the function, as it
// does for Python functions.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return field(self, &NativeFunction::qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No __module__ or __doc__ members: a member descriptor would hide the type's
// own __module__ (inspect.getmodule, pickling the type). Every function's
// module is the type's, and its __doc__ None, both read from the type's
// dictionary; an assignment lands in the function's own __dict__.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    DRELLIN_MODULE_NAME ".drellin_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

int init_function_type(CoreState& st, PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &function_type_spec, nullptr);
  if (!type) return -1;
  st.function_type = reinterpret_cast<PyTypeObject*>(type);
  return 0;
}

namespace {

// The table's entries are published once whole and never change but for
// `code`, which is set once too: readers take the count with acquire and read
// without a lock; the lock only orders threads that add an entry (made
// before it is taken, since making strings may run the collector).
int published_functions(CoreState& st) {
  return std::atomic_ref<int>(st.nfunctions).load(std::memory_order_acquire);
}

FunctionObjects* find_function_objects(CoreState& st, const FunctionSpec& def, int from, int to) {
  for (int i = from; i < to; i++) {
    if (st.functions[i].def == &def) return &st.functions[i];
  }
  return nullptr;
}

void release_names(FunctionObjects& objects) {
  for (PyObject*& name : objects.param_names) Py_CLEAR(name);
  Py_CLEAR(objects.name);
  Py_CLEAR(objects.qualname);
  Py_CLEAR(objects.code);
}

// The objects of `def` in `st`, made on its first function there.
FunctionObjects* function_objects(CoreState& st, const FunctionSpec& def) {
  const int seen = published_functions(st);
  if (FunctionObjects* found = find_function_objects(st, def, 0, seen)) return found;
  FunctionObjects made = {};
  made.def = &def;
  bool ok = true;
  for (int i = 0; i < def.nparams && ok; i++) {
    ok = (made.param_names[i] = PyUnicode_InternFromString(def.params[i])) != nullptr;
  }
  ok = ok && (made.name = PyUnicode_InternFromString(def.name)) != nullptr;
  ok = ok && (made.qualname = PyUnicode_FromString(def.qualname)) != nullptr;
  if (!ok) {
    release_names(made);
    return nullptr;
  }
  FunctionObjects* objects = nullptr;
  PyMutex_Lock(&st.functions_lock);
  const int count = st.nfunctions;
  objects = find_function_objects(st, def, seen, count);  // another thread's, made meanwhile
  const bool add = !objects && count < kMaxFunctions;
  if (add) {
    st.functions[count] = made;
    objects = &st.functions[count];
    std::atomic_ref<int>(st.nfunctions).store(count + 1, std::memory_order_release);
  }
  PyMutex_Unlock(&st.functions_lock);
  if (!add) release_names(made);
  if (!objects)
    PyErr_SetString(PyExc_SystemError, "too many native functions for the module's state");
  return objects;
}

// The empty code object of `objects`' traceback entries, made on the first
// failure; several threads may fail at once, and one's code is kept.
PyObject* function_code(FunctionObjects& objects) {
  std::atomic_ref<PyObject*> code(objects.code);
  PyObject* found = code.load(std::memory_order_acquire);
  if (found) return found;
  PyObject* made =
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(DRELLIN_MODULE_NAME, objects.def->qualname, 1));
  if (!made) return nullptr;
  if (code.compare_exchange_strong(found, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return found;
}

}  // namespace

void release_function_objects(CoreState& st) {
  for (int i = 0; i < st.nfunctions; i++) release_names(st.functions[i]);
  st.nfunctions = 0;
}

Ref make_function(CoreState& st, const FunctionSpec& def, PyObject* closure) {
  FunctionObjects* objects = function_objects(st, def);
  if (!objects) return {};
  if (!st.function_type) return Ref::steal(module_cleared());
  auto* fn = PyObject_GC_New(NativeFunction, st.function_type);
  if (!fn) return {};
  fn->vectorcall = function_vectorcall;
  fn->def = &def;
  fn->module = Py_NewRef(st.module_object);
  fn->state = &st;
  fn->objects = objects;
  fn->plain = def.nparams > 0 && !def.varargs && !def.varkw;
  fn->closure = Py_XNewRef(closure);
  fn->name = Py_NewRef(objects->name);
  fn->qualname = Py_NewRef(objects->qualname);
  fn->annotations = nullptr;
  fn->dict = nullptr;
  fn->weakrefs = nullptr;
  PyObject_GC_Track(fn);
  Ref made = Ref::steal(reinterpret_cast<PyObject*>(fn));
  if (def.coroutine && compat::mark_coroutine_function(made.get()) < 0) return {};
  return made;
}

PyObject* add_traceback(CoreState& st, const FunctionSpec& def) {
  PyObject* exc = PyErr_GetRaisedException();
  // A failure can come without an exception (one lost under memory pressure);
  // the interpreter reports that itself.
  if (!exc) return nullptr;
  FunctionObjects* objects = function_objects(st, def);
  PyObject* code = objects ? function_code(*objects) : nullptr;
  if (code && st.globals) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                       st.globals, nullptr);
    if (frame) {
      PyErr_SetRaisedException(exc);
      PyTraceBack_Here(frame);
      Py_DECREF(frame);
      return nullptr;
    }
  }
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return nullptr;
}

PyObject* module_cleared() {
  PyErr_SetString(PyExc_RuntimeError, DRELLIN_MODULE_NAME " has been cleared by the collector");
  return nullptr;
}

}  // namespace drellin
