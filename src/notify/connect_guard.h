// The deadline while the host's smtplib makes the connection.
//
// Until the factory (smtplib.SMTP or SMTP_SSL, a host's subclass or a
// function) returns, the report does not know the connection's socket: it
// connects and reads the server's greeting inside the factory. Each single
// wait there is bounded by the timeout the factory is given, but a greeting
// that drips one byte at a time is not. So while a factory runs, the
// interpreter's monitoring (sys.monitoring, a tool of the module's own) is
// asked for one event: the start of socket.SocketIO.readinto, which every
// read of smtplib's replies goes through. The module's callback raises
// TimeoutError there once the report's deadline has passed, on the report's
// thread only: another thread that reads meanwhile pays one call and a
// test. The event is asked for only while some report of the interpreter
// is connecting. Once the factory returns, the connection object's own
// socket is watched (notify/deadline.h).
#pragma once

#include "core/function.h"

namespace drellin {

struct State;

class ConnectGuard {
 public:
  // Never fails: where the event cannot be had (every free tool id taken by
  // the host), each wait stays bounded by its timeout.
  ConnectGuard(State& st, double deadline);
  ~ConnectGuard();
  ConnectGuard(const ConnectGuard&) = delete;
  ConnectGuard& operator=(const ConnectGuard&) = delete;

 private:
  State& st_;
  double outer_;  // the deadline of a connect this one runs inside, or 0
  bool enabled_;
};

// Releases what the guard keeps in the module's state.
void release_connect_guard(State& st);

}  // namespace drellin
