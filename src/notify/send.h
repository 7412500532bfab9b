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

}  // namespace drellin
