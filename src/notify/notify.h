// Failure notification: `Drellin.s`, and what the module parsed of the mail
// settings.
#pragma once

#include "core/function.h"

namespace drellin {

extern FunctionSpec s_spec;

// `_mail_settings()`: the mail settings as the module read them (never the
// authorisation code), for the operator's check.
extern FunctionSpec mail_settings_spec;

// The settings and the constant texts and names of the mail, made once per
// process.
int init_notify();

}  // namespace drellin
