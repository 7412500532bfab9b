// This subsystem's part of the module's state: the settings as read at
// import, the names the notification reads and calls on the standard
// library's objects, the keyword-name tuples of its calls and the mail's
// constant texts.
#pragma once

#include "core/name_table.h"
#include "core/state.h"
#include "notify/digest.h"
#include "notify/in_flight.h"
#include "notify/settings.h"
#include "notify/slots.h"

namespace drellin {

// Keeps what the notification needs in one interpreter: a table of fixed strings, prepared call
// and mail constants, the settings, and the records its reports share while they run. The list
// below feeds NotifyNames, which NotifyState holds as `str`; code that has the CoreState reaches
// all of it through notify_of(). Two separate locks cover the connect guard and the TLS context,
// and `host_waiters` is atomic instead. In the list, X takes the C++ member name and then the
// exact text. A // comment inside it would swallow the entries after it, as the backslashes join
// the lines first.
#define NOTIFY_NAMES(X)                                                                     \
  X(From, "From")                                                                           \
  X(To, "To")                                                                               \
  X(Subject, "Subject")                                                                     \
  X(Date, "Date")                                                                           \
  X(Message_ID, "Message-ID")                                                               \
  X(SMTP, "SMTP")                                                                           \
  X(SMTP_SSL, "SMTP_SSL")                                                                   \
  X(SMTPResponseException, "SMTPResponseException")                                         \
  X(SMTPRecipientsRefused, "SMTPRecipientsRefused")                                         \
  X(SMTPServerDisconnected, "SMTPServerDisconnected")                                       \
  X(SMTPSenderRefused, "SMTPSenderRefused")                                                 \
  X(SMTPDataError, "SMTPDataError")                                                         \
  X(SMTPHeloError, "SMTPHeloError")                                                         \
  X(SMTPNotSupportedError, "SMTPNotSupportedError")                                         \
  X(SSLEOFError, "SSLEOFError")                                                             \
  X(SSLZeroReturnError, "SSLZeroReturnError")                                               \
  X(SSLError, "SSLError")                                                                   \
  X(WRONG_VERSION_NUMBER, "WRONG_VERSION_NUMBER")                                           \
  X(dunder_enter, "__enter__")                                                              \
  X(dunder_exit, "__exit__")                                                                \
  X(dunder_init, "__init__")                                                                \
  X(dunder_name, "__name__")                                                                \
  X(as_string, "as_string")                                                                 \
  X(attach, "attach")                                                                       \
  X(_get_socket, "_get_socket")                                                             \
  X(data, "data")                                                                           \
  X(content, "content")                                                                     \
  X(context, "context")                                                                     \
  X(create_default_context, "create_default_context")                                       \
  X(domain, "domain")                                                                       \
  X(formatdate, "formatdate")                                                               \
  X(getdefaulttimeout, "getdefaulttimeout")                                                 \
  X(localtime, "localtime")                                                                 \
  X(login, "login")                                                                         \
  X(args, "args")                                                                           \
  X(make_msgid, "make_msgid")                                                               \
  X(now, "now")                                                                             \
  X(plain, "plain")                                                                         \
  X(reason, "reason")                                                                       \
  X(recipients, "recipients")                                                               \
  X(sendmail, "sendmail")                                                                   \
  X(smtp_code, "smtp_code")                                                                 \
  X(smtp_error, "smtp_error")                                                               \
  X(starttls, "starttls")                                                                   \
  X(strftime, "strftime")                                                                   \
  X(target, "target")                                                                       \
  X(timeout, "timeout")                                                                     \
  X(WARNING, "WARNING")                                                                     \
  X(getLogger, "getLogger")                                                                 \
  X(handle, "handle")                                                                       \
  X(NullHandler, "NullHandler")                                                             \
  X(addHandler, "addHandler")                                                               \
  X(isEnabledFor, "isEnabledFor")                                                           \
  X(makeRecord, "makeRecord")                                                               \
  X(function, "function")                                                                   \
  X(unknown, "<unknown>")                                                                   \
  X(logging_module, "logging")                                                              \
  X(localhost, "localhost")                                                                 \
  X(log_message, "failure report for %s dropped: %s")                                       \
  X(log_message_unknown, "failure report for %s: outcome unknown: %s")                      \
  X(log_message_digest, "failure digest of %s reports for %s dropped: %s")                  \
  X(log_message_digest_unknown, "failure digest of %s reports for %s: outcome unknown: %s") \
  X(occurrences, "occurrences")                                                             \
  X(X_Drellin_Occurrences, "X-Drellin-Occurrences")                                         \
  X(fromtimestamp, "fromtimestamp")                                                         \
  X(current_thread, "current_thread")                                                       \
  X(daemon, "daemon")                                                                       \
  X(register_at_fork, "register_at_fork")                                                   \
  X(after_in_child, "after_in_child")                                                       \
  X(Condition, "Condition")                                                                 \
  X(acquire, "acquire")                                                                     \
  X(release_, "release")                                                                    \
  X(wait, "wait")                                                                           \
  X(notify_all, "notify_all")                                                               \
  X(time_module, "time")                                                                    \
  X(sleep, "sleep")                                                                         \
  X(get_ident, "get_ident")                                                                 \
  X(get_default_verify_paths, "get_default_verify_paths")                                   \
  X(cafile, "cafile")                                                                       \
  X(capath, "capath")                                                                       \
  X(stat, "stat")                                                                           \
  X(st_mtime_ns, "st_mtime_ns")                                                             \
  X(dunder_code, "__code__")                                                                \
  X(X_Drellin_Function, "X-Drellin-Function")                                               \
  X(X_Drellin_Error, "X-Drellin-Error")                                                     \
  X(astimezone, "astimezone")

// The list is passed by its bare name, so it is not expanded here: DRELLIN_NAME_TABLE decides what
// X makes of each pair. A new string needs only a new X line above, with a first argument that is
// a valid identifier and not yet in the list.
DRELLIN_NAME_TABLE(NotifyNames, NOTIFY_NAMES);

// Must stay at one address while in use: a PyMutex may not be copied or moved, and this holds two.
// The plain fields have no initializers, so whoever creates the object has to provide the zeros
// and nulls that mean "none yet".
struct NotifyState {
  // The log texts among these are %-formats, and their argument counts differ: the two for a
  // single report take 2 values, the two for a digest take 3, with the number of reports first. A
  // record made with the wrong count fails when it is formatted, not when it is created.
  NotifyNames str;
  PyObject* kwnames_target;           // ("target",)
  PyObject* kwnames_context;          // ("context",)
  PyObject* kwnames_timeout;          // ("timeout",)
  // Order matters: in a vectorcall the keyword values follow the positional arguments in the order
  // of this tuple, so the timeout goes first and the context second. Swapped values would reach
  // the callee under the wrong names.
  PyObject* kwnames_timeout_context;  // ("timeout", "context")
  PyObject* kwnames_localtime;        // ("localtime",)
  PyObject* kwnames_domain;           // ("domain",)
  // Nine pieces leave eight gaps, one for each value labelled in notify/texts.h from DRELLIN_USER
  // to DRELLIN_KWARGS, and the last piece closes the text. A line added to or taken from the body
  // changes this bound too.
  PyObject* body_literals[9];         // the body's literal pieces, around its values
  PyObject* subject;
  PyObject* time_format;
  PyObject* zoned_time_format;  // a digest's times carry their zone
  MailSettings settings;
  // new_lifetime() gives two references, and this is the module's. end_lifetime() drops the other
  // one, so the pointer stays valid for reports that still look at it after the interpreter ended;
  // they then get no slot.
  Lifetime* life;  // ended with the interpreter: frees the slots of its cut-off reports
  // The connect guard (notify/connect_guard.h): the sys.monitoring tool id
  // it holds while reports connect (0 none), the code it watches and the
  // event, and how many of the interpreter's reports connect through it now.
  // All four under guard_lock: reports connect on many threads at once.
  // guard_until maps each connecting thread (as the host counts threads) to
  // its deadline; a dict, safe for each single operation.
  PyMutex guard_lock;
  // sys.monitoring numbers its tools from 0 to 5, so 0 is a real id there. It can mean "none" here
  // only because the guard does not hold that one.
  int guard_tool;
  PyObject* guard_code;
  PyObject* guard_event;
  // Shared by the interpreter's threads: with two reports connecting it is 2, and when the first
  // is done it is 1 and the tool is still needed. Only at 0 may the tool go. Unlike the slots'
  // limit, this does not count other interpreters.
  int connecting;
  // The lock-free use covers one operation at a time; a look-up followed by a change is two.
  // Thread identifiers may be reused once a thread has ended, so an entry left behind would pass
  // for a later thread's deadline.
  PyObject* guard_until;
  // Set once the hook is registered, since os.register_at_fork has no way to remove one and a
  // second registration would run as well. The child needs it because it copies the guard's fields
  // but not the other threads that were connecting.
  bool guard_fork_hook;  // a forked child gives the tool back (main interpreter)
  // This table and the next are held by value, so they live exactly as long as the state, unlike
  // `life`, which is counted.
  DigestTable digest;
  InFlightTable in_flight;
  // Without any handler, logging prints warnings to stderr through its last resort; a NullHandler
  // stops that. The flag keeps later reports from adding another one each time.
  bool logger_quieted;  // the logger has its NullHandler (dropped.cpp)
  // A plain int, so each access has to go through atomic operations: two threads doing an ordinary
  // ++ from 0 could leave 1. release_slot() wakes only the native waits, so these waiters have to
  // be woken separately.
  int host_waiters;     // reports waiting the host's way now (notify/host_waits.h), atomically
  // The verifying TLS context the reports share, and what it was made from
  // (attempt.cpp); both under tls_lock.
  PyMutex tls_lock;
  // Read and replaced together with `tls_made_from` under one hold of the lock; otherwise a thread
  // could pair a new context with the old one's origin and go on using a context that no longer
  // fits.
  PyObject* tls_context;
  PyObject* tls_made_from;
};

// This part's slot among the state's parts, and the part itself.
inline constexpr int kNotifyPart = 1;
// Takes the state from the given core and not from a global, so each interpreter's reports see
// their own strings, locks and tables. The reference is borrowed and must not outlive the core's
// part.
inline NotifyState& notify_of(CoreState& core) {
  // The cast is unchecked: the entry at kNotifyPart must already be set and must be a NotifyState,
  // so this may not be called before the part is installed or after it is freed.
  return *static_cast<NotifyState*>(core.parts[kNotifyPart]);
}

}  // namespace drellin
