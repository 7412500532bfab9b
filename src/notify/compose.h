// What a report and a digest share: their thread's start and the pieces of their mail.
#pragma once

#include "core/ref.h"
#include "notify/send.h"

namespace drellin {

struct CoreState;
struct InFlight;

// threading.Thread(target=target).start(), through the module's `threading`
// as `s` finds it: a report's thread and a digest's (`flight`, when given,
// learns whether the thread is a daemon). -1 with the error raised.
int start_thread(CoreState& st, PyObject* target, InFlight* flight);

// A report's values, in the order `s` takes them.
enum Captured { kFunc, kError, kTrace, kUsername, kArgs, kKwargs, kCaptured };

// format(value, "") as an f-string replacement field does.
PyObject* formatted(CoreState& st, PyObject* value);

// `text`, or, when its conversion raised an Exception, the placeholder the
// interpreter's traceback printer uses: "<unprintable ValueError object>".
PyObject* printable(Ref text, PyObject* value);

// func.__name__, formatted; repr(func) for a callable without a usable name.
PyObject* function_name(CoreState& st, PyObject* func);

// Where the mail's failure is, for its X-Drellin-Function and
// X-Drellin-Error headers (function_identity, error_identity); null: none.
struct MailFailure {
  PyObject* function = nullptr;
  PyObject* error = nullptr;
};

// The mail of `content` under `subject`, from the account to itself, and its
// send; a mail standing for several reports says how many in
// X-Drellin-Occurrences (`occurrences` 0: no such header), and names each of
// its `nfailures` failures in a pair of headers. -1 with the reason raised.
int send_mail(CoreState& st, PyObject* content, PyObject* subject, long occurrences,
              const MailFailure* failures, int nfailures, SendOutcome& outcome, PyObject* progress);

}  // namespace drellin
