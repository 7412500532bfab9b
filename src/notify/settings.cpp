#include "notify/settings.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace drellin {

namespace {

constexpr long kImplicitTlsPort = 465;
constexpr long kMaxConnectionsLimit = 100000;

// Notes why a setting that was given is not used; the value is shown only
// where it is no secret.
int problem(MailSettings& settings, const char* format, PyObject* value = nullptr) {
  Ref text = Ref::steal(value ? PyUnicode_FromFormat(format, value) : PyUnicode_FromString(format));
  return text ? PyList_Append(settings.problems, text.get()) : -1;
}

// The variable's text as a str. A variable that is unset, empty or not UTF-8
// leaves the slot null: a setting that cannot be read counts as missing, so
// that a bad environment never breaks the import (mail is dropped instead).
int read_setting(MailSettings& settings, const char* variable, PyObject*& slot,
                 bool required = true) {
  const char* text = std::getenv(variable);
  if (!text || !*text) {
    if (!required) return 0;
    Ref note = Ref::steal(PyUnicode_FromFormat("%s is not set", variable));
    return note ? PyList_Append(settings.problems, note.get()) : -1;
  }
  PyObject* value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return -1;
    PyErr_Clear();
    Ref note = Ref::steal(PyUnicode_FromFormat("%s is not valid UTF-8", variable));
    return note ? PyList_Append(settings.problems, note.get()) : -1;
  }
  Py_XSETREF(slot, value);
  return 0;
}

// 1 to 65535 in decimal digits, else 0.
long parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// text[from, from + count): string_view::substr would bring in the C++
// library's out-of-range error, which a module without exceptions never needs.
std::string_view slice(std::string_view text, size_t from, size_t count = std::string_view::npos) {
  if (from > text.size()) from = text.size();
  if (count > text.size() - from) count = text.size() - from;
  return std::string_view(text.data() + from, count);
}

bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  return text.size() >= scheme.size() &&
         strncasecmp(text.data(), scheme.data(), scheme.size()) == 0;
}

// Whether `host` is this machine's loopback by its text alone (no lookup):
// localhost, an IPv4 address in 127.0.0.0/8, or ::1.
bool is_loopback(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  int parts = 0;
  long first = -1;
  for (size_t at = 0; at <= host.size(); parts++) {
    size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view digits = slice(host, at, dot - at);
    if (digits.empty() || digits.size() > 3) return false;
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (first < 0) first = value;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

// DRELLIN_SMTP_HOST: "host", "host:port", "smtp://host[:port]" (STARTTLS) or
// "smtps://host[:port]" (TLS from the first byte; port 465 by default). A bare
// port 465 means TLS from the first byte too. Splitting the port here keeps
// the host name alone for the certificate check. Bare text with several
// colons (an IPv6 address) is the host; an IPv6 address with a port, and any
// in the URL forms, is written in brackets.
int split_host(MailSettings& settings) {
  const char* utf8 = PyUnicode_AsUTF8(settings.smtp_host);
  if (!utf8) return -1;
  std::string_view text = utf8;
  int tls = -1;  // -1: from the port, 0: STARTTLS, 1: TLS from the first byte
  bool plain = false;
  if (starts_with_scheme(text, "smtp+plain://")) {
    tls = 0;
    plain = true;
    text.remove_prefix(13);
  } else if (starts_with_scheme(text, "smtps://")) {
    tls = 1;
    text.remove_prefix(8);
  } else if (starts_with_scheme(text, "smtp://")) {
    tls = 0;
    text.remove_prefix(7);
  }
  std::string_view host = text, digits;
  bool usable = !text.empty(), has_port = false;
  if (!text.empty() && text.front() == '[') {  // [IPv6 address] or [IPv6 address]:port
    const size_t close = text.find(']');
    usable = close != std::string_view::npos && close > 1;
    if (usable) {
      host = slice(text, 1, close - 1);
      std::string_view rest = slice(text, close + 1);
      usable = rest.empty() || rest.front() == ':';
      if ((has_port = !rest.empty())) digits = slice(rest, 1);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.rfind(':') == colon) {
      host = slice(text, 0, colon);
      digits = slice(text, colon + 1);
      has_port = true;
      usable = !host.empty();
    } else {
      usable = tls < 0;  // an IPv6 address without a port
    }
  }
  if (tls >= 0 && host.find_first_of("/?#@") != std::string_view::npos) usable = false;
  long port = 0;
  if (usable && has_port) usable = (port = parse_port(digits)) != 0;
  if (!usable) {
    Ref given = Ref::borrow(settings.smtp_host);
    Py_CLEAR(settings.smtp_host);
    return problem(
        settings,
        "DRELLIN_SMTP_HOST %R is not host, host:port, smtp://host:port, smtps://host:port or "
        "smtp+plain://host:port",
        given.get());
  }
  if (plain && !is_loopback(host)) {
    settings.plain_refused = true;
    return problem(settings,
                   "DRELLIN_SMTP_HOST %R: plain SMTP (smtp+plain://) is for a loopback host only "
                   "(127.0.0.0/8, ::1, localhost); every report is refused",
                   settings.smtp_host);
  }
  settings.plain = plain;
  if (tls < 0) tls = port == kImplicitTlsPort;
  if (tls && !port) port = kImplicitTlsPort;
  settings.implicit_tls = tls;
  settings.host = PyUnicode_FromStringAndSize(host.data(), static_cast<Py_ssize_t>(host.size()));
  if (!settings.host) return -1;
  settings.port = PyLong_FromLong(port);
  return settings.port ? 0 : -1;
}

// The variable's text, or null when unset or empty; `shown` gets it as a str
// for a note (a text that is not ASCII cannot be a number anyway).
const char* read_number(const char* variable, Ref& shown) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return nullptr;
  shown =
      Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
  return text;
}

// Seconds as float() reads text (surrounding white space, underscores
// between digits, any Unicode decimal digits), positive and at most
// kLongestDeadline: 1 with `seconds` set; 0 when unset or unusable (a problem
// noted, ending in `otherwise`); -1 with an error set.
int read_seconds(MailSettings& settings, const char* variable, const char* otherwise,
                 double& seconds) {
  Ref shown;
  const char* text = read_number(variable, shown);
  if (!text) return 0;
  if (!shown) return -1;
  Ref number = Ref::steal(PyFloat_FromString(shown.get()));
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyErr_Clear();
  }
  const double value = number ? PyFloat_AS_DOUBLE(number.get()) : 0;
  if (number && value > 0 && value <= kLongestDeadline) {  // NaN compares false
    seconds = value;
    return 1;
  }
  Ref note = Ref::steal(PyUnicode_FromFormat(number && value > kLongestDeadline
                                                 ? "%s %R is more than a day (86400 s): %s"
                                                 : "%s %R is not a positive number of seconds: %s",
                                             variable, shown.get(), otherwise));
  return note ? PyList_Append(settings.problems, note.get()) : -1;
}

// DRELLIN_SMTP_TIMEOUT: anything unusable leaves the default deadline.
int read_deadline(MailSettings& settings) {
  settings.deadline = kDefaultDeadline;
  return read_seconds(settings, "DRELLIN_SMTP_TIMEOUT", "the default 300 s applies",
                      settings.deadline) < 0
             ? -1
             : 0;
}

// DRELLIN_SMTP_DIGEST: the window of the digests; unset or unusable, none.
int read_digest(MailSettings& settings) {
  settings.digest = 0;
  return read_seconds(settings, "DRELLIN_SMTP_DIGEST", "every report is mailed on its own",
                      settings.digest) < 0
             ? -1
             : 0;
}

// DRELLIN_SMTP_EXIT_BUDGET: anything unusable leaves the default.
int read_exit_budget(MailSettings& settings) {
  static_assert(kDefaultExitBudget == 5.0, "the problem's text below names the default");
  settings.exit_budget = kDefaultExitBudget;
  return read_seconds(settings, "DRELLIN_SMTP_EXIT_BUDGET", "the default 5 s applies",
                      settings.exit_budget) < 0
             ? -1
             : 0;
}

// DRELLIN_SMTP_SUBJECT: "function" names the function and the error type in
// each report's subject, after the usual text; unset, the usual text alone.
int read_subject(MailSettings& settings) {
  settings.subject_names_function = false;
  Ref shown;
  const char* text = read_number("DRELLIN_SMTP_SUBJECT", shown);
  if (!text) return 0;
  if (!shown) return -1;
  if (strcasecmp(text, "function") == 0) {
    settings.subject_names_function = true;
    return 0;
  }
  return problem(settings,
                 "DRELLIN_SMTP_SUBJECT %R is not 'function': each report's subject is the usual "
                 "one",
                 shown.get());
}

// DRELLIN_SMTP_MAX_CONNECTIONS: a positive whole number, the limit with
// retries; "unlimited", every report at once and no retry; unset or anything
// else, the default limit and no retry.
int read_max_connections(MailSettings& settings) {
  static_assert(kDefaultMaxConnections == 4, "the problem's text below names the default");
  settings.max_connections = kDefaultMaxConnections;
  settings.retries = false;
  Ref shown;
  const char* text = read_number("DRELLIN_SMTP_MAX_CONNECTIONS", shown);
  if (!text) return 0;
  if (!shown) return -1;
  if (strcasecmp(text, "unlimited") == 0) {
    settings.max_connections = 0;
    return 0;
  }
  long count = 0;
  bool usable = true;
  for (const char* p = text; usable && *p; p++) {
    usable = *p >= '0' && *p <= '9' && (count = count * 10 + (*p - '0')) <= kMaxConnectionsLimit;
  }
  if (usable && count > 0) {
    settings.max_connections = count;
    settings.retries = true;
    return 0;
  }
  return problem(settings,
                 "DRELLIN_SMTP_MAX_CONNECTIONS %R is neither a whole number from 1 to 100000 nor "
                 "'unlimited': the default of 4 at once, without retries, applies",
                 shown.get());
}

// dict[key] = value, for a value just made (null when making it failed).
int set_item(PyObject* dict, const char* key, Ref value) {
  return value ? PyDict_SetItemString(dict, key, value.get()) : -1;
}

}  // namespace

int load_mail_settings(MailSettings& settings) {
  if (!settings.problems && !(settings.problems = PyList_New(0))) return -1;
  if (read_setting(settings, "DRELLIN_SMTP_HOST", settings.smtp_host) < 0 ||
      (settings.smtp_host && split_host(settings) < 0) ||
      read_setting(settings, "DRELLIN_MAIL_ACCOUNT", settings.mail_account) < 0 ||
      // Plain SMTP to loopback needs no code: it logs in only with one.
      read_setting(settings, "DRELLIN_AUTH_CODE", settings.auth_code, !settings.plain) < 0 ||
      read_deadline(settings) < 0 || read_max_connections(settings) < 0 ||
      read_digest(settings) < 0 || read_exit_budget(settings) < 0 || read_subject(settings) < 0) {
    return -1;
  }
  return 0;
}

void release_mail_settings(MailSettings& settings) {
  Py_CLEAR(settings.smtp_host);
  Py_CLEAR(settings.host);
  Py_CLEAR(settings.port);
  Py_CLEAR(settings.mail_account);
  Py_CLEAR(settings.auth_code);
  Py_CLEAR(settings.problems);
}

int require_setting(PyObject* setting, const char* variable) {
  if (setting) return 0;
  PyErr_Format(PyExc_RuntimeError, "the mail setting %s is not set", variable);
  return -1;
}

PyObject* mail_settings_dict(const MailSettings& settings) {
  const MailSettings& m = settings;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool host = m.smtp_host != nullptr;
  if (set_item(d, "host", Ref::borrow(host ? m.host : Py_None)) < 0 ||
      set_item(d, "port", Ref::borrow(host ? m.port : Py_None)) < 0 ||
      set_item(d, "tls",
               Ref::steal(host ? PyUnicode_FromString(m.plain          ? "none"
                                                      : m.implicit_tls ? "implicit"
                                                                       : "starttls")
                               : Py_NewRef(Py_None))) < 0 ||
      set_item(d, "account", Ref::borrow(m.mail_account ? m.mail_account : Py_None)) < 0 ||
      set_item(d, "auth_code_set", Ref::steal(PyBool_FromLong(m.auth_code != nullptr))) < 0 ||
      set_item(d, "deadline", Ref::steal(PyFloat_FromDouble(m.deadline))) < 0 ||
      set_item(d, "max_connections",
               Ref::steal(m.max_connections ? PyLong_FromLong(m.max_connections)
                                            : Py_NewRef(Py_None))) < 0 ||
      set_item(d, "retries", Ref::steal(PyBool_FromLong(m.retries))) < 0 ||
      set_item(d, "digest",
               Ref::steal(m.digest > 0 ? PyFloat_FromDouble(m.digest) : Py_NewRef(Py_None))) < 0 ||
      set_item(d, "exit_budget", Ref::steal(PyFloat_FromDouble(m.exit_budget))) < 0 ||
      set_item(d, "subject_names_function", Ref::steal(PyBool_FromLong(m.subject_names_function))) <
          0 ||
      set_item(d, "problems", Ref::steal(PyList_GetSlice(m.problems, 0, PY_SSIZE_T_MAX))) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace drellin
