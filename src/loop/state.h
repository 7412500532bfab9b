// This subsystem's part of the module's state.
#pragma once

#include "core/name_table.h"
#include "core/state.h"

namespace drellin {

// Python names with leading double underscores get a `dunder_` field, since C++ reserves
// identifiers containing a double underscore.
#define LOOP_NAMES(X)                          \
  X(dunder_init, "__init__")                   \
  X(dunder_prepare, "__prepare__")             \
  X(_loop, "_loop")                            \
  X(daemon, "daemon")                          \
  X(new_event_loop, "new_event_loop")          \
  X(run, "run")                                \
  X(run_forever, "run_forever")                \
  X(dunder_classcell, "__classcell__")         \
  X(dunder_classdictcell, "__classdictcell__") \
  X(dunder_static_attributes, "__static_attributes__")

DRELLIN_NAME_TABLE(LoopNames, LOOP_NAMES);

// init_loop must fill this before make_asyncio_thread_class runs, which uses these names as
// namespace keys.
struct LoopState {
  LoopNames str;
};

// This part's slot among the state's parts, and the part itself.
inline constexpr int kLoopPart = 3;
inline LoopState& loop_of(CoreState& core) {
  return *static_cast<LoopState*>(core.parts[kLoopPart]);
}

}  // namespace drellin
