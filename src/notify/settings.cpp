#include "notify/settings.h"

#include <cstdlib>
#include <cstring>

#include "notify/notify.h"

namespace drellin {

MailSettings mail_settings = {};

namespace {

int read_setting(const char* variable, PyObject*& slot) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return 0;
  Py_XSETREF(slot, PyUnicode_DecodeFSDefault(text));
  return slot ? 0 : -1;
}

// "host:port" with one colon and a decimal port: smtplib would split it
// itself, but would then verify the server certificate against "host:port".
// Splitting here keeps the host name alone for the TLS check.
int split_port() {
  const char* text = PyUnicode_AsUTF8(mail_settings.smtp_host);
  if (!text) return -1;
  const char* colon = std::strchr(text, ':');
  if (!colon || std::strrchr(text, ':') != colon || colon[1] == '\0') return 0;
  for (const char* p = colon + 1; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
  }
  mail_settings.host = PyUnicode_FromStringAndSize(text, colon - text);
  if (!mail_settings.host) return -1;
  mail_settings.port = PyLong_FromString(colon + 1, nullptr, 10);
  return mail_settings.port ? 0 : -1;
}

}  // namespace

int load_mail_settings() {
  if (mail_settings.loaded) return 0;
  if (read_setting("DRELLIN_SMTP_HOST", mail_settings.smtp_host) < 0 ||
      read_setting("DRELLIN_MAIL_ACCOUNT", mail_settings.mail_account) < 0 ||
      read_setting("DRELLIN_AUTH_CODE", mail_settings.auth_code) < 0) {
    return -1;
  }
  if (mail_settings.smtp_host && split_port() < 0) return -1;
  mail_settings.loaded = true;
  return 0;
}

}  // namespace drellin
