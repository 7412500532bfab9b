// This subsystem's part of the module's state.
#pragma once

#include "core/name_table.h"
#include "core/state.h"

namespace drellin {

#define DISPATCH_NAMES(X) \
  X(close, "close")       \
  X(throw_, "throw")      \
  X(keys, "keys")         \
  X(builtins, "builtins")

DRELLIN_NAME_TABLE(DispatchNames, DISPATCH_NAMES);

// Dropped coroutines whose memory is kept for the next ones.
inline constexpr int kFreeListSize = 16;
// Keyword names kept on a free-threaded build.
inline constexpr int kKeptKeywordNames = 16;

struct DispatchState {
  DispatchNames str;
  PyTypeObject* coroutine_type;
  PyTypeObject* await_type;  // the iterator that the coroutine's __await__ returns
  // The keyword names of the last call whose keys were all immortal strings
  // (dispatch.cpp says why that is safe to keep).
  PyObject* last_kwnames;
#ifdef Py_GIL_DISABLED
  // Without the GIL a thread may read the names while another would replace
  // them: instead, names once kept stay until the module is freed, added
  // under the lock and read without it, up to kKeptKeywordNames of them.
  PyObject* kept_kwnames[kKeptKeywordNames];
  PyMutex kept_lock;
#endif
  PyObject* free_list[kFreeListSize];
  int free_count;
};

// This part's slot among the state's parts, and the part itself.
inline constexpr int kDispatchPart = 0;
inline DispatchState& dispatch_of(CoreState& core) {
  return *static_cast<DispatchState*>(core.parts[kDispatchPart]);
}

}  // namespace drellin
