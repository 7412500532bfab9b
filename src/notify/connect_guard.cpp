#include "notify/connect_guard.h"

#include "notify/host_waits.h"
#include "notify/monitor.h"
#include "notify/state.h"

namespace drellin {

namespace {

// The tool ids that sys.monitoring leaves free by convention (0 debuggers,
// 1 coverage, 2 profilers, 5 optimizers), in the order the module tries them.
constexpr int kToolIds[] = {4, 3};

// The deadline of the connect in progress on the caller's thread, as the
// host counts threads (greenlets of one OS thread are many), or 0.
double connecting_until(CoreState& st, PyObject* thread) {
  PyObject* table = notify_of(st).guard_until;
  if (!table || PyDict_GET_SIZE(table) == 0) return 0;
  PyObject* until = nullptr;
  if (PyDict_GetItemRef(table, thread, &until) <= 0) {
    PyErr_Clear();
    return 0;
  }
  const double seconds = PyFloat_AsDouble(until);
  Py_DECREF(until);
  return seconds;
}

Ref this_thread(CoreState& st) {
  return Ref::steal(PyLong_FromUnsignedLong(host_thread_ident(st)));
}

PyObject* guard_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  PyObject* table = notify_of(st).guard_until;
  if (!table || PyDict_GET_SIZE(table) == 0) Py_RETURN_NONE;
  Ref thread = this_thread(st);
  if (!thread) return nullptr;
  const double until = connecting_until(st, thread.get());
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

// Stops asking for the event and gives the tool id back, with its callback.
void give_back(CoreState& st) {
  NotifyState& n = notify_of(st);
  if (n.guard_tool > 0) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    if (Ref mon = monitoring()) {
      Ref off = Ref::steal(
          PyObject_CallMethod(mon.get(), "set_local_events", "iOi", n.guard_tool, n.guard_code, 0));
      PyErr_Clear();
      Ref unset = Ref::steal(PyObject_CallMethod(mon.get(), "register_callback", "iOO",
                                                 n.guard_tool, n.guard_event, Py_None));
      PyErr_Clear();
      Ref freed = Ref::steal(PyObject_CallMethod(mon.get(), "free_tool_id", "i", n.guard_tool));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
  }
  n.guard_tool = 0;
  Py_CLEAR(n.guard_code);
  Py_CLEAR(n.guard_event);
}

// A forked child has no connecting report of its parent's: the tool id
// (and the event asked for with it) goes back at once.
PyObject* guard_after_fork_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  notify_of(st).guard_lock = PyMutex{};  // a parent's thread may have held it
  notify_of(st).connecting = 0;
  if (notify_of(st).guard_until) PyDict_Clear(notify_of(st).guard_until);
  give_back(st);
  Py_RETURN_NONE;
}

FunctionSpec guard_after_fork_spec = {.name = "_forget_connect_guard",
                                      .qualname = "_forget_connect_guard",
                                      .body = guard_after_fork_body};

// In the main interpreter, once per module: a forked child gives back what
// a connecting report of its parent's held. False when that cannot be had.
bool forget_after_fork(CoreState& st) {
  if (notify_of(st).guard_fork_hook || PyInterpreterState_Get() != PyInterpreterState_Main()) {
    return true;
  }
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref at_fork =
      os ? Ref::steal(PyObject_GetAttr(os.get(), notify_of(st).str.register_at_fork)) : Ref();
  Ref forget = at_fork ? make_function(st, guard_after_fork_spec) : Ref();
  Ref kwnames = forget ? Ref::steal(PyTuple_Pack(1, notify_of(st).str.after_in_child)) : Ref();
  PyObject* args[] = {forget.get()};
  Ref done =
      kwnames ? Ref::steal(PyObject_Vectorcall(at_fork.get(), args, 0, kwnames.get())) : Ref();
  notify_of(st).guard_fork_hook = static_cast<bool>(done);
  return notify_of(st).guard_fork_hook;
}

// Takes a free tool id, registers the callback, finds the code to watch and
// asks for the event, for as long as some report of the interpreter connects
// through a factory that is not a class; -1 (no error set) when that cannot
// be done (every id the module may take is the host's).
int set_up(CoreState& st) {
  NotifyState& n = notify_of(st);
  Ref mon = monitoring();
  Ref event = mon ? py_start(mon.get()) : Ref();
  Ref socket = event ? Ref::steal(PyImport_ImportModule("socket")) : Ref();
  Ref io = socket ? Ref::steal(PyObject_GetAttrString(socket.get(), "SocketIO")) : Ref();
  Ref readinto = io ? Ref::steal(PyObject_GetAttrString(io.get(), "readinto")) : Ref();
  Ref code = readinto ? Ref::steal(PyObject_GetAttrString(readinto.get(), "__code__")) : Ref();
  Ref callback = code ? make_function(st, guard_spec) : Ref();
  if (!callback || !forget_after_fork(st)) {
    PyErr_Clear();
    return -1;
  }
  for (int tool : kToolIds) {
    Ref owner = Ref::steal(PyObject_CallMethod(mon.get(), "get_tool", "i", tool));
    if (!owner) break;
    if (owner.get() != Py_None) continue;
    Ref used =
        Ref::steal(PyObject_CallMethod(mon.get(), "use_tool_id", "is", tool, "drellintools"));
    if (!used) {  // the host took it meanwhile
      PyErr_Clear();
      continue;
    }
    n.guard_tool = tool;
    n.guard_code = code.release();
    n.guard_event = event.release();
    Ref registered = Ref::steal(PyObject_CallMethod(mon.get(), "register_callback", "iOO", tool,
                                                    n.guard_event, callback.get()));
    Ref asked = registered ? Ref::steal(PyObject_CallMethod(mon.get(), "set_local_events", "iOO",
                                                            tool, n.guard_code, n.guard_event))
                           : Ref();
    if (asked) return 0;
    PyErr_Clear();
    give_back(st);
    return -1;
  }
  PyErr_Clear();
  return -1;
}

}  // namespace

ConnectGuard::ConnectGuard(CoreState& st, double deadline) : st_(st), outer_(0), enabled_(false) {
  // The report's own error, if it has one pending, is kept across the set-up.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  thread_ = this_thread(st);
  Ref until = thread_ ? Ref::steal(PyFloat_FromDouble(deadline)) : Ref();
  PyObject* table = notify_of(st).guard_until;  // made at import
  if (!until || !table) {
    PyErr_Clear();
    thread_ = Ref();
  } else {
    outer_ = connecting_until(st, thread_.get());  // a connect that this one runs inside
    if (PyDict_SetItem(table, thread_.get(), until.get()) < 0) {
      PyErr_Clear();
      thread_ = Ref();
    }
  }
  if (thread_) {
    PyMutex_Lock(&notify_of(st).guard_lock);
    if (notify_of(st).connecting > 0 || set_up(st) == 0) {
      notify_of(st).connecting++;
      enabled_ = true;
    }
    PyMutex_Unlock(&notify_of(st).guard_lock);
  }
  PyErr_SetRaisedException(pending.release());
}

ConnectGuard::~ConnectGuard() {
  if (!thread_) return;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyObject* table = notify_of(st_).guard_until;
  Ref outer = outer_ > 0 ? Ref::steal(PyFloat_FromDouble(outer_)) : Ref();
  if (outer ? PyDict_SetItem(table, thread_.get(), outer.get()) < 0
            : PyDict_DelItem(table, thread_.get()) < 0) {
    PyErr_Clear();
  }
  if (enabled_) {
    PyMutex_Lock(&notify_of(st_).guard_lock);
    if (--notify_of(st_).connecting == 0) give_back(st_);
    PyMutex_Unlock(&notify_of(st_).guard_lock);
  }
  PyErr_SetRaisedException(pending.release());
}

int init_connect_guard(CoreState& st) {
  return (notify_of(st).guard_until = PyDict_New()) ? 0 : -1;
}

void release_connect_guard(CoreState& st) {
  Py_CLEAR(notify_of(st).guard_until);
  Py_CLEAR(notify_of(st).guard_code);
  Py_CLEAR(notify_of(st).guard_event);
}

}  // namespace drellin
