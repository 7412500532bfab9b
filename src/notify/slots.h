// The connection limit: at most `limit` reports of the process connected to
// the server at once, and, when retries are on, one pause for all of them
// after the server said it is busy (a refusal of the connection itself, not
// of one message).
//
// Process-wide by nature, and static: the limit counts the connections the
// process makes, whichever interpreter's reports make them. It holds no
// Python object. A slot taken by a report whose thread is cut off (its
// interpreter ended under it) is given back when that interpreter ends: each
// module object has a Lifetime, ended then, and a slot belongs to one.
#pragma once

#include "core/ref.h"

namespace drellin {

class HostWaits;
struct Lifetime;
struct Slot;

// How a report waits for a slot or a pause: natively, with the GIL released
// (an `interruptible` wait, on the main thread where signal handlers run,
// wakes every 50 ms to let them), or through the host's own primitives
// (notify/host_waits.h), which run the handlers themselves.
struct Waits {
  bool interruptible = false;
  HostWaits* host = nullptr;
};

// A new lifetime, with two references: the module's and the one that
// end_lifetime() drops when the interpreter ends. Null when out of memory.
Lifetime* new_lifetime();
// The interpreter of the module ended: the lifetime's slots are free, and
// its reports take no slot from now on. Drops one reference.
void end_lifetime(void* lifetime);
void release_lifetime(Lifetime* lifetime);

// The first pause after the server said it is busy: half to all of it,
// doubling with each such refusal not yet made up for, up to kLongestPause
// (notify/backoff.h).
inline constexpr double kFirstPause = 0.5;

// Waits until fewer than `limit` slots are taken and no pause holds, or
// until `latest`: at `latest` a pause no longer holds, a taken slot still
// does. 1 with `*slot` set; 0 when none was free by `latest`; -1 with the
// error set when out of memory or when the wait raised (a signal's handler).
int acquire_slot(long limit, double latest, Lifetime* life, const Waits& waits, Slot** slot);

// How the slot's connection ended: a refusal that says the server is busy
// (with retries on) starts or lengthens the pause; each message accepted
// makes up for one such refusal. Wakes the native waits; the caller wakes
// its interpreter's host waits (HostWaits::wake).
enum class ConnectionEnd { kAccepted, kBusy, kOther };
void release_slot(Slot* slot, ConnectionEnd end);

// Waits until `until`; -1 with the error set when the wait raised, as
// acquire_slot's waits.
int wait_until(double until, const Waits& waits);

}  // namespace drellin
