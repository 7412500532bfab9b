// A dropped report, made visible to a host that asks for it.
#pragma once

#include "notify/send.h"

namespace drellin {

struct CoreState;

// The reason a record gives for `error` (null: a failure that lost its
// exception) after `attempts` connections; null with an error set.
Ref report_reason(CoreState& st, PyObject* error, int attempts);

// Gives one WARNING record, "failure report for <function> dropped:
// <reason>" (or "failure report for <function>: outcome unknown: <reason>"
// when the server may have the message; "failure digest of <N> reports for
// <function> ..." for a digest of N > 1), on the logger of the module's own
// name, which propagates to the host's handlers and has a NullHandler of its
// own: nothing is printed where the host configured no handler. The reason is the error's type and
// text (with the server's reply code), or the deadline; the authorisation code and the body are
// never in it. The function's name is `name_of(func)`, asked only when a handler listens (it can
// run host code); `error` may be null. The record's `occurrences` is the number of reports it
// stands for. Never raises.
void log_dropped(CoreState& st, PyObject* func, PyObject* (*name_of)(CoreState&, PyObject*),
                 PyObject* error, const SendOutcome& outcome, long occurrences = 1);

}  // namespace drellin
