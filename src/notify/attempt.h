// One attempt to send a report, over a connection of its own: the host's
// smtplib.SMTP (or SMTP_SSL) called as Python code calls it and used as a
// context manager as `with` does, STARTTLS with a verifying context, the
// login, sendmail; the whole attempt bounded by the report's deadline.
#pragma once

#include "notify/send.h"

namespace drellin {

struct CoreState;
struct InFlight;

// Sends `text` once. What the attempt came to (the error raised unless it
// is kSent); with `retries` off a refusal is never told transient (kBusy,
// kDeferred): it is kFailed. `progress`: as send_report's; `flight`, when
// given, is told when the message is being handed over and once it was.
Outcome attempt_send(CoreState& st, PyObject* smtplib, MessageText& text, double deadline,
                     bool retries, PyObject* progress, InFlight* flight);

}  // namespace drellin
