// Interned constant strings (attribute, global and keyword names), made once
// per process. Each subsystem lists its own beside its code, as the member
// `str` of the one object that holds its state, so every name reads
// <subsystem>.str.<name> (state.str, dispatch.str, forms.str, mail.str, ...):
//
//   #define NOTIFY_NAMES(X) X(login, "login") X(dunder_exit, "__exit__")
//   DRELLIN_NAME_TABLE(NotifyNames, NOTIFY_NAMES);
//   struct NotifyState { NotifyNames str; ... } mail;  // mail.str.login
//   ... mail.str.init() < 0 ...  // in the subsystem's set-up; idempotent
#pragma once

#include "core/ref.h"

#define DRELLIN_NAME_FIELD(field, text) PyObject* field;
#define DRELLIN_NAME_INTERN(field, text) \
  if (!field && !(field = PyUnicode_InternFromString(text))) return -1;

#define DRELLIN_NAME_TABLE(Type, LIST) \
  struct Type {                        \
    LIST(DRELLIN_NAME_FIELD)           \
    int init() {                       \
      LIST(DRELLIN_NAME_INTERN)        \
      return 0;                        \
    }                                  \
  }

namespace drellin {

// A one-element tuple of keyword names for vectorcall, made once; -1 on error.
inline int keyword_names(PyObject*& slot, PyObject* name) {
  return slot || (slot = PyTuple_Pack(1, name)) ? 0 : -1;
}

}  // namespace drellin
