#include "notify/notify.h"

#include <iterator>

#include "core/state.h"
#include "notify/settings.h"

namespace drellin {

namespace {

#define NOTIFY_NAMES(X)                               \
  X(From, "From")                                     \
  X(To, "To")                                         \
  X(Subject, "Subject")                               \
  X(SMTP, "SMTP")                                     \
  X(SMTP_SSL, "SMTP_SSL")                             \
  X(dunder_enter, "__enter__")                        \
  X(dunder_exit, "__exit__")                          \
  X(dunder_name, "__name__")                          \
  X(as_string, "as_string")                           \
  X(attach, "attach")                                 \
  X(content, "content")                               \
  X(context, "context")                               \
  X(create_default_context, "create_default_context") \
  X(login, "login")                                   \
  X(now, "now")                                       \
  X(plain, "plain")                                   \
  X(sendmail, "sendmail")                             \
  X(starttls, "starttls")                             \
  X(strftime, "strftime")                             \
  X(target, "target")                                 \
  X(timeout, "timeout")

DRELLIN_NAME_TABLE(NotifyNames, NOTIFY_NAMES) names;

// The body of a notification mail: nine literal pieces around eight values.
constexpr const char* kBodyLiterals[] = {
    "\n                      德雷林测试平台管理员请注意查收:\n                          触发用户：",
    "\n                          触发时间：",
    "\n                          错误函数：",
    "\n                          异常类型: ",
    "\n                          错误提示: ",
    "\n                          错误详情：",
    "\n                          参数list：",
    "\n                          参数dict：",
    "\n            \n                      **********************************\n"
    "                      详细情况可前往德雷林测试平台查看，非相关负责人员可忽略此消息。谢谢！\n"
    "            \n                                                                    "
    "-----------德雷林测试平台\n                      ",
};
// Literals and values alternate, the body starting and ending with a literal.
constexpr int kBodyPieces = 2 * static_cast<int>(std::size(kBodyLiterals)) - 1;
static_assert(kBodyPieces == 17);
constexpr const char kSubject[] = "【德雷林测试平台】";
constexpr const char kTimeFormat[] = "%Y-%m-%d %H:%M:%S";

struct MailTexts {
  PyObject* literals[std::size(kBodyLiterals)];
  PyObject* subject;
  PyObject* time_format;
  PyObject* kwnames_target;           // ("target",)
  PyObject* kwnames_context;          // ("context",)
  PyObject* kwnames_timeout;          // ("timeout",)
  PyObject* kwnames_context_timeout;  // ("context", "timeout")
} texts;

int init_texts() {
  if (names.init() < 0) return -1;
  if (texts.subject) return 0;
  for (size_t i = 0; i < std::size(kBodyLiterals); i++) {
    if (!(texts.literals[i] = PyUnicode_FromString(kBodyLiterals[i]))) return -1;
  }
  if (!(texts.time_format = PyUnicode_FromString(kTimeFormat))) return -1;
  if (keyword_names(texts.kwnames_target, names.target) < 0 ||
      keyword_names(texts.kwnames_context, names.context) < 0 ||
      keyword_names(texts.kwnames_timeout, names.timeout) < 0) {
    return -1;
  }
  if (!(texts.kwnames_context_timeout = PyTuple_Pack(2, names.context, names.timeout))) return -1;
  return (texts.subject = PyUnicode_FromString(kSubject)) ? 0 : -1;
}

enum Captured { kFunc, kError, kTrace, kUsername, kArgs, kKwargs, kCaptured };

// format(value, "") as an f-string replacement field does.
PyObject* formatted(PyObject* value) {
  return PyObject_Format(value, state.str.empty);
}

PyObject* local_time() {
  Ref datetime = lookup_global(state.str.datetime);
  if (!datetime) return nullptr;
  Ref now = Ref::steal(PyObject_CallMethodNoArgs(datetime.get(), names.now));
  if (!now) return nullptr;
  Ref text = Ref::steal(PyObject_CallMethodOneArg(now.get(), names.strftime, texts.time_format));
  if (!text) return nullptr;
  return formatted(text.get());
}

// A report is never lost because one of the caller's values cannot be
// turned into text: a conversion that raises (an Exception, not a
// KeyboardInterrupt) gives the placeholder the interpreter's traceback
// printer uses, "<unprintable ValueError object>".
PyObject* printable(PyObject* text, PyObject* value) {
  if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text;
  PyErr_Clear();
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!type_name) return nullptr;
  return PyUnicode_FromFormat("<unprintable %U object>", type_name.get());
}

// func.__name__, formatted; repr(func) for a callable without a usable name
// (a functools.partial, a callable instance).
PyObject* function_name(PyObject* func) {
  Ref name = Ref::steal(PyObject_GetAttr(func, names.dunder_name));
  PyObject* text = name ? formatted(name.get()) : nullptr;
  if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text;
  PyErr_Clear();
  return printable(PyObject_Repr(func), func);
}

// The i-th value of the body, in the order the values appear.
PyObject* body_value(int i, PyObject* const* captured) {
  switch (i) {
    case 0:
      return printable(formatted(captured[kUsername]), captured[kUsername]);
    case 1:
      return local_time();
    case 2:
      return function_name(captured[kFunc]);
    case 3: {  // the class itself, not its name
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(captured[kError]));
      return printable(formatted(type), type);
    }
    case 4:
      return printable(PyObject_Str(captured[kError]), captured[kError]);
    case 5:
      return printable(formatted(captured[kTrace]), captured[kTrace]);
    case 6:
      return printable(formatted(captured[kArgs]), captured[kArgs]);
    default:
      return printable(formatted(captured[kKwargs]), captured[kKwargs]);
  }
}

// The composed body. A value is converted only once those before it are, so a
// failing conversion leaves the later values unread.
Ref compose_body(PyObject* const* captured) {
  constexpr int kValues = kBodyPieces / 2;
  Ref pieces = Ref::steal(PyTuple_New(kBodyPieces));
  if (!pieces) return {};
  for (int i = 0; i < kValues; i++) {
    PyTuple_SET_ITEM(pieces.get(), 2 * i, Py_NewRef(texts.literals[i]));
    PyObject* value = body_value(i, captured);
    if (!value) return {};  // the tuple's unfilled slots are null, which it frees safely
    PyTuple_SET_ITEM(pieces.get(), 2 * i + 1, value);
  }
  PyTuple_SET_ITEM(pieces.get(), kBodyPieces - 1, Py_NewRef(texts.literals[kValues]));
  return Ref::steal(PyUnicode_Join(state.str.empty, pieces.get()));
}

int require(PyObject* setting, const char* variable) {
  if (setting) return 0;
  PyErr_Format(PyExc_RuntimeError, "the mail setting %s is not set", variable);
  return -1;
}

// A special method looked up on the type and bound, as `with` does.
Ref special_method(PyObject* obj, PyObject* name) {
  // Owned across the descriptor's __get__, which may change the type.
  Ref descr = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), name));
  if (!descr) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return {};
  }
  descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
  if (!get) return descr;
  return Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// ssl.create_default_context(): verifies the chain against the system's
// roots and the certificate against the host name.
Ref verifying_context() {
  Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
  if (!ssl) return {};
  return Ref::steal(PyObject_CallMethodNoArgs(ssl.get(), names.create_default_context));
}

// starttls with a verifying context (unless TLS came with the connection),
// login, sendmail.
int deliver(PyObject* server, PyObject* msg) {
  if (!mail_settings.implicit_tls) {
    Ref context = verifying_context();
    if (!context) return -1;
    Ref starttls = Ref::steal(PyObject_GetAttr(server, names.starttls));
    if (!starttls) return -1;
    PyObject* tls_args[] = {context.get()};
    Ref secured =
        Ref::steal(PyObject_Vectorcall(starttls.get(), tls_args, 0, texts.kwnames_context));
    if (!secured) return -1;
  }
  if (require(mail_settings.auth_code, "DRELLIN_AUTH_CODE") < 0) return -1;
  Ref login = Ref::steal(PyObject_CallMethodObjArgs(server, names.login, mail_settings.mail_account,
                                                    mail_settings.auth_code, nullptr));
  if (!login) return -1;
  Ref text = Ref::steal(PyObject_CallMethodNoArgs(msg, names.as_string));
  if (!text) return -1;
  Ref refused =
      Ref::steal(PyObject_CallMethodObjArgs(server, names.sendmail, mail_settings.mail_account,
                                            mail_settings.mail_account, text.get(), nullptr));
  return refused ? 0 : -1;
}

// smtplib.SMTP(host[, port]) as configured; smtplib.SMTP_SSL(host, 465,
// context=...) for the port of TLS from the first byte. The timeout is
// passed only when the setting gives one.
Ref connect(PyObject* smtplib) {
  const bool tls = mail_settings.implicit_tls;
  Ref factory = Ref::steal(PyObject_GetAttr(smtplib, tls ? names.SMTP_SSL : names.SMTP));
  if (!factory) return {};
  Ref context;
  if (tls && !(context = verifying_context())) return {};
  PyObject* args[4];
  Py_ssize_t nargs = 0;
  if (mail_settings.port) {
    args[nargs++] = mail_settings.host;
    args[nargs++] = mail_settings.port;
  } else {
    args[nargs++] = mail_settings.smtp_host;
  }
  PyObject* kwnames = nullptr;
  if (tls) {
    args[nargs] = context.get();
    kwnames = texts.kwnames_context;
    if (mail_settings.timeout) {
      args[nargs + 1] = mail_settings.timeout;
      kwnames = texts.kwnames_context_timeout;
    }
  } else if (mail_settings.timeout) {
    args[nargs] = mail_settings.timeout;
    kwnames = texts.kwnames_timeout;
  }
  return Ref::steal(PyObject_Vectorcall(factory.get(), args, nargs, kwnames));
}

int send_mail(PyObject* msg) {
  if (require(mail_settings.smtp_host, "DRELLIN_SMTP_HOST") < 0) return -1;
  Ref smtplib = lookup_global(state.str.smtplib);
  if (!smtplib) return -1;
  Ref manager = connect(smtplib.get());
  if (!manager) return -1;
  Ref exit = special_method(manager.get(), names.dunder_exit);
  if (!exit) return -1;
  Ref enter = special_method(manager.get(), names.dunder_enter);
  if (!enter) return -1;
  Ref server = Ref::steal(PyObject_CallNoArgs(enter.get()));
  if (!server) return -1;

  if (deliver(server.get(), msg) == 0) {
    Ref done =
        Ref::steal(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
    return done ? 0 : -1;
  }
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
  Ref suppress = Ref::steal(
      PyObject_CallFunctionObjArgs(exit.get(), reinterpret_cast<PyObject*>(Py_TYPE(error.get())),
                                   error.get(), traceback ? traceback.get() : Py_None, nullptr));
  if (!suppress) return -1;
  const int suppressed = PyObject_IsTrue(suppress.get());
  if (suppressed < 0) return -1;
  if (suppressed) return 0;
  PyErr_SetRaisedException(error.release());
  return -1;
}

int notify(PyObject* record) {
  PyObject* const* captured = &PyTuple_GET_ITEM(record, 0);
  PyObject* kwargs = captured[kKwargs];

  Ref content;
  PyObject* given = nullptr;
  if (PyDict_GetItemRef(kwargs, names.content, &given) < 0) return -1;
  Ref given_ref = Ref::steal(given);
  const int from_caller = given ? PyObject_IsTrue(given) : 0;
  if (from_caller < 0) return -1;
  content = from_caller ? std::move(given_ref) : compose_body(captured);
  if (!content) return -1;

  Ref multipart = lookup_global(state.str.MIMEMultipart);
  if (!multipart) return -1;
  Ref msg = Ref::steal(PyObject_CallNoArgs(multipart.get()));
  if (!msg) return -1;
  if (require(mail_settings.mail_account, "DRELLIN_MAIL_ACCOUNT") < 0) return -1;
  if (PyObject_SetItem(msg.get(), names.From, mail_settings.mail_account) < 0 ||
      PyObject_SetItem(msg.get(), names.To, mail_settings.mail_account) < 0 ||
      PyObject_SetItem(msg.get(), names.Subject, texts.subject) < 0) {
    return -1;
  }
  Ref text_class = lookup_global(state.str.MIMEText);
  if (!text_class) return -1;
  Ref part = Ref::steal(
      PyObject_CallFunctionObjArgs(text_class.get(), content.get(), names.plain, nullptr));
  if (!part) return -1;
  Ref attached = Ref::steal(PyObject_CallMethodOneArg(msg.get(), names.attach, part.get()));
  if (!attached) return -1;

  return send_mail(msg.get());
}

// Runs on the notification thread. Whatever derives from Exception is
// dropped: reporting one failure must never raise another in the host.
PyObject* ss_body(NativeFunction* fn, PyObject* const*) {
  // A failure that lost its exception (memory pressure) is dropped too.
  if (notify(fn->closure) < 0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

FunctionSpec ss_spec = {.name = "ss", .qualname = "Drellin.s.<locals>.ss", .body = ss_body};

PyObject* s_body(NativeFunction*, PyObject* const* argv) {
  Ref record = Ref::steal(tuple_from_array(argv, kCaptured));
  if (!record) return nullptr;
  Ref ss = make_function(ss_spec, record.get());
  if (!ss) return nullptr;
  Ref threading = lookup_global(state.str.threading);
  if (!threading) return nullptr;
  Ref thread_class = Ref::steal(PyObject_GetAttr(threading.get(), state.str.Thread));
  if (!thread_class) return nullptr;
  PyObject* args[] = {ss.get()};
  Ref thread = Ref::steal(PyObject_Vectorcall(thread_class.get(), args, 0, texts.kwnames_target));
  if (!thread) return nullptr;
  Ref started = Ref::steal(PyObject_CallMethodNoArgs(thread.get(), state.str.start));
  if (!started) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

FunctionSpec s_spec = {
    .name = "s",
    .qualname = "Drellin.s",
    .params = {"func", "error", "trace", "username"},
    .nparams = 4,
    .ndefaults = 1,
    .varargs = "args",
    .varkw = "kwargs",
    .body = s_body,
};

int init_notify() {
  if (load_mail_settings() < 0) return -1;
  return init_texts();
}

}  // namespace drellin
