// Digests (DRELLIN_SMTP_DIGEST): within a window, the reports of one
// failure (one function, by its module, qualified name and code, failing
// with one error type) share a mail. The first is mailed at once, as any
// report; its repeats start no thread of their own: they wait in the
// failure's group, and one thread, the group's runner, mails them together
// when the window ends (at once when the interpreter shuts down). While the
// failure keeps recurring (a report within a window of the last) it stays
// one chain: each window's repeats are one digest, and no report is mailed
// alone again until a whole window passes without one.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;
struct DigestGroup;

// The repeats listed in full in a digest; the rest are counted, with the
// times of the first and the last of them.
inline constexpr int kListedOccurrences = 20;
// The longest window of a digest opened while the interpreter shuts down.
inline constexpr double kShutdownWindow = 1.0;
// Failures with a group open at once; reports of any further failure are
// mailed on their own.
inline constexpr int kMostGroups = 256;

struct DigestTable {
  PyMutex lock;         // the groups and their counts, and the chains
  DigestGroup* groups;  // open, or waiting for their runner
  int count;
  // Each failure's chain: a dict from its key (exact str) to (the end of the
  // window after its last report, the error type).
  PyObject* chains;
  bool flushing;  // the interpreter is shutting down: pending digests go now, new ones soon
};

// For a report of `s` (its six captured values in `record`): 1 when it
// joined a digest (no thread of its own), 0 when it is to be mailed on its
// own as usual, -1 with an error raised (a runner that could not start).
int join_digest(CoreState& st, PyObject* record);

// Makes the table's chains, at import (threads share them from the start).
int init_digests(CoreState& st);

// Mails every pending digest now, without waiting for its window; when the
// interpreter is shutting down, later repeats share digests of short
// windows (kShutdownWindow), which the exit waits for.
void flush_digests(CoreState& st, bool shutting_down);

// A forked child drops its parent's pending digests (the parent mails them).
void forget_digests(CoreState& st);

// A group held for a while by one more owner, and let go; the repeats it
// has collected (for a record of them).
void hold_group(DigestGroup* g);
void drop_group(DigestGroup* g);
long pending_reports(CoreState& st, DigestGroup* g);

// For the collector: what the pending digests hold (their reports' records
// hold functions, errors and arguments, which may lead back to the module),
// and the clearing of it, once the module is in a cycle that nothing else
// reaches (no digest's thread is left to mail them then). Neither takes the
// table's lock: the collector runs while no thread is inside it.
int traverse_digests(CoreState& st, visitproc visit, void* arg);
void clear_digests(CoreState& st);

void release_digest(CoreState& st);

}  // namespace drellin
