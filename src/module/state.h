// The module's state: one per module object, so one per interpreter that
// imports the module (and one more for each re-import), kept in the module
// object itself. Every object here belongs to the interpreter that made the
// module. Members reach it through their function object (state_of(fn)),
// the coroutine through its own pointer, the types through the module they
// were made for; nothing of it is static. The core's part is CoreState
// (core/state.h), each subsystem's part is declared beside its code and
// reached there through the core's slot for it (lay_out_parts), and this
// module's own set-up names are here. Only this folder sees the whole.
//
// What is process-wide by nature stays static and says so where it lives:
// the mail's deadline watchdog, a native thread (notify/deadline.cpp), the
// connection limit and back-off shared by every interpreter's reports
// (notify/slots.cpp), and the interpreter internals found once
// (core/compat.cpp).
#pragma once

#include "core/name_table.h"
#include "core/state.h"
#include "dispatch/state.h"
#include "forms/state.h"
#include "loop/state.h"
#include "notify/state.h"

namespace drellin {

#define MODULE_NAMES(X)                \
  X(test, "test")                      \
  X(Drellin, "Drellin")                \
  X(mail_settings, "_mail_settings")   \
  X(send_test_mail, "_send_test_mail") \
  X(flush, "_flush")                   \
  X(test_result, "测试函数")           \
  X(check_passed, "测试通过")

DRELLIN_NAME_TABLE(ModuleNames, MODULE_NAMES);

struct ModuleState {
  ModuleNames str;
};

// The core's part first: the function type knows only that one.
struct State : CoreState {
  ModuleState module;
  DispatchState dispatch;
  NotifyState notify;
  FormsState forms;
  LoopState loop;
};

// The state of `module`, one of this module's objects.
inline State& state_of(PyObject* module) {
  return *static_cast<State*>(PyModule_GetState(module));
}

// The whole state that `core` heads: every module's state is one.
inline State& whole_state(CoreState& core) {
  return static_cast<State&>(core);
}

// Lays the subsystems' parts out for their accessors; first of all.
inline void lay_out_parts(State& st) {
  static_assert(kDispatchPart != kNotifyPart && kDispatchPart != kFormsPart &&
                kDispatchPart != kLoopPart && kNotifyPart != kFormsPart &&
                kNotifyPart != kLoopPart && kFormsPart != kLoopPart);
  st.parts[kDispatchPart] = &st.dispatch;
  st.parts[kNotifyPart] = &st.notify;
  st.parts[kFormsPart] = &st.forms;
  st.parts[kLoopPart] = &st.loop;
}

}  // namespace drellin
