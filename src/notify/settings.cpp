#include "notify/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "notify/notify.h"

namespace drellin {

MailSettings mail_settings = {};

namespace {

constexpr long kImplicitTlsPort = 465;

// The variable's text as a str. A variable that is unset, empty or not UTF-8
// leaves the slot null: a setting that cannot be read counts as missing, so
// that a bad environment never breaks the import (mail is dropped instead).
int read_setting(const char* variable, PyObject*& slot) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return 0;
  PyObject* value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Py_XSETREF(slot, value);
  return 0;
}

void forget(PyObject*& slot) {
  Py_CLEAR(slot);
}

// "host:port" with one colon: smtplib would split it itself, but would then
// verify the server certificate against "host:port"; splitting here keeps
// the host name alone for the TLS check. An empty host or a port that is not
// a number makes the setting unusable. Text with several colons (an IPv6
// address) goes to smtplib as it is.
int split_port() {
  const char* text = PyUnicode_AsUTF8(mail_settings.smtp_host);
  if (!text) return -1;
  const char* colon = std::strchr(text, ':');
  if (!colon) return 0;
  if (std::strrchr(text, ':') != colon) return 0;
  const char* digits = colon + 1;
  bool usable = colon != text && *digits && std::strlen(digits) <= 5;
  for (const char* p = digits; usable && *p; p++) usable = *p >= '0' && *p <= '9';
  const long port = usable ? std::strtol(digits, nullptr, 10) : 0;
  if (!usable || port < 1 || port > 65535) {
    forget(mail_settings.smtp_host);
    return 0;
  }
  mail_settings.host = PyUnicode_FromStringAndSize(text, colon - text);
  if (!mail_settings.host) return -1;
  mail_settings.port = PyLong_FromLong(port);
  if (!mail_settings.port) return -1;
  mail_settings.implicit_tls = port == kImplicitTlsPort;
  return 0;
}

// A positive number of seconds; anything else leaves the connection without
// a timeout, as when the variable is unset.
int read_timeout() {
  const char* text = std::getenv("DRELLIN_SMTP_TIMEOUT");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (errno || *end || !std::isfinite(seconds) || seconds <= 0) return 0;
  mail_settings.timeout = PyFloat_FromDouble(seconds);
  return mail_settings.timeout ? 0 : -1;
}

}  // namespace

int load_mail_settings() {
  if (mail_settings.loaded) return 0;
  if (read_setting("DRELLIN_SMTP_HOST", mail_settings.smtp_host) < 0 ||
      read_setting("DRELLIN_MAIL_ACCOUNT", mail_settings.mail_account) < 0 ||
      read_setting("DRELLIN_AUTH_CODE", mail_settings.auth_code) < 0 || read_timeout() < 0) {
    return -1;
  }
  if (mail_settings.smtp_host && split_port() < 0) return -1;
  mail_settings.loaded = true;
  return 0;
}

}  // namespace drellin
