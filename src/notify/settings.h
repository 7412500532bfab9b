// The mail settings, fixed for the life of the process. The authorisation
// code is a secret: it is only ever handed to the SMTP login.
#pragma once

#include "core/ref.h"

namespace drellin {

struct MailSettings {
  PyObject* smtp_host;  // the setting as given, or null when unset or unusable
  PyObject* host;       // host and port when the setting is "host:port"
  PyObject* port;       // null when the setting names no port
  bool implicit_tls;    // port 465: TLS from the first byte, no STARTTLS
  PyObject* mail_account;
  PyObject* auth_code;
  PyObject* timeout;  // seconds (a float) for the connection, or null for none
  bool loaded;
};

extern MailSettings mail_settings;

}  // namespace drellin
