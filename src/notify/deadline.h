// The deadline of the mail exchange: the watchdog.
//
// A timeout on the socket bounds each single wait, not the exchange: a server
// that drips one byte at a time, or a connection that the server's kernel
// accepted (by SYN cookie) but the server never saw, holds such a send for
// ever. A watchdog thread of its own shuts the connection down when the
// report's deadline passes, which ends whatever wait smtplib is in.
//
// Process-wide by nature, and static: the watchdog is one native thread. It
// holds no Python object, so it belongs to no interpreter.
#pragma once

#include <time.h>

#include "core/ref.h"
#include "notify/monitor.h"

namespace drellin {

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

}  // namespace drellin
