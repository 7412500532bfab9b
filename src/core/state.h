// Process-wide state of the module: the module object, the built-ins kept at
// set-up, the module's types and its interned constant strings. The module is
// loaded into one interpreter per process, so one instance serves every call.
#pragma once

#include "core/names.h"

namespace drellin {

// The module's dotted name, also the prefix of its types' names.
#define DRELLIN_MODULE_NAME "drellintools.drellins.drellin"

// Names shared by several subsystems: the module globals that members look
// up at call time, and what the set-up itself needs. Each subsystem keeps
// its own vocabulary beside its code.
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

struct State {
  PyObject* module;   // set once the execute step has begun
  PyObject* globals;  // the module's dictionary (borrowed from module)
  PyObject* builtins;
  PyObject* staticmethod;  // the built-ins kept at set-up
  PyObject* super;
  PyObject* print;
  PyTypeObject* function_type;
  CoreNames str;
};

extern State state;

}  // namespace drellin
