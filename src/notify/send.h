// The SMTP exchange of one report.
#pragma once

#include "core/function.h"

namespace drellin {

// Sends the message `msg` from the configured account to itself: connection,
// STARTTLS (or TLS from the first byte), login, the message. The whole send
// ends by the deadline whatever the server does. With a connection limit set,
// it waits its turn and retries a transient refusal until the deadline; a
// message the server accepted is never sent again. 0 when sent; -1 with the
// reason raised (or, under memory pressure, possibly none). `attempts` gets
// the number of connections tried.
int send_report(PyObject* msg, int& attempts);

// What a refused login's error says in place of the server's reply, which
// can echo the code (python/drellintools/mailcheck.py says the same).
inline constexpr const char* kWithheldLoginReply = "(the server's reply to the login is not shown)";

}  // namespace drellin
