// The core's part of the module's state (module/state.h combines it with
// each subsystem's part): what the function type and the lookups need. Every
// object here belongs to the interpreter that made the module.
#pragma once

#include "core/function.h"
#include "core/name_table.h"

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
// The subsystems' parts of the state (see CoreState::parts).
inline constexpr int kParts = 4;

// Zero-filled by the interpreter when it makes the module, filled by the
// set-up. The collector may clear the objects that can lead back to the
// module (the dictionary, the types) while functions of the module are still
// reachable from a finalizer: whatever uses them checks first.
struct CoreState {
  PyObject* module_object;  // borrowed: the state lives in it
  PyObject* globals;        // the module's dictionary
  PyObject* builtins;
  PyObject* staticmethod;  // the built-ins kept at set-up
  PyObject* super;
  PyObject* print;
  PyTypeObject* function_type;
  CoreNames str;
  FunctionObjects functions[kMaxFunctions];
  int nfunctions;  // published with release: see function_objects
  PyMutex functions_lock;
  // Each subsystem's part, which the module lays out beside this one before
  // anything runs: a subsystem reaches its own through the accessor that its
  // header declares (its slot here is its own number), and knows nothing of
  // the others.
  void* parts[kParts];
};

// Raises the error for an object of the state that the collector cleared
// (a type, the dictionary) and returns null.
PyObject* module_cleared();

}  // namespace drellin
