// Reports in flight, in each interpreter: from the moment `s` starts a
// report's thread (or a digest's runner) until that thread has mailed the
// report or given its record. flush() and the interpreter's exit wait for
// them, on a threading.Condition of the host's own threading module (made on
// first use, so that a host that patched threading, as gevent does, waits its
// own way). At the end of the exit's budget each report that a daemon thread
// still has gets its record at once: the interpreter will not wait for that
// thread, and the process may end before it finishes.
#pragma once

#include "core/ref.h"

#include <cstdint>

namespace drellin {

struct CoreState;
struct DigestGroup;

// How far a report's send came, for the exit's record of it.
enum class SendPhase : unsigned char {
  kBefore,    // nothing handed over yet: dropped
  kHanding,   // in sendmail: the server may have it
  kAccepted,  // the server took it: no record
};

struct InFlight {
  int refs;              // the table's while listed, and its thread's (atomically)
  bool listed;           // in the table: its thread is not done with it
  PyObject* func;        // the report's function, or a digest's name; owned
  DigestGroup* group;    // a digest's runner: its group (held by the runner), else null
  bool daemon;           // its thread is a daemon: the exit does not wait for it
  SendPhase phase;       // set by its thread, read by the exit (atomically)
  bool claimed;          // its record was given, by its thread or by the exit
  unsigned long caller;  // the OS thread that called s
  uint32_t caller_back;  // the caller came back from the thread's start() (a futex word)
  PyObject* (*name_of)(CoreState&, PyObject*);  // the function's name for the record
  InFlight* prev;
  InFlight* next;
};

struct InFlightTable {
  PyObject* cond;  // the threading.Condition; it guards the rest
  InFlight* head;
  long count;
};

// The condition (made on first use); null with an error set.
PyObject* reports_condition(CoreState& st);

// A new entry, for a report whose thread is about to start (`name_of(func)`
// names it in a record), listed, with a reference for the caller (its
// thread's: release_entry lets it go); null with an error set.
InFlight* report_begins(CoreState& st, PyObject* func, DigestGroup* group,
                        PyObject* (*name_of)(CoreState&, PyObject*));

// The report's send came to `phase` (its last attempt's: a retry starts over).
void set_phase(InFlight* entry, SendPhase phase);

// The caller of s has come back from the report's thread's start().
void caller_is_back(InFlight* entry);

// On the report's thread, before it takes the GIL for long: waits, with the
// GIL released, until its caller has come back from start(), so that the
// caller goes on at once instead of waiting for the GIL through a switch
// interval. Not on the caller's own thread (a host's Thread that runs its
// target there) nor where the host's threads are its own (one OS thread);
// at most kCallerBack seconds, for a host's start() that waits for the thread.
inline constexpr double kCallerBack = 0.1;
void wait_for_caller(CoreState& st, InFlight* entry);

// Sets whether the report's thread is a daemon, once it is made.
void set_daemon(InFlight* entry, bool daemon);

// The report's thread is done with it (mailed, recorded, or never to run):
// it leaves the table, once however often this is called. Never raises.
void report_ends(CoreState& st, InFlight* entry);

// Lets the caller's reference go (the entry is freed with the last).
void release_entry(InFlight* entry);

// A capsule for an entry's thread: it holds the caller's reference.
Ref entry_capsule(InFlight* entry);
InFlight* capsule_entry(PyObject* capsule);

// Whether the caller is the one to give the report's record: the first to
// ask, the report's thread or the exit.
bool claim_record(CoreState& st, InFlight* entry);

// Waits until no report is in flight, or `timeout` seconds (negative: no
// limit); the number still in flight, -1 with an error set.
long wait_in_flight(CoreState& st, double timeout);

// At the end of the exit's budget: a record for each report that a daemon
// thread still has, "the process exited before ...". Never raises.
void record_abandoned(CoreState& st);

// A forked child has none of its parent's threads: it forgets their
// reports (the parent mails them), and the condition, which one of them may
// have held.
void forget_in_flight(CoreState& st);

void release_in_flight(CoreState& st);

}  // namespace drellin
