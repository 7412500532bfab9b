#include "notify/connect_guard.h"

#include "module/state.h"
#include "notify/monitor.h"

namespace drellin {

namespace {

// The deadline of the connect in progress on this thread, or 0.
thread_local double connecting_until = 0;

// The tool ids that sys.monitoring leaves free by convention (0 debuggers,
// 1 coverage, 2 profilers, 5 optimizers), in the order the module tries them.
constexpr int kToolIds[] = {4, 3};

PyObject* guard_body(NativeFunction*, PyObject* const*) {
  const double until = connecting_until;
  if (until > 0 && monotonic_now() >= until) {
    PyErr_SetString(PyExc_TimeoutError, "the deadline passed while connecting");
    return nullptr;
  }
  Py_RETURN_NONE;
}

FunctionSpec guard_spec = {
    .name = "_connect_guard",
    .qualname = "_connect_guard",
    .params = {"code", "instruction_offset"},
    .nparams = 2,
    .body = guard_body,
    .calls_python = false,
};

Ref monitoring() {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  return sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring")) : Ref();
}

// sys.monitoring.events.PY_START
Ref py_start(PyObject* mon) {
  Ref events = Ref::steal(PyObject_GetAttrString(mon, "events"));
  return events ? Ref::steal(PyObject_GetAttrString(events.get(), "PY_START")) : Ref();
}

// Takes a free tool id, registers the callback and finds the code to watch,
// once per module; -1 (no error set) when that cannot be done.
int set_up(State& st) {
  NotifyState& n = st.notify;
  if (n.guard_tool) return n.guard_tool > 0 ? 0 : -1;
  n.guard_tool = -1;
  Ref mon = monitoring();
  Ref event = mon ? py_start(mon.get()) : Ref();
  Ref socket = event ? Ref::steal(PyImport_ImportModule("socket")) : Ref();
  Ref io = socket ? Ref::steal(PyObject_GetAttrString(socket.get(), "SocketIO")) : Ref();
  Ref readinto = io ? Ref::steal(PyObject_GetAttrString(io.get(), "readinto")) : Ref();
  Ref code = readinto ? Ref::steal(PyObject_GetAttrString(readinto.get(), "__code__")) : Ref();
  Ref callback = code ? make_function(st, guard_spec) : Ref();
  if (!callback) {
    PyErr_Clear();
    return -1;
  }
  for (int tool : kToolIds) {
    Ref owner = Ref::steal(PyObject_CallMethod(mon.get(), "get_tool", "i", tool));
    if (!owner) break;
    if (owner.get() != Py_None) continue;
    Ref used =
        Ref::steal(PyObject_CallMethod(mon.get(), "use_tool_id", "is", tool, "drellintools"));
    Ref registered = used ? Ref::steal(PyObject_CallMethod(mon.get(), "register_callback", "iOO",
                                                           tool, event.get(), callback.get()))
                          : Ref();
    if (!registered) break;
    n.guard_tool = tool;
    n.guard_code = code.release();
    n.guard_event = event.release();
    return 0;
  }
  PyErr_Clear();
  return -1;
}

// Asks for the event (`on`) or stops asking; false when that failed.
bool ask(State& st, bool on) {
  NotifyState& n = st.notify;
  Ref mon = monitoring();
  Ref done;
  if (mon && on) {
    done = Ref::steal(PyObject_CallMethod(mon.get(), "set_local_events", "iOO", n.guard_tool,
                                          n.guard_code, n.guard_event));
  } else if (mon) {
    done = Ref::steal(
        PyObject_CallMethod(mon.get(), "set_local_events", "iOi", n.guard_tool, n.guard_code, 0));
  }
  if (!done) PyErr_Clear();
  return static_cast<bool>(done);
}

}  // namespace

ConnectGuard::ConnectGuard(State& st, double deadline)
    : st_(st), outer_(connecting_until), enabled_(false) {
  // The report's own error, if it has one pending, is kept across the set-up.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyMutex_Lock(&st.notify.guard_lock);
  if (set_up(st) == 0 && (st.notify.connecting > 0 || ask(st, true))) {
    st.notify.connecting++;
    enabled_ = true;
  }
  PyMutex_Unlock(&st.notify.guard_lock);
  PyErr_SetRaisedException(pending.release());
  connecting_until = deadline;
}

ConnectGuard::~ConnectGuard() {
  connecting_until = outer_;
  if (!enabled_) return;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyMutex_Lock(&st_.notify.guard_lock);
  if (--st_.notify.connecting == 0) ask(st_, false);
  PyMutex_Unlock(&st_.notify.guard_lock);
  PyErr_SetRaisedException(pending.release());
}

void release_connect_guard(State& st) {
  Py_CLEAR(st.notify.guard_code);
  Py_CLEAR(st.notify.guard_event);
}

}  // namespace drellin
