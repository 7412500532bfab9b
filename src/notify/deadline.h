// Deadlines for the mail exchange, and the process-wide limit on connections.
//
// A timeout on the socket bounds each single wait, not the exchange: a server
// that drips one byte at a time, or a connection that the server's kernel
// accepted (by SYN cookie) but the server never saw, holds such a send for
// ever. A watchdog thread of its own shuts the connection down when the
// report's deadline passes, which ends whatever wait smtplib is in.
//
// Both are process-wide by nature, and static: the watchdog is one native
// thread, and the limit counts the connections the process makes to the
// server, whichever interpreter's reports make them. Neither holds a Python
// object, so neither belongs to an interpreter.
#pragma once

#include <time.h>

#include "core/ref.h"

namespace drellin {

// Seconds on the monotonic clock.
double monotonic_now();

struct Watched;

// The connection of one attempt to send a report. The socket handed to
// watch() is shut down once `deadline` passes; release() (or the
// destructor) stops watching it. Neither needs the GIL. What the watchdog
// reads lives on the heap, not in this object: a thread ended at exit never
// runs the destructor, and its stack must not stay on the watchdog's list.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(double deadline) : deadline_(deadline) {}
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch() { release(); }

  // Watches the socket object `sock` (its file descriptor), in place of any
  // watched before; -1 with an error set when that cannot be done.
  int watch(PyObject* sock);
  void release();
  // Whether the deadline ended the connection.
  bool fired() const;

  double deadline() const { return deadline_; }

 private:
  double deadline_;
  Watched* watched_ = nullptr;
  bool fired_ = false;  // kept once released
};

// At most `limit` reports connected at once in the process, behind one
// back-off for the process. acquire() waits (with the GIL released) until a
// connection is free and no back-off holds, or `latest` passes: 1 acquired,
// 0 not before `latest`. release() says how the connection ended: a
// transient refusal starts or lengthens the back-off (half to all of
// kFirstPause, doubling with each refusal not yet made up for, up to
// kLongestPause); each message accepted makes up for one refusal.
inline constexpr double kFirstPause = 0.5;
inline constexpr double kLongestPause = 30.0;
enum class ConnectionEnd { kAccepted, kRefused, kOther };
int acquire_connection(long limit, double latest);
void release_connection(ConnectionEnd end);

}  // namespace drellin
