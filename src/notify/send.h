// A report's send: its attempts, each over a connection of its own
// (notify/attempt.h), within the connection limit and the retry policy.
#pragma once

#include "core/function.h"

namespace drellin {

struct CoreState;

// What one attempt came to, and so the send: sent; refused for now because
// the server is busy, or because it defers this message; refused for good
// (or failed); or ended where the server may have kept the message.
enum class Outcome { kSent, kBusy, kDeferred, kFailed, kUnknown };

struct InFlight;

// The message as sendmail takes it, msg.as_string(), made once, when the
// first connection is ready for it: a report whose server cannot be reached
// never pays for the text (the email package's generator is most of a
// report's own work).
struct MessageText {
  PyObject* msg;  // borrowed: the caller's message outlives the send
  Ref text;
  // The text; null with an error set.
  PyObject* get(CoreState& st);
};

struct SendOutcome {
  Outcome outcome = Outcome::kFailed;  // of the last attempt (kFailed: none was made)
  int attempts = 0;                    // connections tried
  InFlight* flight = nullptr;          // the report's entry, told how far its send came
  bool maybe_delivered() const { return outcome == Outcome::kUnknown; }
};

// Sends the message `msg` from the configured account to itself: connection,
// STARTTLS (or TLS from the first byte), login, the message. The whole send
// ends by the deadline whatever the server does. With a connection limit set,
// it waits its turn and retries a transient refusal until the deadline; a
// message the server accepted is never sent again, nor is one the deadline
// interrupted while the server was taking it. 0 when sent; -1 with the reason
// raised (or, under memory pressure, possibly none). `progress`, when given,
// is called with each step's name once it succeeds: "connect", "starttls"
// (not for TLS from the first byte), "login", "send".
int send_report(CoreState& st, PyObject* msg, SendOutcome& outcome, PyObject* progress = nullptr);

// No connection is started with less than this left of the deadline (or
// half the deadline, when that is shorter): a connection, TLS and the login
// would not finish.
inline constexpr double kLeastTimeToConnect = 1.0;

// The exception being raised, taken; a failure that lost its exception
// (memory pressure) gets the interpreter's own word for that.
Ref take_raised();

// `seconds` as the settings show it ("60", "1.5"); null with an error set.
Ref seconds_text(double seconds);

// What a refused login's error says in place of the server's reply, which
// can echo the code (python/drellintools/mailcheck.py says the same).
inline constexpr const char* kWithheldLoginReply = "(the server's reply to the login is not shown)";

}  // namespace drellin
