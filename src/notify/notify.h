// Failure notification: `Drellin.s` and the mail settings.
#pragma once

#include "core/function.h"

namespace drellin {

extern FunctionSpec s_spec;

// Reads the mail settings from the environment, once per process:
// DRELLIN_SMTP_HOST, DRELLIN_MAIL_ACCOUNT and DRELLIN_AUTH_CODE.
int load_mail_settings();

// The settings and the constant texts of the mail, made once per process.
int init_notify();

}  // namespace drellin
