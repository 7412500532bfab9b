// Interned constant strings (attribute, global and keyword names), made once
// per module object. Each subsystem lists its own beside its code, as the
// member `str` of its part of the module's state, so every name reads
// st.<subsystem>.str.<name> (st.str for the core's):
//
//   #define NOTIFY_NAMES(X) X(login, "login") X(dunder_exit, "__exit__")
//   DRELLIN_NAME_TABLE(NotifyNames, NOTIFY_NAMES);
//   struct NotifyState { NotifyNames str; ... };  // st.notify.str.login
//   ... st.notify.str.init() < 0 ...  // in the subsystem's set-up
//   st.notify.str.release();        // when the module is freed
//
// Strings refer to nothing, so the collector never needs to see them: they
// stay until the module is freed, and code that runs after the collector
// cleared the module still finds its names.
#pragma once

#include "core/ref.h"

#define DRELLIN_NAME_FIELD(field, text) PyObject* field;
#define DRELLIN_NAME_INTERN(field, text) \
  if (!field && !(field = PyUnicode_InternFromString(text))) return -1;
#define DRELLIN_NAME_RELEASE(field, text) Py_CLEAR(field);

#define DRELLIN_NAME_TABLE(Type, LIST)            \
  struct Type {                                   \
    LIST(DRELLIN_NAME_FIELD)                      \
    int init() {                                  \
      LIST(DRELLIN_NAME_INTERN)                   \
      return 0;                                   \
    }                                             \
    void release() { LIST(DRELLIN_NAME_RELEASE) } \
  }

namespace drellin {

// A one-element tuple of keyword names for vectorcall, made once; -1 on error.
inline int keyword_names(PyObject*& slot, PyObject* name) {
  return slot || (slot = PyTuple_Pack(1, name)) ? 0 : -1;
}

}  // namespace drellin
