// Failure notification: `Drellin.s`, and what the module parsed of the mail
// settings.
#pragma once

#include "core/function.h"

namespace drellin {

struct CoreState;

extern FunctionSpec s_spec;

// `_mail_settings()`: the mail settings as the module read them (never the
// authorisation code), for the operator's check.
extern FunctionSpec mail_settings_spec;

// `_send_test_mail(body, progress=None)`: the operator's test mail, through
// the reports' own send; None when sent, else (reason, error, whether the
// server may have kept it all the same).
extern FunctionSpec send_test_mail_spec;

// `_flush(timeout=None)`: the pending digests mailed now, and a wait of at
// most `timeout` seconds for the reports in flight; how many are left.
extern FunctionSpec flush_spec;

// This subsystem's part of the module's state: the settings and the constant
// texts and names of the mail.
int init_notify(CoreState& st);
void release_notify(CoreState& st);

}  // namespace drellin
