// Failure notification: `Drellin.s` and the mail settings.
#pragma once

#include "core/function.h"

namespace drellin {

extern FunctionSpec s_spec;

// Reads the mail settings from the environment, once per process:
// DRELLIN_SMTP_HOST, DRELLIN_MAIL_ACCOUNT, DRELLIN_AUTH_CODE and
// DRELLIN_SMTP_TIMEOUT. An unusable one counts as missing.
int load_mail_settings();

// The settings and the constant texts of the mail, made once per process.
int init_notify();

}  // namespace drellin
