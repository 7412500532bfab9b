#include "dispatch/dispatch.h"

#ifdef Py_GIL_DISABLED
#include <atomic>
#endif

#include "core/compat.h"
#include "core/lookup.h"
#include "dispatch/coroutine.h"
#include "dispatch/state.h"

namespace drellin {

namespace {

// Calls with at most this many keywords keep them on the C stack.
constexpr Py_ssize_t kMostKeywordsOnStack = 8;

// The state's last_kwnames: the keyword names of the last call whose keys
// were all immortal strings (the literal keys of a dict display,
// identifiers), reused while a call's keys are those very objects in the same
// order. An immortal object is never freed, so the cache keeps nothing of any
// call alive; the tuple is the module's own, and a callee that keeps it keeps
// an immutable tuple. Making the tuple anew is about a seventh of a call with
// two keywords (`make bench`).

// Whether keys[0..n) are the cached keyword names.
bool cached_names(PyObject* last_kwnames, PyObject* const* keys, Py_ssize_t n) {
  if (!last_kwnames || PyTuple_GET_SIZE(last_kwnames) != n) return false;
  for (Py_ssize_t i = 0; i < n; i++) {
    if (PyTuple_GET_ITEM(last_kwnames, i) != keys[i]) return false;
  }
  return true;
}

#ifdef Py_GIL_DISABLED
// The kept names that are keys[0..n), or null; they live as long as the module.
PyObject* cached_kwnames(CoreState& st, PyObject* const* keys, Py_ssize_t n) {
  for (PyObject*& slot : dispatch_of(st).kept_kwnames) {
    PyObject* kept = std::atomic_ref<PyObject*>(slot).load(std::memory_order_acquire);
    if (!kept) return nullptr;
    if (cached_names(kept, keys, n)) return kept;
  }
  return nullptr;
}

void remember_kwnames(CoreState& st, PyObject* kwnames) {
  PyObject* const* keys = &PyTuple_GET_ITEM(kwnames, 0);
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  PyMutex_Lock(&dispatch_of(st).kept_lock);
  for (PyObject*& slot : dispatch_of(st).kept_kwnames) {
    if (slot && cached_names(slot, keys, n)) break;  // another thread kept them first
    if (!slot) {
      std::atomic_ref<PyObject*>(slot).store(Py_NewRef(kwnames), std::memory_order_release);
      break;
    }
  }
  PyMutex_Unlock(&dispatch_of(st).kept_lock);
}
#else
PyObject* cached_kwnames(CoreState& st, PyObject* const* keys, Py_ssize_t n) {
  return cached_names(dispatch_of(st).last_kwnames, keys, n) ? dispatch_of(st).last_kwnames
                                                             : nullptr;
}

void remember_kwnames(CoreState& st, PyObject* kwnames) {
  Py_XSETREF(dispatch_of(st).last_kwnames, Py_NewRef(kwnames));
}
#endif

// New keyword names for keys[0..n), every one a str, kept in the cache when
// all of them are immortal.
Ref new_keyword_names(CoreState& st, PyObject* const* keys, Py_ssize_t n) {
  Ref kwnames = Ref::steal(tuple_from_array(keys, n));
  if (!kwnames) return {};
  bool immortal = true;
  for (Py_ssize_t i = 0; i < n && immortal; i++) immortal = compat::is_immortal(keys[i]);
  if (immortal) remember_kwnames(st, kwnames.get());
  return kwnames;
}

bool all_text(PyObject* const* keys, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; i++) {
    if (!PyUnicode_Check(keys[i])) return false;
  }
  return true;
}

// method(**kw) with the keywords on the stack after stack[0]; `self`, when
// not null, goes first (an unbound method found by the method-call protocol),
// else stack[0] is free for the callee's use. kwnames null: keys that are not
// all strings, handed over in a copy of the dictionary.
Ref call_keywords(PyObject* method, PyObject* self, PyObject** stack, PyObject* kwnames,
                  PyObject* dict) {
  if (!kwnames) {
    Ref args = Ref::steal(self ? PyTuple_Pack(1, self) : PyTuple_New(0));
    Ref kw = args ? Ref::steal(PyDict_Copy(dict)) : Ref();
    return kw ? Ref::steal(PyObject_Call(method, args.get(), kw.get())) : Ref();
  }
  if (self) {
    stack[0] = self;
    return Ref::steal(PyObject_Vectorcall(method, stack, 1, kwnames));
  }
  return Ref::steal(
      PyObject_Vectorcall(method, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// method(**value), `method` having been looked up first, as Python evaluates
// the call (`self` as in call_keywords). The keywords go to the callee on the vectorcall stack,
// never as the caller's dictionary (a callee without vectorcall gets a dictionary built from the
// stack), so the callee cannot change `value`; anything but an exact dict is collected as the
// interpreter's ** collects it. Keys that are not all strings go to the callee in a copy of the
// dictionary, as `method(**kw)` hands them over: the callee decides what to make of them.
Ref call_with_keywords(CoreState& st, PyObject* method, PyObject* self, PyObject* value) {
  Ref collected;
  if (!PyDict_CheckExact(value)) {
    collected = unpack_keywords(st, method, value);
    if (!collected) return {};
    value = collected.get();
  }
  // The values are owned for the call: the callee, or a finalizer that an
  // allocation runs, may empty the dictionary. The keys are the cached names,
  // which are immortal, or owned before anything can run. Nothing runs while
  // the dictionary is read, so its size and its entries are of one moment
  // (without the GIL, under its critical section: another thread may change
  // it before and after, and keys are owned at once).
  PyObject* small[2 * kMostKeywordsOnStack + 1];
  PyObject** stack = small;  // [free] values... keys...
  Py_ssize_t n = 0;
  bool no_memory = false;
  Py_BEGIN_CRITICAL_SECTION(value);
  n = PyDict_GET_SIZE(value);
  if (n > kMostKeywordsOnStack) {
    stack = PyMem_New(PyObject*, 2 * n + 1);
    no_memory = stack == nullptr;
  }
  Py_ssize_t pos = 0, taken = 0;
  PyObject *key, *item;
  for (; !no_memory && taken < n && PyDict_Next(value, &pos, &key, &item); taken++) {
#ifdef Py_GIL_DISABLED
    Py_INCREF(key);
#endif
    stack[1 + n + taken] = key;
    stack[1 + taken] = Py_NewRef(item);
  }
  Py_END_CRITICAL_SECTION();
  if (no_memory) {
    PyErr_NoMemory();
    return {};
  }
  if (n == 0) {
    return Ref::steal(self ? PyObject_CallOneArg(method, self) : PyObject_CallNoArgs(method));
  }
  PyObject** values = stack + 1;
  PyObject** keys = stack + 1 + n;
  PyObject* const cached_kw = cached_kwnames(st, keys, n);
  const bool cached = cached_kw != nullptr;
#ifdef Py_GIL_DISABLED
  constexpr bool keys_owned = true;
#else
  const bool keys_owned = !cached;
  if (!cached) {
    for (Py_ssize_t i = 0; i < n; i++) Py_INCREF(keys[i]);
  }
#endif
  // Keys that are not all text go without names, in a copy of the dictionary.
  const bool text = cached || all_text(keys, n);
#ifdef Py_GIL_DISABLED
  // The kept names need no reference of their own: they stay while the
  // module lives (a count that every thread would write).
  Ref made = cached || !text ? Ref() : new_keyword_names(st, keys, n);
#else
  // The cached names are owned for the call: a call the callee makes may replace them.
  Ref made = cached ? Ref::borrow(cached_kw) : text ? new_keyword_names(st, keys, n) : Ref();
#endif
  PyObject* const kwnames = cached ? cached_kw : made.get();
  Ref result;
  if (kwnames || !text) result = call_keywords(method, self, stack, kwnames, value);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (keys_owned) Py_DECREF(keys[i]);
    Py_DECREF(values[i]);
  }
  if (stack != small) PyMem_Free(stack);
  return result;
}

PyObject* s_e_body(NativeFunction* fn, PyObject* const* argv) {
  bool called;  // when nothing is called, the result is None
  return call_by_name(state_of(fn), argv[0], argv[1], argv[2], &called).release();
}

PyObject* a_e_body(NativeFunction* fn, PyObject* const* argv) {
  return make_coroutine(state_of(fn), argv[0], argv[1], argv[2]).release();
}

}  // namespace

// The usual call with keywords kept lean: keys that are the cached names, in
// their order, the values read straight onto the stack. Other keys go the
// general way. The method is looked up before the dictionary is read, as
// Python evaluates the call: the lookup can run code (a property, a
// __getattr__, a key's __eq__ in the instance's or a class's dictionary)
// that changes it.
Ref call_with_dict(CoreState& st, PyObject* target, PyObject* name, PyObject* dict) {
  PyObject* found = nullptr;
  const bool unbound = compat::lookup_method(target, name, &found);
  Ref method = Ref::steal(found);
  if (!method) return {};
  PyObject* const self = unbound ? target : nullptr;
#ifdef Py_GIL_DISABLED
  // The lean way reads the one cached tuple while it walks the dictionary;
  // without the GIL the general way reads the dictionary under its section.
  return call_with_keywords(st, method.get(), self, dict);
#else
  PyObject* const last_kwnames = dispatch_of(st).last_kwnames;
  const Py_ssize_t n = PyDict_GET_SIZE(dict);
  if (!last_kwnames || PyTuple_GET_SIZE(last_kwnames) != n || n > kMostKeywordsOnStack) {
    return call_with_keywords(st, method.get(), self, dict);
  }
  PyObject* stack[kMostKeywordsOnStack + 1];  // [self or free] values...
  Py_ssize_t pos = 0, taken = 0;
  PyObject *key, *item;
  // Nothing runs while the dictionary is read; the values are owned for the
  // call, which may empty it.
  while (taken < n && PyDict_Next(dict, &pos, &key, &item) &&
         key == PyTuple_GET_ITEM(last_kwnames, taken)) {
    stack[1 + taken++] = Py_NewRef(item);
  }
  Ref result;
  if (taken == n) {
    Ref kwnames = Ref::borrow(last_kwnames);  // a call made by the callee may replace it
    result = call_keywords(method.get(), self, stack, kwnames.get(), dict);
  }
  for (Py_ssize_t i = 1; i <= taken; i++) Py_DECREF(stack[i]);
  if (taken == n) return result;
  return call_with_keywords(st, method.get(), self, dict);
#endif
}

// Anything but a str, None or an exact dict: the value may answer isinstance
// through __class__, so the attribute is fetched before its type is asked.
// Out of line, so that the inlined tests of call_by_name stay small.
[[gnu::noinline]] Ref call_by_lookup(CoreState& st, PyObject* target, PyObject* name,
                                     PyObject* value, bool* called) {
  *called = true;
  Ref method = Ref::steal(PyObject_GetAttr(target, name));
  if (!method) return {};
  const int text = is_instance(value, &PyUnicode_Type);
  if (text < 0) return {};
  if (text) return Ref::steal(PyObject_CallOneArg(method.get(), value));
  const int mapping = is_instance(value, &PyDict_Type);
  if (mapping < 0) return {};
  if (mapping) return call_with_keywords(st, method.get(), nullptr, value);
  *called = false;
  return Ref::borrow(Py_None);
}

FunctionSpec s_e_spec = {
    .name = "s_e",
    .qualname = "Drellin.s_e",
    .params = {"self", "e", "v"},
    .nparams = 3,
    .ndefaults = 1,
    .body = s_e_body,
};

FunctionSpec a_e_spec = {
    .name = "a_e",
    .qualname = "Drellin.a_e",
    .params = {"self", "e", "v"},
    .nparams = 3,
    .ndefaults = 1,
    .body = a_e_body,
    .coroutine = true,
    .calls_python = false,  // the coroutine does the calling, under its own guard
};

int init_dispatch(CoreState& st, PyObject* module) {
  if (dispatch_of(st).str.init() < 0 || compat::init() < 0) return -1;
  return init_coroutine_types(st, module);
}

void clear_dispatch(CoreState& st) {
  release_kept_memory(st);
  Py_CLEAR(dispatch_of(st).coroutine_type);
  Py_CLEAR(dispatch_of(st).await_type);
}

void release_dispatch(CoreState& st) {
  DispatchState& dispatch = dispatch_of(st);
  dispatch.str.release();
  Py_CLEAR(dispatch.last_kwnames);
#ifdef Py_GIL_DISABLED
  for (PyObject*& kept : dispatch.kept_kwnames) Py_CLEAR(kept);
#endif
}

}  // namespace drellin
