// The mail settings, read from the environment when the module is imported. The
// authorisation code is a secret: it is only ever handed to the SMTP login.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

inline constexpr double kDefaultDeadline =
    300.0;  // RFC 5321 4.5.3.2: five minutes for the greeting
// The longest deadline the setting may give: a day. Longer would hold a
// report's thread (and, from the main thread, the exit) for no purpose.
inline constexpr double kLongestDeadline = 86400.0;

// Reports connected at once when DRELLIN_SMTP_MAX_CONNECTIONS is unset: below
// the five connections per client that mail providers commonly allow, and
// far below exim's 20 (with its listen backlog of 20) and Postfix's 50, so a
// burst waits its turn instead of being refused or left on connections the
// server never saw.
inline constexpr long kDefaultMaxConnections = 4;

// How long the interpreter's exit waits for reports that daemon threads are
// sending, when DRELLIN_SMTP_EXIT_BUDGET is unset.
inline constexpr double kDefaultExitBudget = 5.0;

struct MailSettings {
  PyObject* smtp_host;  // the setting as given, or null when unset or unusable
  PyObject* host;       // the server's name, also the name its certificate must carry
  PyObject* port;       // an int, or 0 for smtplib's default port
  bool implicit_tls;    // TLS from the first byte (smtps://, or port 465), no STARTTLS
  bool plain;           // smtp+plain:// to a loopback host: no TLS, a login only with a code
  bool plain_refused;   // smtp+plain:// to a host that is not loopback: every report refused
  PyObject* mail_account;
  PyObject* auth_code;
  double deadline;              // seconds one report's whole send may take
  long max_connections;         // reports of the process connected at once; 0: no limit
  bool retries;                 // a transient refusal is tried again (the limit was set)
  double digest;                // seconds a failure's repeats are collected into one mail; 0: none
  double exit_budget;           // seconds the exit waits for the reports in flight
  bool subject_names_function;  // a report's subject names its function and error type
  PyObject* problems;           // list of str: settings that were given but are not usable, and why
};

// Reads DRELLIN_SMTP_HOST, DRELLIN_MAIL_ACCOUNT, DRELLIN_AUTH_CODE,
// DRELLIN_SMTP_TIMEOUT, DRELLIN_SMTP_MAX_CONNECTIONS, DRELLIN_SMTP_DIGEST,
// DRELLIN_SMTP_EXIT_BUDGET and DRELLIN_SMTP_SUBJECT. An unusable setting
// counts as missing (or as its default) and never fails the import.
int load_mail_settings(MailSettings& settings);
void release_mail_settings(MailSettings& settings);

// 0 when `setting` is there; else -1 with RuntimeError naming `variable`.
int require_setting(PyObject* setting, const char* variable);

// What was parsed, for the operator's check: a new dict without the code.
PyObject* mail_settings_dict(const MailSettings& settings);

}  // namespace drellin
