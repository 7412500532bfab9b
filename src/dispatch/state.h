// This subsystem's part of the module's state.
#pragma once

#include "core/name_table.h"

namespace drellin {

#define DISPATCH_NAMES(X) \
  X(close, "close")       \
  X(throw_, "throw")      \
  X(keys, "keys")         \
  X(builtins, "builtins")

DRELLIN_NAME_TABLE(DispatchNames, DISPATCH_NAMES);

// Dropped coroutines whose memory is kept for the next ones.
inline constexpr int kFreeListSize = 16;

struct DispatchState {
  DispatchNames str;
  PyTypeObject* coroutine_type;
  PyTypeObject* await_type;  // the iterator that the coroutine's __await__ returns
  // The keyword names of the last call whose keys were all immortal strings
  // (dispatch.cpp says why that is safe to keep).
  PyObject* last_kwnames;
  PyObject* free_list[kFreeListSize];
  int free_count;
};

}  // namespace drellin
