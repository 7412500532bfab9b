// The deadline while a factory that is not a class (a function, a
// functools.partial) makes the connection.
//
// A class is made as calling it makes it, with a watch on the new object's
// own _get_socket (notify/attempt.cpp): its socket is watched from the
// start. A factory function connects and reads the server's greeting before
// it returns the connection, and each single wait there is bounded by the
// timeout it is given, but a greeting that drips one byte at a time is not.
// So while such a factory runs, the interpreter's monitoring (sys.monitoring)
// is asked for one event: the start of socket.SocketIO.readinto, which every
// read of smtplib's replies goes through. The module's callback raises
// TimeoutError there once the report's deadline has passed, on the report's
// thread only (as threading.get_ident() names it: a greenlet of the host on
// the same OS thread is another): another thread that reads meanwhile pays
// one call and a lookup. The tool id is taken only while some report of the interpreter
// connects that way, and given back after (and in a forked child at once):
// a host that takes it later finds it free. Once the factory returns, the
// connection object's own socket is watched (notify/deadline.h).
#pragma once

#include "core/function.h"
#include "core/ref.h"

namespace drellin {

struct CoreState;

class ConnectGuard {
 public:
  // Never fails: where the event cannot be had (every free tool id taken by
  // the host), each wait stays bounded by its timeout.
  ConnectGuard(CoreState& st, double deadline);
  ~ConnectGuard();
  ConnectGuard(const ConnectGuard&) = delete;
  ConnectGuard& operator=(const ConnectGuard&) = delete;

 private:
  CoreState& st_;
  Ref thread_;    // the key of this thread's deadline; null when none could be set
  double outer_;  // the deadline of a connect this one runs inside, or 0
  bool enabled_;
};

// Makes the map of connecting threads' deadlines, at import.
int init_connect_guard(CoreState& st);

// Releases what the guard keeps in the module's state.
void release_connect_guard(CoreState& st);

}  // namespace drellin
