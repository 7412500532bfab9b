// Module definition and import-time set-up.
//
// Multi-phase initialisation with the state in the module object: every
// import (in each interpreter, main, legacy or isolated with its own GIL, and
// again after a re-initialisation) makes a module of its own, and a failed
// set-up leaves nothing behind once its module is dropped.

#include "core/compat.h"
#include "core/function.h"
#include "core/lookup.h"
#include "dispatch/dispatch.h"
#include "forms/forms.h"
#include "loop/asyncio_thread.h"
#include "module/selfcheck.h"
#include "module/state.h"
#include "notify/digest.h"
#include "notify/notify.h"

namespace drellin {

namespace {

// The members of Drellin, in namespace order.
FunctionSpec* const kDrellinMembers[] = {
    &s_spec,
    &v_spec,
    &a_e_spec,
    &s_e_spec,
    &t_spec,
    &add_from_data_spec,
    &edit_form_data_spec,
    &put_save_data_spec,
    &post_save_data_spec,
};

Ref kept_builtin(State& st, const char* name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  return key ? lookup_builtin(st, key.get()) : Ref();
}

// `import a.b.c` / `from a.b.c import name`, with the module's globals as the
// importing globals.
Ref import_module(State& st, const char* dotted, PyObject* fromlist) {
  Ref name = Ref::steal(PyUnicode_FromString(dotted));
  if (!name) return {};
  return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), st.globals, nullptr, fromlist, 0));
}

Ref import_from(State& st, const char* dotted, PyObject* attr) {
  Ref fromlist = Ref::steal(PyTuple_Pack(1, attr));
  if (!fromlist) return {};
  Ref module = import_module(st, dotted, fromlist.get());
  if (!module) return {};
  PyObject* value;
  if (PyObject_GetOptionalAttr(module.get(), attr, &value) > 0) return Ref::steal(value);
  if (PyErr_Occurred()) return {};
  // A submodule that is still being imported may be in sys.modules only.
  Ref full = Ref::steal(PyUnicode_FromFormat("%s.%U", dotted, attr));
  if (!full) return {};
  if (PyObject* sub = PyImport_GetModule(full.get())) return Ref::steal(sub);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", attr);
  return {};
}

int bind(State& st, PyObject* name, Ref value) {
  if (!value) return -1;
  return PyDict_SetItem(st.globals, name, value.get());
}

int run_imports(State& st) {
  struct Import {
    const char* module;
    PyObject* name;
    bool attribute;  // `from module import name` rather than `import module`
  };
  const Import imports[] = {
      {"asyncio", st.str.asyncio, false},
      {"copy", st.str.copy, false},
      {"json", st.str.json, false},
      {"smtplib", st.str.smtplib, false},
      {"threading", st.str.threading, false},
      {"datetime", st.str.datetime, true},
      {"email.mime.multipart", st.str.MIMEMultipart, true},
      {"email.mime.text", st.str.MIMEText, true},
      {"threading", st.str.Thread, true},
  };
  for (const Import& item : imports) {
    Ref value = item.attribute ? import_from(st, item.module, item.name)
                               : import_module(st, item.module, nullptr);
    if (bind(st, item.name, std::move(value)) < 0) return -1;
  }
  return 0;
}

Ref make_drellin_class(State& st) {
  Ref ns = Ref::steal(PyDict_New());
  PyObject* name = st.module.str.Drellin;
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!ns || !bases) return {};
  if (PyDict_SetItem(ns.get(), st.str.dunder_module, st.str.module_name) < 0 ||
      PyDict_SetItem(ns.get(), st.str.dunder_qualname, name) < 0) {
    return {};
  }
  for (FunctionSpec* def : kDrellinMembers) {
    Ref fn = make_function(st, *def);
    if (!fn) return {};
    Ref member = Ref::steal(PyObject_CallOneArg(st.staticmethod, fn.get()));
    if (!member) return {};
    // `Drellin.s_e(...)` reads both on every call, from any thread.
    compat::share_with_threads(st.module_object, fn.get());
    compat::share_with_threads(st.module_object, member.get());
    if (PyDict_SetItemString(ns.get(), def->name, member.get()) < 0) return {};
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name,
                                                 bases.get(), ns.get(), nullptr));
}

int module_exec(PyObject* module) {
  State& st = state_of(module);
  lay_out_parts(st);
  st.module_object = module;
  st.globals = Py_NewRef(PyModule_GetDict(module));
  if (st.str.init() < 0 || st.module.str.init() < 0) return -1;
  if (!(st.builtins = PyImport_ImportModule("builtins"))) return -1;
  Ref staticmethod = kept_builtin(st, "staticmethod");
  Ref super = staticmethod ? kept_builtin(st, "super") : Ref();
  Ref print = super ? kept_builtin(st, "print") : Ref();
  if (!print) return -1;
  st.staticmethod = staticmethod.release();
  st.super = super.release();
  st.print = print.release();

  if (init_function_type(st, module) < 0 || init_dispatch(st, module) < 0) return -1;
  if (init_notify(st) < 0 || init_forms(st) < 0 || init_loop(st) < 0) return -1;

  if (run_imports(st) < 0) return -1;
  if (bind(st, st.module.str.test, make_function(st, test_spec)) < 0) return -1;
  if (bind(st, st.str.AsyncioThread, make_asyncio_thread_class(st)) < 0) return -1;
  if (bind(st, st.module.str.Drellin, make_drellin_class(st)) < 0) return -1;
  // Private, for the operator's check: what the module read of the mail
  // settings, and the test mail sent as reports are.
  if (bind(st, st.module.str.send_test_mail, make_function(st, send_test_mail_spec)) < 0) return -1;
  if (bind(st, st.module.str.flush, make_function(st, flush_spec)) < 0) return -1;
  return bind(st, st.module.str.mail_settings, make_function(st, mail_settings_spec));
}

// What can lead back to the module: its dictionary, its types, which hold
// the module, and the built-ins kept (a host may replace one with an object
// of its own). The strings lead nowhere back.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  State* st = static_cast<State*>(PyModule_GetState(module));
  if (!st) return 0;
  Py_VISIT(st->globals);
  Py_VISIT(st->builtins);
  Py_VISIT(st->staticmethod);
  Py_VISIT(st->super);
  Py_VISIT(st->print);
  Py_VISIT(st->function_type);
  Py_VISIT(st->dispatch.coroutine_type);
  Py_VISIT(st->dispatch.await_type);
  return traverse_digests(*st, visit, arg);
}

// The collector breaks the cycles through the module here: it clears what
// module_traverse visits. Functions of the module can still run afterwards
// (a finalizer calls one): they find their names, and the error of
// module_cleared for a type, a global or a built-in kept.
int module_clear(PyObject* module) {
  State* st = static_cast<State*>(PyModule_GetState(module));
  if (!st) return 0;
  Py_CLEAR(st->globals);
  Py_CLEAR(st->builtins);
  Py_CLEAR(st->staticmethod);
  Py_CLEAR(st->super);
  Py_CLEAR(st->print);
  Py_CLEAR(st->function_type);
  clear_dispatch(*st);
  clear_digests(*st);
  return 0;
}

void module_free(void* module) {
  State* st = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (!st) return;
  module_clear(static_cast<PyObject*>(module));
  st->str.release();
  st->module.str.release();
  release_function_objects(*st);
  release_dispatch(*st);
  release_notify(*st);
  release_forms(*st);
  st->loop.str.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Safe without the GIL: what threads share is guarded as docs/design.md says.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "drellin",       nullptr,      sizeof(State), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

}  // namespace

}  // namespace drellin

PyMODINIT_FUNC PyInit_drellin() {
  return PyModuleDef_Init(&drellin::module_def);
}
