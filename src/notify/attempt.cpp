#include "notify/attempt.h"

#include "core/lookup.h"
#include "notify/classify.h"
#include "notify/connect_guard.h"
#include "notify/deadline.h"
#include "notify/in_flight.h"
#include "notify/settings.h"
#include "notify/state.h"

namespace drellin {

namespace {

struct Attempt {
  Attempt(double deadline, PyObject* progress, InFlight* flight)
      : watch(deadline), progress(progress), flight(flight) {}
  ConnectionWatch watch;
  PyObject* progress;        // told each step that succeeded, or null
  InFlight* flight;          // the report's entry, or null
  bool in_sendmail = false;  // sendmail was called and has not returned
  Ref sendmail;              // the connection's sendmail, as bound for the call
  Ref data_begun;            // a bytearray whose byte data_watch sets, or null
  Ref socket_watch;          // the capsule of the socket watch set on the connection, or null
  bool in_data = false;      // it failed while the server may have been taking the message
  bool accepted = false;     // the server took the message: it is never sent again
};

// When the file or directory at `path` last changed (its st_mtime_ns), or
// None where there is none.
Ref changed_at(CoreState& st, PyObject* os, PyObject* path) {
  if (path == Py_None) return Ref::borrow(Py_None);
  Ref found = Ref::steal(PyObject_CallMethodOneArg(os, notify_of(st).str.stat, path));
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return {};
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  return Ref::steal(PyObject_GetAttr(found.get(), notify_of(st).str.st_mtime_ns));
}

// What a verifying context is made from: ssl.create_default_context (which a
// host or a test may replace), the CA store's places as ssl finds them now
// (SSL_CERT_FILE, SSL_CERT_DIR) and when each last changed.
Ref made_from(CoreState& st, PyObject* ssl, Ref* factory) {
  *factory = Ref::steal(PyObject_GetAttr(ssl, notify_of(st).str.create_default_context));
  Ref paths =
      *factory
          ? Ref::steal(PyObject_CallMethodNoArgs(ssl, notify_of(st).str.get_default_verify_paths))
          : Ref();
  Ref file = paths ? Ref::steal(PyObject_GetAttr(paths.get(), notify_of(st).str.cafile)) : Ref();
  Ref dir = file ? Ref::steal(PyObject_GetAttr(paths.get(), notify_of(st).str.capath)) : Ref();
  Ref os = dir ? Ref::steal(PyImport_ImportModule("os")) : Ref();
  Ref file_changed = os ? changed_at(st, os.get(), file.get()) : Ref();
  Ref dir_changed = file_changed ? changed_at(st, os.get(), dir.get()) : Ref();
  if (!dir_changed) return {};
  return Ref::steal(PyTuple_Pack(5, factory->get(), file.get(), dir.get(), file_changed.get(),
                                 dir_changed.get()));
}

// ssl.create_default_context(): verifies the chain against the system's
// roots and the certificate against the host name. Loading the CA store
// costs about 15 ms of CPU, so the interpreter's reports share one context,
// made anew when what it is made from changes. (A context is safe to share:
// each connection has its own session of it.)
Ref verifying_context(CoreState& st) {
  Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
  if (!ssl) return {};
  Ref factory;
  Ref key = made_from(st, ssl.get(), &factory);
  if (!key) return {};
  NotifyState& n = notify_of(st);
  PyMutex_Lock(&n.tls_lock);
  Ref kept = Ref::borrow(n.tls_context);
  Ref kept_from = Ref::borrow(n.tls_made_from);
  PyMutex_Unlock(&n.tls_lock);
  if (kept) {
    const int same = PyObject_RichCompareBool(kept_from.get(), key.get(), Py_EQ);
    if (same < 0) return {};
    if (same) return kept;
  }
  Ref made = Ref::steal(PyObject_CallNoArgs(factory.get()));
  if (!made) return {};
  PyMutex_Lock(&n.tls_lock);
  PyObject* old_context = n.tls_context;
  PyObject* old_from = n.tls_made_from;
  n.tls_context = Py_NewRef(made.get());
  n.tls_made_from = key.release();
  PyMutex_Unlock(&n.tls_lock);
  Py_XDECREF(old_context);
  Py_XDECREF(old_from);
  return made;
}

// A special method looked up on the type and bound, as `with` does.
Ref special_method(PyObject* obj, PyObject* name) {
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  // Owned across the descriptor's __get__, which may change the type.
  Ref descr = type_lookup(reinterpret_cast<PyTypeObject*>(type.get()), name);
  if (!descr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    return {};
  }
  descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
  if (!get) return descr;
  return Ref::steal(get(descr.get(), obj, type.get()));
}

// Each single wait on the server: what is left of the deadline, or the
// interpreter's default socket timeout when the host has set a shorter one.
Ref wait_timeout(CoreState& st, double deadline) {
  double seconds = deadline - monotonic_now();
  if (seconds < 0.001) seconds = 0.001;  // smtplib takes 0 for a non-blocking socket
  Ref socket = Ref::steal(PyImport_ImportModule("socket"));
  if (!socket) return {};
  Ref host_default =
      Ref::steal(PyObject_CallMethodNoArgs(socket.get(), notify_of(st).str.getdefaulttimeout));
  if (!host_default) return {};
  if (host_default.get() != Py_None) {
    const double given = PyFloat_AsDouble(host_default.get());
    if (given == -1.0 && PyErr_Occurred()) return {};
    if (given > 0 && given < seconds) seconds = given;
  }
  return Ref::steal(PyFloat_FromDouble(seconds));
}

// What a socket watch set on a connection object reaches: the attempt's
// watch while the attempt runs, null after (the object, and the watch on it,
// may outlive the attempt in a host's hands).
struct SocketWatchTarget {
  ConnectionWatch* watch;
};

constexpr const char kSocketWatchCapsule[] = "drellin.socket_watch";

void socket_watch_capsule_free(PyObject* capsule) {
  PyMem_RawFree(PyCapsule_GetPointer(capsule, kSocketWatchCapsule));
}

// The connection object's own `_get_socket`, through which smtplib's
// connect makes every socket of the connection (and again when a host's
// login reconnects): the class's, then the socket it made is watched before
// smtplib reads the greeting from it.
PyObject* socket_watch_body(NativeFunction* fn, PyObject* const* argv) {
  Ref closure = Ref::borrow(fn->closure);  // (capsule, the bound _get_socket)
  if (!closure) return module_cleared();
  Ref sock = Ref::steal(PyObject_Call(PyTuple_GET_ITEM(closure.get(), 1), argv[0], argv[1]));
  if (!sock) return nullptr;
  auto* target = static_cast<SocketWatchTarget*>(
      PyCapsule_GetPointer(PyTuple_GET_ITEM(closure.get(), 0), kSocketWatchCapsule));
  if (!target) return nullptr;
  if (target->watch) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    if (target->watch->watch(sock.get()) < 0) PyErr_Clear();  // each wait keeps its timeout
    PyErr_SetRaisedException(pending.release());
  }
  return sock.release();
}

FunctionSpec socket_watch_spec = {
    .name = "_get_socket",
    .qualname = "Drellin.s.<locals>._get_socket",
    .varargs = "args",
    .varkw = "kwargs",
    .body = socket_watch_body,
};

// Sets obj.<name>, on the connection object the report made, to a function
// of `def` whose closure is (`state`, the attribute as `obj` had it): the
// object's own code then calls it in place of its class's. False where that
// cannot be (the attribute is missing, or `obj` has no instance dictionary).
// Keeps the error being raised, if any.
bool wrap_own_attribute(CoreState& st, PyObject* obj, PyObject* name, const FunctionSpec& def,
                        PyObject* state) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref original = Ref::steal(PyObject_GetAttr(obj, name));
  Ref closure = original ? Ref::steal(PyTuple_Pack(2, state, original.get())) : Ref();
  Ref wrapper = closure ? make_function(st, def, closure.get()) : Ref();
  const bool set = wrapper && PyObject_SetAttr(obj, name, wrapper.get()) == 0;
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  return set;
}

// Takes such a wrapper off again, keeping the error being raised.
void unwrap_own_attribute(PyObject* obj, PyObject* name) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  if (PyObject_DelAttr(obj, name) < 0) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

// Sets the socket watch on the connection object `obj`; false where it
// cannot be set.
bool watch_sockets(CoreState& st, PyObject* obj, Attempt& attempt) {
  auto* target = static_cast<SocketWatchTarget*>(PyMem_RawMalloc(sizeof(SocketWatchTarget)));
  if (!target) return false;
  target->watch = &attempt.watch;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref capsule = Ref::steal(PyCapsule_New(target, kSocketWatchCapsule, socket_watch_capsule_free));
  if (!capsule) {
    PyMem_RawFree(target);
    PyErr_Clear();
  }
  PyErr_SetRaisedException(pending.release());
  const bool set = capsule && wrap_own_attribute(st, obj, notify_of(st).str._get_socket,
                                                 socket_watch_spec, capsule.get());
  if (set) attempt.socket_watch = std::move(capsule);
  return set;
}

// Ends the socket watch of the attempt: the attribute goes, and a watch the
// host still holds reaches nothing.
void unwatch_sockets(CoreState& st, PyObject* obj, Attempt& attempt) {
  if (!attempt.socket_watch) return;
  auto* target = static_cast<SocketWatchTarget*>(
      PyCapsule_GetPointer(attempt.socket_watch.get(), kSocketWatchCapsule));
  if (target) target->watch = nullptr;
  attempt.socket_watch = Ref();
  if (obj) unwrap_own_attribute(obj, notify_of(st).str._get_socket);
}

// factory(*args, **kwargs) made as calling a class makes it, where the
// factory is a class whose metaclass calls it as `type` does: its tp_new,
// then, for an instance of it, its type's tp_init. In between, the socket
// watch is set on the new object, so that the deadline bounds the connect
// and the greeting too. Any other factory (a function, a mock) is called as
// it is, under the connect guard (notify/connect_guard.h).
Ref make_connection(CoreState& st, PyObject* factory, PyObject* args, PyObject* kwargs,
                    Attempt& attempt) {
  if (!PyType_Check(factory) || Py_TYPE(factory)->tp_call != PyType_Type.tp_call ||
      !reinterpret_cast<PyTypeObject*>(factory)->tp_new) {
    ConnectGuard guard(st, attempt.watch.deadline());
    return Ref::steal(PyObject_Call(factory, args, kwargs));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(factory);
  Ref obj = Ref::steal(type->tp_new(type, args, kwargs));
  if (!obj || !PyObject_TypeCheck(obj.get(), type)) return obj;
  // Setting the watch can run the host's code (the class's __getattr__ or
  // __setattr__), which may change the object's class or its __init__: the
  // slot is read after it, of the type the object has then, as calling does.
  watch_sockets(st, obj.get(), attempt);
  Ref made_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())));
  initproc init = reinterpret_cast<PyTypeObject*>(made_type.get())->tp_init;
  if (init && init(obj.get(), args, kwargs) < 0) return {};
  return obj;
}

// smtplib.SMTP(host, port, timeout=...), or smtplib.SMTP_SSL(host, port,
// timeout=..., context=...) for TLS from the first byte, made as Python
// code's call makes it (make_connection).
Ref connect(CoreState& st, PyObject* smtplib, Attempt& attempt) {
  const bool tls = notify_of(st).settings.implicit_tls;
  Ref factory = Ref::steal(
      PyObject_GetAttr(smtplib, tls ? notify_of(st).str.SMTP_SSL : notify_of(st).str.SMTP));
  if (!factory) return {};
  Ref context = tls ? verifying_context(st) : Ref::borrow(Py_None);
  if (!context) return {};
  Ref timeout = wait_timeout(st, attempt.watch.deadline());
  if (!timeout) return {};
  Ref args = Ref::steal(PyTuple_Pack(2, notify_of(st).settings.host, notify_of(st).settings.port));
  Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
  if (!kwargs || PyDict_SetItem(kwargs.get(), notify_of(st).str.timeout, timeout.get()) < 0 ||
      (tls && PyDict_SetItem(kwargs.get(), notify_of(st).str.context, context.get()) < 0)) {
    return {};
  }
  return make_connection(st, factory.get(), args.get(), kwargs.get(), attempt);
}

// Tells the attempt's progress callable that `step` succeeded.
int step_done(Attempt& attempt, const char* step) {
  if (!attempt.progress) return 0;
  Ref told = Ref::steal(PyObject_CallFunction(attempt.progress, "s", step));
  return told ? 0 : -1;
}

// A server's reply to AUTH can echo what it was sent (the code, base64
// encoded, or user and code with AUTH PLAIN): a refused login keeps only the
// reply code, with a fixed text, so that no record shows more.
void withhold_login_reply(CoreState& st) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  PyObject* code = nullptr;
  if (!error || PyObject_GetOptionalAttr(error.get(), notify_of(st).str.smtp_code, &code) <= 0) {
    PyErr_Clear();
    PyErr_SetRaisedException(error.release());
    return;
  }
  Ref code_ref = Ref::steal(code);
  Ref withheld = Ref::steal(PyBytes_FromString(kWithheldLoginReply));
  Ref args = withheld ? Ref::steal(PyTuple_Pack(2, code, withheld.get())) : Ref();
  if (!args || PyObject_SetAttr(error.get(), notify_of(st).str.smtp_error, withheld.get()) < 0 ||
      PyObject_SetAttr(error.get(), notify_of(st).str.args, args.get()) < 0) {
    // An error that cannot be rewritten is not kept: its text may hold the reply.
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "the server refused the login (%S)", code);
    return;
  }
  PyErr_SetRaisedException(error.release());
}

// The connection's own `data`, for the call of smtplib's sendmail: marks
// that DATA began, then calls the class's. Until it is called, no copy of
// the message can have been handed over (smtplib sends none without DATA).
PyObject* data_watch_body(NativeFunction* fn, PyObject* const* argv) {
  Ref closure = Ref::borrow(fn->closure);  // (marker, the bound data)
  if (!closure) return module_cleared();
  PyByteArray_AS_STRING(PyTuple_GET_ITEM(closure.get(), 0))[0] = 1;
  return PyObject_Call(PyTuple_GET_ITEM(closure.get(), 1), argv[0], argv[1]);
}

FunctionSpec data_watch_spec = {
    .name = "data",
    .qualname = "Drellin.s.<locals>.data",
    .varargs = "args",
    .varkw = "kwargs",
    .body = data_watch_body,
};

// Sets the watch on `server`'s data; where it cannot be set, a failure in
// sendmail stays of unknown outcome.
void watch_data(CoreState& st, PyObject* server, Attempt& attempt) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  Ref marker = Ref::steal(PyByteArray_FromStringAndSize("", 1));
  if (!marker) PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  if (marker &&
      wrap_own_attribute(st, server, notify_of(st).str.data, data_watch_spec, marker.get())) {
    attempt.data_begun = std::move(marker);
  }
}

// Takes the watch off again, whatever sendmail did.
void unwatch_data(CoreState& st, PyObject* server, Attempt& attempt) {
  if (attempt.data_begun) unwrap_own_attribute(server, notify_of(st).str.data);
}

// Whether DATA may have begun: surely not only when the watch was set and
// never called.
bool data_begun(const Attempt& attempt) {
  return !attempt.data_begun || PyByteArray_AS_STRING(attempt.data_begun.get())[0] != 0;
}

// starttls with a verifying context (unless TLS came with the connection),
// login, sendmail.
int exchange(CoreState& st, PyObject* smtplib, PyObject* server, MessageText& message,
             Attempt& attempt) {
  if (step_done(attempt, "connect") < 0) return -1;
  if (!notify_of(st).settings.implicit_tls && !notify_of(st).settings.plain) {
    Ref context = verifying_context(st);
    if (!context) return -1;
    Ref starttls = Ref::steal(PyObject_GetAttr(server, notify_of(st).str.starttls));
    if (!starttls) return -1;
    PyObject* tls_args[] = {context.get()};
    Ref secured =
        Ref::steal(PyObject_Vectorcall(starttls.get(), tls_args, 0, notify_of(st).kwnames_context));
    if (!secured || step_done(attempt, "starttls") < 0) return -1;
  }
  if (notify_of(st).settings.auth_code) {  // always set but for plain SMTP to loopback
    Ref login = Ref::steal(PyObject_CallMethodObjArgs(server, notify_of(st).str.login,
                                                      notify_of(st).settings.mail_account,
                                                      notify_of(st).settings.auth_code, nullptr));
    if (!login) {
      withhold_login_reply(st);
      return -1;
    }
    if (step_done(attempt, "login") < 0) return -1;
  }
  // sendmail(from, to, text) on the host's connection object, once.
  PyObject* account = notify_of(st).settings.mail_account;
  PyObject* text = message.get(st);
  if (!text) return -1;
  attempt.sendmail = Ref::steal(PyObject_GetAttr(server, notify_of(st).str.sendmail));
  if (!attempt.sendmail) return -1;
  const int own = is_smtplib_sendmail(st, smtplib, attempt.sendmail.get());
  if (own < 0) return -1;
  if (own) watch_data(st, server, attempt);
  attempt.in_sendmail = true;
  if (attempt.flight) set_phase(attempt.flight, SendPhase::kHanding);
  Ref refused = Ref::steal(
      PyObject_CallFunctionObjArgs(attempt.sendmail.get(), account, account, text, nullptr));
  unwatch_data(st, server, attempt);
  if (!refused) return -1;
  attempt.in_sendmail = false;
  attempt.accepted = true;
  if (attempt.flight) set_phase(attempt.flight, SendPhase::kAccepted);
  return step_done(attempt, "send");
}

// Watches the socket of the connection object, as soon as the factory has
// returned it: its own `sock`, when that is a socket.socket. A host's other
// connections, and an object that only imitates one (a mock), are never
// touched; one that cannot be watched still sends, each wait bounded by its
// timeout.
void watch_connection(PyObject* connection, Attempt& attempt) {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyObject* found = nullptr;
  Ref socket_module = Ref::steal(PyImport_ImportModule("socket"));
  Ref socket_type =
      socket_module ? Ref::steal(PyObject_GetAttrString(socket_module.get(), "socket")) : Ref();
  if (socket_type && PyObject_GetOptionalAttrString(connection, "sock", &found) > 0) {
    Ref sock = Ref::steal(found);
    if (PyObject_IsInstance(sock.get(), socket_type.get()) > 0) attempt.watch.watch(sock.get());
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

// The connection `manager`, used as a context manager as `with` does.
int use_connection(CoreState& st, PyObject* smtplib, PyObject* manager_object, MessageText& text,
                   Attempt& attempt) {
  Ref manager = Ref::borrow(manager_object);
  watch_connection(manager.get(), attempt);
  Ref exit = special_method(manager.get(), notify_of(st).str.dunder_exit);
  if (!exit) return -1;
  Ref enter = special_method(manager.get(), notify_of(st).str.dunder_enter);
  if (!enter) return -1;
  Ref server = Ref::steal(PyObject_CallNoArgs(enter.get()));
  if (!server) return -1;

  if (exchange(st, smtplib, server.get(), text, attempt) == 0) {
    Ref done =
        Ref::steal(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
    return done ? 0 : -1;
  }
  Ref error = take_raised();
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  Ref suppress = Ref::steal(PyObject_CallFunctionObjArgs(
      exit.get(), type.get(), error.get(), traceback ? traceback.get() : Py_None, nullptr));
  if (!suppress) return -1;
  const int suppressed = PyObject_IsTrue(suppress.get());
  if (suppressed < 0) return -1;
  if (suppressed) return 0;
  PyErr_SetRaisedException(error.release());
  return -1;
}

// One connection: made, used, and its socket watch ended whatever happened.
int deliver(CoreState& st, PyObject* smtplib, MessageText& text, Attempt& attempt) {
  Ref manager = connect(st, smtplib, attempt);
  const int done = manager ? use_connection(st, smtplib, manager.get(), text, attempt) : -1;
  unwatch_sockets(st, manager.get(), attempt);
  return done;
}

// The deadline ended the connection: that is the reason, whatever smtplib
// made of the closed socket (or of a wait cut short to the deadline). Ended
// while the server was taking the message, it may have it.
void raise_deadline_passed(double seconds, bool maybe_delivered) {
  Ref cause = take_raised();
  Ref text = seconds_text(seconds);
  if (!text) return;
  if (maybe_delivered) {
    PyErr_Format(PyExc_TimeoutError,
                 "the deadline of %U s passed while the server was taking the report: it may "
                 "have arrived",
                 text.get());
  } else {
    PyErr_Format(PyExc_TimeoutError, "the send did not finish within the deadline of %U s",
                 text.get());
  }
  Ref error = take_raised();
  PyException_SetCause(error.get(), cause.release());
  PyErr_SetRaisedException(error.release());
}

}  // namespace

Outcome attempt_send(CoreState& st, PyObject* smtplib, MessageText& text, double deadline,
                     bool retries, PyObject* progress, InFlight* flight) {
  Attempt attempt(deadline, progress, flight);
  const int sent = deliver(st, smtplib, text, attempt);
  attempt.watch.release();
  if (sent == 0) return Outcome::kSent;
  Ref error = take_raised();
  // The report arrived; what failed after (a refused QUIT) does not drop it.
  if (attempt.accepted && PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
    return Outcome::kSent;
  }
  if (attempt.in_sendmail) {
    // Only smtplib's own sendmail says that the server did not keep the
    // message: by a refusal it raises (before DATA, or of the message
    // itself), or by failing before it began DATA. Anything a host's
    // sendmail raises may come after it handed the message over.
    const int own = is_smtplib_sendmail(st, smtplib, attempt.sendmail.get());
    const int refused = own > 0 ? refused_unkept(st, smtplib, error.get()) : own;
    if (refused < 0) PyErr_Clear();  // not known: the message may have been taken
    attempt.in_data = own <= 0 || (refused <= 0 && data_begun(attempt));
  }
  PyErr_SetRaisedException(error.release());
  // The watchdog shut the connection down, or a wait that was given what was
  // left of the deadline timed out: either way the deadline ended it.
  if (attempt.watch.fired() || monotonic_now() >= deadline) {
    raise_deadline_passed(notify_of(st).settings.deadline, attempt.in_data);
    return attempt.in_data ? Outcome::kUnknown : Outcome::kFailed;
  }
  // Failed while the server may have been taking the message: it may have
  // it, and it is never sent again.
  if (attempt.in_data) return Outcome::kUnknown;
  if (!retries) return Outcome::kFailed;
  error = take_raised();
  const int transient = is_transient(st, smtplib, error.get());
  if (transient < 0) PyErr_Clear();  // not known to be transient: the refusal stands
  // A 4xx reply to RCPT, DATA or the message's end defers this message (as
  // greylisting does); any other transient refusal (at the greeting,
  // STARTTLS, the login or MAIL, where providers put their rate limits, or a
  // connection closed before the message) says the server is busy for all.
  const bool deferred =
      transient > 0 && attempt.in_sendmail &&
      (is_error(error.get(), smtplib, notify_of(st).str.SMTPRecipientsRefused) > 0 ||
       is_error(error.get(), smtplib, notify_of(st).str.SMTPDataError) > 0);
  PyErr_Clear();
  PyErr_SetRaisedException(error.release());
  return transient <= 0 ? Outcome::kFailed : deferred ? Outcome::kDeferred : Outcome::kBusy;
}

}  // namespace drellin
