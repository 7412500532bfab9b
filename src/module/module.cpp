// Module definition and import-time set-up.
//
// The module uses multi-phase initialisation with process-wide state: the
// create step hands out at most one module object per process, and the
// execute step fills it once.

#include "core/function.h"
#include "core/lookup.h"
#include "core/state.h"
#include "dispatch/dispatch.h"
#include "forms/forms.h"
#include "loop/asyncio_thread.h"
#include "module/selfcheck.h"
#include "notify/notify.h"

namespace drellin {

namespace {

#define MODULE_NAMES(X) \
  X(test, "test")       \
  X(Drellin, "Drellin") \
  X(mail_settings, "_mail_settings")

DRELLIN_NAME_TABLE(ModuleNames, MODULE_NAMES);

struct SetupState {
  ModuleNames str;
} setup;

int64_t owning_interpreter = -1;

// The module's state lives as long as the process, its objects as long as
// the interpreter that made them: once that interpreter is finalized, an
// embedder that initializes a new one cannot have the module again.
bool interpreter_finalized = false;

void mark_finalized() {
  interpreter_finalized = true;
}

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

// The interpreter that holds the module once a set-up has succeeded there; a
// failed import anywhere leaves the module importable everywhere.
int64_t current_interpreter() {
  return PyInterpreterState_GetID(PyInterpreterState_Get());
}

int check_single_interpreter() {
  const int64_t current = current_interpreter();
  if (current == -1) return -1;
  if (owning_interpreter != -1 && owning_interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
  }
  return 0;
}

PyObject* module_create(PyObject* import_spec, PyModuleDef*) {
  if (interpreter_finalized) {
    PyErr_SetString(PyExc_ImportError,
                    "drellintools.drellins.drellin cannot be imported again after the interpreter "
                    "that loaded it was finalized; start a new process to use it.");
    return nullptr;
  }
  if (check_single_interpreter() < 0) return nullptr;
  if (state.module) {
    // The import machinery resets the state pointer of the module this step
    // returns, and the execute step allocates a new block (one byte: the
    // state is the process's, m_size 0): the old block is released here, or
    // every re-import would lose it.
    PyMem_Free(PyModule_GetState(state.module));
    return Py_NewRef(state.module);
  }
  Ref name = Ref::steal(PyObject_GetAttrString(import_spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

Ref kept_builtin(const char* name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  return key ? lookup_builtin(key.get()) : Ref();
}

// `import a.b.c` / `from a.b.c import name`, with the module's globals as the
// importing globals.
Ref import_module(const char* dotted, PyObject* fromlist) {
  Ref name = Ref::steal(PyUnicode_FromString(dotted));
  if (!name) return {};
  return Ref::steal(
      PyImport_ImportModuleLevelObject(name.get(), state.globals, nullptr, fromlist, 0));
}

Ref import_from(const char* dotted, PyObject* attr) {
  Ref fromlist = Ref::steal(PyTuple_Pack(1, attr));
  if (!fromlist) return {};
  Ref module = import_module(dotted, fromlist.get());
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

int bind(PyObject* name, Ref value) {
  if (!value) return -1;
  return PyDict_SetItem(state.globals, name, value.get());
}

int run_imports() {
  struct Import {
    const char* module;
    PyObject* name;
    bool attribute;  // `from module import name` rather than `import module`
  };
  const Import imports[] = {
      {"asyncio", state.str.asyncio, false},
      {"copy", state.str.copy, false},
      {"json", state.str.json, false},
      {"smtplib", state.str.smtplib, false},
      {"threading", state.str.threading, false},
      {"datetime", state.str.datetime, true},
      {"email.mime.multipart", state.str.MIMEMultipart, true},
      {"email.mime.text", state.str.MIMEText, true},
      {"threading", state.str.Thread, true},
  };
  for (const Import& item : imports) {
    Ref value =
        item.attribute ? import_from(item.module, item.name) : import_module(item.module, nullptr);
    if (bind(item.name, std::move(value)) < 0) return -1;
  }
  return 0;
}

Ref make_drellin_class() {
  Ref ns = Ref::steal(PyDict_New());
  PyObject* name = setup.str.Drellin;
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!ns || !bases) return {};
  if (PyDict_SetItem(ns.get(), state.str.dunder_module, state.str.module_name) < 0 ||
      PyDict_SetItem(ns.get(), state.str.dunder_qualname, name) < 0) {
    return {};
  }
  for (FunctionSpec* def : kDrellinMembers) {
    Ref fn = make_function(*def);
    if (!fn) return {};
    Ref member = Ref::steal(PyObject_CallOneArg(state.staticmethod, fn.get()));
    if (!member) return {};
    if (PyDict_SetItemString(ns.get(), def->name, member.get()) < 0) return {};
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name,
                                                 bases.get(), ns.get(), nullptr));
}

int set_up(PyObject* module) {
  if (state.str.init() < 0 || setup.str.init() < 0 || init_selfcheck() < 0) return -1;
  if (!state.builtins && !(state.builtins = PyImport_ImportModule("builtins"))) return -1;

  Ref staticmethod = kept_builtin("staticmethod");
  if (!staticmethod) return -1;
  Ref super = kept_builtin("super");
  if (!super) return -1;
  Ref print = kept_builtin("print");
  if (!print) return -1;
  Py_XSETREF(state.staticmethod, staticmethod.release());
  Py_XSETREF(state.super, super.release());
  Py_XSETREF(state.print, print.release());

  if (init_function_type(module) < 0 || init_dispatch(module) < 0) return -1;
  if (init_notify() < 0 || init_forms() < 0 || init_loop() < 0) return -1;

  if (run_imports() < 0) return -1;
  if (bind(setup.str.test, make_function(test_spec)) < 0) return -1;

  if (bind(state.str.AsyncioThread, make_asyncio_thread_class()) < 0) return -1;

  if (bind(setup.str.Drellin, make_drellin_class()) < 0) return -1;
  // Private: what the module read of the mail settings, for the operator's check.
  return bind(setup.str.mail_settings, make_function(mail_settings_spec));
}

// Nothing of a failed set-up stays reachable through the module: the next
// import starts afresh. What functions that escaped the set-up (through a
// host's staticmethod or metaclass) still use is kept until a new set-up
// replaces it: the built-ins kept and the types. Called later, they raise
// (NameError for the globals that are gone) instead of reading freed state.
void forget_set_up() {
  state.globals = nullptr;
  Py_CLEAR(state.module);
  // The builtins belong to the interpreter that failed, which may be gone
  // when the next import, in another interpreter, runs the set-up again.
  Py_CLEAR(state.builtins);
}

int module_exec(PyObject* module) {
  if (state.module) {
    if (state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'drellin' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (check_single_interpreter() < 0) return -1;
  state.module = Py_NewRef(module);
  state.globals = PyModule_GetDict(module);
  if (set_up(module) < 0) {
    // Nothing of a failed set-up remains: the next import starts afresh.
    forget_set_up();
    return -1;
  }
  if (owning_interpreter == -1 && Py_AtExit(mark_finalized) < 0) {
    PyErr_SetString(PyExc_ImportError, "cannot register the module's finalization");
    forget_set_up();
    return -1;
  }
  owning_interpreter = current_interpreter();
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "drellin", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace drellin

PyMODINIT_FUNC PyInit_drellin() {
  return PyModuleDef_Init(&drellin::module_def);
}
