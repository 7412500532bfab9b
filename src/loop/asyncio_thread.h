// The daemon thread that runs an event loop forever, and `Drellin.t`.
#pragma once

#include "core/function.h"

namespace drellin {

struct CoreState;

extern FunctionSpec asyncio_thread_init_spec;
extern FunctionSpec asyncio_thread_run_spec;
extern FunctionSpec t_spec;

int init_loop(CoreState& st);

// Makes the class `AsyncioThread` from the current global `Thread`, the way a
// class statement with that one base would.
Ref make_asyncio_thread_class(CoreState& st);

}  // namespace drellin
