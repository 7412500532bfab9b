// The module's state: one per module object, so one per interpreter that
// imports the module (and one more for each re-import), kept in the module
// object itself. Every object here belongs to the interpreter that made the
// module. Members reach it through their function object (NativeFunction's
// `state`), the coroutine through its own pointer, the types through the
// module they were made for; nothing of it is static. The core's part is
// here, each subsystem's part is declared beside its code.
//
// What is process-wide by nature stays static and says so where it lives:
// the mail's deadline watchdog (a native thread), the connection limit and
// back-off shared by every interpreter's reports (notify/deadline.h), the
// audit hook that watches their connections (notify/send.cpp), and the
// interpreter internals found once (core/compat.cpp).
#pragma once

#include "core/function.h"
#include "core/name_table.h"
#include "dispatch/state.h"
#include "forms/state.h"
#include "loop/state.h"
#include "module/state.h"
#include "notify/state.h"

namespace drellin {

// The module's dotted name, also the prefix of its types' names.
#define DRELLIN_MODULE_NAME "drellintools.drellins.drellin"

// Names shared by several subsystems: the module globals that members look
// up at call time, and what the set-up itself needs.
#define DRELLIN_CORE_NAMES(X)        \
  X(asyncio, "asyncio")              \
  X(copy, "copy")                    \
  X(json, "json")                    \
  X(smtplib, "smtplib")              \
  X(threading, "threading")          \
  X(datetime, "datetime")            \
  X(MIMEMultipart, "MIMEMultipart")  \
  X(MIMEText, "MIMEText")            \
  X(Thread, "Thread")                \
  X(AsyncioThread, "AsyncioThread")  \
  X(start, "start")                  \
  X(dunder_module, "__module__")     \
  X(dunder_qualname, "__qualname__") \
  X(empty, "")                       \
  X(module_name, DRELLIN_MODULE_NAME)

DRELLIN_NAME_TABLE(CoreNames, DRELLIN_CORE_NAMES);

// The module's functions (a FunctionSpec each) with objects of their own.
inline constexpr int kMaxFunctions = 24;

// Zero-filled by the interpreter when it makes the module, filled by the
// set-up. The collector may clear the objects that can lead back to the
// module (the dictionary, the types) while functions of the module are still
// reachable from a finalizer: whatever uses them checks first.
struct State {
  PyObject* module;   // borrowed: the state lives in it
  PyObject* globals;  // the module's dictionary
  PyObject* builtins;
  PyObject* staticmethod;  // the built-ins kept at set-up
  PyObject* super;
  PyObject* print;
  PyTypeObject* function_type;
  CoreNames str;
  FunctionObjects functions[kMaxFunctions];
  int nfunctions;
  SetupState setup;
  DispatchState dispatch;
  NotifyState mail;
  FormsState forms;
  LoopState loop;
};

// The state of `module`, one of this module's objects.
inline State& state_of(PyObject* module) {
  return *static_cast<State*>(PyModule_GetState(module));
}

// Raises the error for an object of the state that the collector cleared
// (a type, the dictionary) and returns null.
PyObject* module_cleared();

}  // namespace drellin
