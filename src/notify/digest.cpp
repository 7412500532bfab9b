#include "notify/digest.h"

#include "core/glibc.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <iterator>
#include <new>

#include "core/lookup.h"
#include "notify/compose.h"
#include "notify/dropped.h"
#include "notify/host_waits.h"
#include "notify/identity.h"
#include "notify/in_flight.h"
#include "notify/monitor.h"
#include "notify/state.h"
#include "notify/texts.h"

namespace drellin {

// One failure's repeats within its window. Held by the table while open and
// by each of its runners (threads, or their functions not yet run), so that a
// daemon runner that outlives its interpreter's module still waits on memory
// of its own.
struct DigestGroup {
  std::atomic<int> refs;
  pid_t pid;        // the process that made `monitor`: a forked child never touches it
  Monitor monitor;  // wakes the runners for `flush`
  bool flush;       // guarded by `monitor`: mail it now, the interpreter is shutting down
  PyObject* key;    // the failure's function (failure_identity), an exact str
  PyObject* name;   // the function as the mail names it (function_identity)
  PyObject* error;  // the error type as the mail names it (error_identity)
  PyObject* label;  // "name (error)": the failure as a record names it
  PyObject* type;   // the error's type
  double closes;    // monotonic: the end of the window
  // The rest is guarded by the table's lock.
  DigestGroup* next;
  bool taken;  // by a runner, which mails it
  int daemon_runners;
  int held_runners;  // non-daemon runners: they hold the exit until the digest is sent
  long count;        // repeats collected
  int listed;
  PyObject* records[kListedOccurrences];  // the first repeats' captured values
  double listed_at[kListedOccurrences];   // their times, wall clock
  double first_at, last_at;               // of every repeat
  double rest_first, rest_last;           // of the repeats not listed
  PyObject* users;   // a set of the repeats' users that hash without running code
  long other_users;  // and a count of the others, each taken for a user of its own
  long carried;      // the repeats of other groups that its runner took to mail with it
};

namespace {

double wall_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What a new group is made of, made before the table's lock is taken: a
// collection that an allocation starts under it could run a finalizer that
// reports again.
struct GroupParts {
  Ref key, name, error, label, users;
};

// Takes `parts`' objects; with the table's lock held, it allocates only raw memory.
DigestGroup* new_group(GroupParts& parts, PyObject* type, double closes) {
  auto* g = static_cast<DigestGroup*>(PyMem_RawCalloc(1, sizeof(DigestGroup)));
  if (!g) return nullptr;
  new (&g->refs) std::atomic<int>(1);
  g->pid = getpid();
  g->monitor.init();
  g->key = Py_NewRef(parts.key.get());
  g->name = Py_NewRef(parts.name.get());
  g->error = Py_NewRef(parts.error.get());
  g->label = Py_NewRef(parts.label.get());
  g->users = parts.users.release();
  g->type = Py_NewRef(type);
  g->closes = closes;
  return g;
}

// With the GIL (or the thread attached); may run host code (a record's
// finalizer), so never under a lock.
void release_group(DigestGroup* g) {
  if (g->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (int i = 0; i < g->listed; i++) Py_DECREF(g->records[i]);
  Py_DECREF(g->key);
  Py_DECREF(g->name);
  Py_DECREF(g->error);
  Py_DECREF(g->label);
  Py_XDECREF(g->users);
  Py_DECREF(g->type);
  // A child's copy of a parent's group may have the parent's waiters on its
  // condition, which a destroy would wait for.
  if (g->pid == getpid()) {
    pthread_cond_destroy(&g->monitor.cond);
    pthread_mutex_destroy(&g->monitor.mutex);
  }
  PyMem_RawFree(g);
}

// Unlinks the groups that have closed with no runner left (their window is
// over, or `all`: they are flushed) onto `*gone`; called with the table's
// lock held.
void reap(DigestTable& table, double now, DigestGroup** gone, bool all = false) {
  for (DigestGroup** link = &table.groups; *link;) {
    DigestGroup* g = *link;
    if ((all || now >= g->closes) && !g->taken && !g->daemon_runners && !g->held_runners) {
      *link = g->next;
      table.count--;
      g->next = *gone;
      *gone = g;
    } else {
      link = &g->next;
    }
  }
}

PyObject* name_itself(CoreState&, PyObject* name) {
  return Py_NewRef(name);
}

// The reaped groups, released; repeats that no runner took (their runner's
// thread could not start, or never ran its target) each leave a record.
void drop_reaped(CoreState& st, DigestGroup* gone) {
  while (gone) {
    DigestGroup* g = gone;
    gone = g->next;
    if (g->count) {
      Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                                   "no thread ran the digest of these reports"));
      if (!error) PyErr_Clear();
      log_dropped(st, g->label, name_itself, error.get(), SendOutcome{}, g->count);
    }
    release_group(g);
  }
}

// threading.current_thread().daemon, through the module's `threading` as `s`
// finds it; a caller whose flag cannot be read counts as not a daemon, so
// that its digest holds the exit. -1 only for an error not derived from
// Exception.
int caller_is_daemon(CoreState& st) {
  Ref threading = lookup_global(st, st.str.threading);
  Ref thread =
      threading
          ? Ref::steal(PyObject_CallMethodNoArgs(threading.get(), notify_of(st).str.current_thread))
          : Ref();
  Ref daemon =
      thread ? Ref::steal(PyObject_GetAttr(thread.get(), notify_of(st).str.daemon)) : Ref();
  const int is = daemon ? PyObject_IsTrue(daemon.get()) : -1;
  if (is >= 0) return is;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

// What the function of a runner's thread holds: its group, and whether that
// thread is a daemon.
struct Runner {
  CoreState* st;
  DigestGroup* group;
  unsigned long creator;  // the thread that started it
  bool daemon;
  bool done;         // it has left its group (took it, or left it to a held runner)
  InFlight* flight;  // until its thread is done with the group, or never to run
};

constexpr const char kRunnerCapsule[] = "drellin.digest_runner";

// The runner leaves its group without mailing it; with the table's lock held.
void leave(Runner& r) {
  (r.daemon ? r.group->daemon_runners : r.group->held_runners)--;
  r.done = true;
}

void runner_capsule_free(PyObject* capsule) {
  auto* r = static_cast<Runner*>(PyCapsule_GetPointer(capsule, kRunnerCapsule));
  if (!r) {
    PyErr_Clear();
    return;
  }
  if (!r->done) {  // its thread never ran it: the next report or the exit reaps the group
    PyMutex_Lock(&notify_of(*r->st).digest.lock);
    leave(*r);
    PyMutex_Unlock(&notify_of(*r->st).digest.lock);
  }
  if (r->flight) {  // a group it never ran is reaped, and gets its record there
    report_ends(*r->st, r->flight);
    release_entry(r->flight);
  }
  release_group(r->group);
  PyMem_RawFree(r);
}

// Whether the window is still open, and until when.
bool window_open(DigestGroup* g, double* closes) {
  g->monitor.lock();
  *closes = g->closes;
  const bool open = !g->flush && monotonic_now() < g->closes;
  g->monitor.unlock();
  return open;
}

// Waits until the window closes or the digests are flushed: with the GIL
// released, or the host's way where its threads are its own. A host wait
// that raises ends the window early: the digest is mailed now.
void wait_for_window(CoreState& st, DigestGroup* g) {
  if (HostWaits::wanted(st)) {
    HostWaits host(st);
    if (host.lock() == 0) {
      double closes = 0;
      while (window_open(g, &closes) && host.wait(closes) == 0) {
      }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return;
  }
  Py_BEGIN_ALLOW_THREADS;
  g->monitor.lock();
  while (!g->flush && monotonic_now() < g->closes) g->monitor.wait_until(g->closes);
  g->monitor.unlock();
  Py_END_ALLOW_THREADS;
}

// What a runner took of its group to mail.
struct Taken {
  long count = 0;
  int listed = 0;
  PyObject* records[kListedOccurrences] = {};
  double listed_at[kListedOccurrences] = {};
  double first_at = 0, last_at = 0, rest_first = 0, rest_last = 0;
  Py_ssize_t users = 0;          // distinct
  DigestGroup* group = nullptr;  // another runner's group, with the table's reference

  Taken() = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    for (int i = 0; i < listed; i++) Py_DECREF(records[i]);
    if (group) release_group(group);
  }
};

// The groups that a runner mails with its own: every other one that is due
// within half a window (or flushed), so that the digests that fall due
// together are one mail where a provider counts mails.
inline constexpr int kMostCombined = 16;

// Takes `g` out of the table into `t`; with the table's lock held.
void take_group(DigestTable& table, DigestGroup* g, Taken& t) {
  g->taken = true;
  for (DigestGroup** link = &table.groups; *link; link = &(*link)->next) {
    if (*link == g) {
      *link = g->next;
      table.count--;
      break;
    }
  }
  t.count = g->count;
  t.listed = g->listed;
  for (int i = 0; i < g->listed; i++) {
    t.records[i] = g->records[i];
    t.listed_at[i] = g->listed_at[i];
  }
  g->listed = 0;
  t.first_at = g->first_at;
  t.last_at = g->last_at;
  t.rest_first = g->rest_first;
  t.rest_last = g->rest_last;
  t.users = (g->users ? PySet_GET_SIZE(g->users) : 0) + g->other_users;
}

// The number of groups the runner took (`taken` filled, its own first; the
// others with the table's reference); 0 when it leaves its group: taken
// already, or a daemon runner leaving it to a runner that holds the exit.
// The others are due by `due` (monotonic), or flushed, and have repeats.
int take(DigestTable& table, Runner& r, Taken* taken, double due) {
  DigestGroup* g = r.group;
  PyMutex_Lock(&table.lock);
  if (r.done || g->taken || (r.daemon && g->held_runners)) {
    if (!r.done) leave(r);
    PyMutex_Unlock(&table.lock);
    return 0;
  }
  leave(r);
  DigestGroup* others[kMostCombined];
  int n = 0;
  for (DigestGroup* h = table.groups; h && n < kMostCombined - 1; h = h->next) {
    // A daemon runner leaves to their own runners the repeats that hold the exit.
    if (h == g || h->taken || h->count == 0 || (r.daemon && h->held_runners)) continue;
    h->monitor.lock();
    const bool flushed = h->flush;
    h->monitor.unlock();
    if (flushed || h->closes <= due) others[n++] = h;
  }
  take_group(table, g, taken[0]);
  for (int i = 0; i < n; i++) {
    take_group(table, others[i], taken[i + 1]);
    taken[i + 1].group = others[i];  // the table's reference, now the runner's
    g->carried += others[i]->count;
  }
  PyMutex_Unlock(&table.lock);
  release_group(g);  // the table's reference
  return n + 1;
}

// A wall-clock time as the reports show theirs, with its zone, as the
// mail's Date header has it: datetime.fromtimestamp(t).astimezone(),
// formatted "%Y-%m-%d %H:%M:%S %z".
PyObject* time_text(CoreState& st, double at) {
  Ref datetime = lookup_global(st, st.str.datetime);
  if (!datetime) return nullptr;
  Ref seconds = Ref::steal(PyFloat_FromDouble(at));
  if (!seconds) return nullptr;
  Ref naive = Ref::steal(
      PyObject_CallMethodOneArg(datetime.get(), notify_of(st).str.fromtimestamp, seconds.get()));
  Ref moment =
      naive ? Ref::steal(PyObject_CallMethodNoArgs(naive.get(), notify_of(st).str.astimezone))
            : Ref();
  if (!moment) return nullptr;
  Ref text = Ref::steal(PyObject_CallMethodOneArg(moment.get(), notify_of(st).str.strftime,
                                                  notify_of(st).zoned_time_format));
  if (!text) return nullptr;
  return formatted(st, text.get());
}

// The last line of the traceback's text that is not blank: the error as the
// traceback ends with it.
PyObject* last_line(PyObject* text) {
  if (!PyUnicode_Check(text)) return Py_NewRef(text);
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, end - 1))) end--;
  Py_ssize_t start = end;
  while (start > 0 && PyUnicode_READ_CHAR(text, start - 1) != '\n') start--;
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, start))) start++;
  return PyUnicode_Substring(text, start, end);
}

// The innermost frame's line of a traceback's text ('File "app.py", line 12,
// in get'), the last that begins so; null with no error when it has none.
Ref innermost_frame(PyObject* text) {
  if (!PyUnicode_Check(text)) return {};
  Ref marker = Ref::steal(PyUnicode_FromString("File \""));
  if (!marker) return {};
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  Py_ssize_t end = length;
  while (end > 0) {
    const Py_ssize_t at = PyUnicode_Find(text, marker.get(), 0, end, -1);
    if (at < 0) {
      if (at == -2) PyErr_Clear();
      return {};
    }
    // Only where the line begins with it, after its indent.
    Py_ssize_t start = at;
    while (start > 0 && PyUnicode_READ_CHAR(text, start - 1) == ' ') start--;
    if (start == 0 || PyUnicode_READ_CHAR(text, start - 1) == '\n') {
      Py_ssize_t stop = at;
      while (stop < length && PyUnicode_READ_CHAR(text, stop) != '\n') stop++;
      return Ref::steal(PyUnicode_Substring(text, at, stop));
    }
    end = at;
  }
  return {};
}

constexpr const char kIndent[] = DRELLIN_LINE;

// The pieces of a text, added one at a time: each is made only once those
// before it were (`add(a) && add(b)` never calls b's maker with a's error
// pending).
class Pieces {
 public:
  explicit Pieces(PyObject* list) : list_(list) {}
  // Steals `text`; false with the error set when it is null or cannot be added.
  bool add(PyObject* text) {
    Ref owned = Ref::steal(text);
    return owned && PyList_Append(list_, owned.get()) == 0;
  }

 private:
  PyObject* list_;
};

PyObject* label(const char* text) {
  return PyUnicode_FromFormat("%s%s", kIndent, text);
}

// One listed repeat, numbered `number` within the digest: who, when,
// the error's text, where it was raised (the traceback's innermost frame)
// and its last line, and the arguments; a value that cannot be turned into
// text shows the placeholder a report shows.
bool add_occurrence(CoreState& st, Pieces& p, int number, PyObject* record, double at) {
  PyObject* const* v = &PyTuple_GET_ITEM(record, 0);
  if (!(p.add(PyUnicode_FromFormat("\n%s%s %d %s", kIndent, "第", number, "条")) &&
        p.add(label(DRELLIN_USER)) &&
        p.add(printable(Ref::steal(formatted(st, v[kUsername])), v[kUsername])) &&
        p.add(label(DRELLIN_TIME)) && p.add(time_text(st, at)) && p.add(label(DRELLIN_ERROR)) &&
        p.add(printable(Ref::steal(PyObject_Str(v[kError])), v[kError])))) {
    return false;
  }
  Ref trace = Ref::steal(printable(Ref::steal(formatted(st, v[kTrace])), v[kTrace]));
  if (!trace) return false;
  Ref frame = innermost_frame(trace.get());
  if (!frame && PyErr_Occurred()) return false;
  if (frame && !(p.add(label(DRELLIN_WHERE)) && p.add(frame.release()))) return false;
  return p.add(label(DRELLIN_TRACE)) && p.add(last_line(trace.get())) &&
         p.add(label(DRELLIN_ARGS)) &&
         p.add(printable(Ref::steal(formatted(st, v[kArgs])), v[kArgs])) &&
         p.add(label(DRELLIN_KWARGS)) &&
         p.add(printable(Ref::steal(formatted(st, v[kKwargs])), v[kKwargs]));
}

// The listed repeats, each in `pieces` once all of its text could be made.
// One that cannot (a value whose conversion raises what is not an Exception,
// which the placeholder does not stand for) is left out of the mail with a
// record of its own: `*left_out` counts them, and the first such error that
// is no Exception is kept in `*fatal`, for the runner to end with.
int add_occurrences(CoreState& st, DigestGroup* g, const Taken& t, PyObject* pieces, long* left_out,
                    Ref* fatal) {
  int number = 0;
  for (int i = 0; i < t.listed; i++) {
    Ref one = Ref::steal(PyList_New(0));
    if (!one) return -1;
    Pieces p(one.get());
    if (add_occurrence(st, p, number + 1, t.records[i], t.listed_at[i])) {
      number++;
      if (PyList_SetSlice(pieces, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, one.get()) < 0) return -1;
      continue;
    }
    Ref error = take_raised();
    (*left_out)++;
    log_dropped(st, g->label, name_itself, error.get(), SendOutcome{}, 1);
    if (!*fatal && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
      *fatal = std::move(error);
    }
  }
  return 0;
}

// One failure's part of a digest: the failure, how often (the count leaves
// out the reports mailed before it: the failure's first, mailed alone, or an
// earlier digest's), when, for how many users, the listed repeats and the
// count of the rest. None when none of its repeats could be put into words;
// `*left_out` and `*fatal` as add_occurrences sets them.
Ref failure_part(CoreState& st, DigestGroup* g, const Taken& t, long* left_out, Ref* fatal) {
  Ref header = Ref::steal(PyList_New(0));
  Ref pieces = header ? Ref::steal(PyList_New(0)) : Ref();
  if (!pieces || add_occurrences(st, g, t, pieces.get(), left_out, fatal) < 0) return {};
  const long count = t.count - *left_out;
  if (count == 0) return Ref::borrow(Py_None);
  Ref type = Ref::borrow(g->type);
  Pieces h(header.get());
  if (!(h.add(label(DRELLIN_FUNCTION)) && h.add(Py_NewRef(g->name)) && h.add(label(DRELLIN_TYPE)) &&
        h.add(printable(Ref::steal(formatted(st, type.get())), type.get())) &&
        h.add(label(DRELLIN_REPEATS)) && h.add(PyUnicode_FromFormat("%ld", count)) &&
        h.add(PyUnicode_FromString(DRELLIN_REPEATS_NOTE)) && h.add(label(DRELLIN_SPAN)) &&
        h.add(time_text(st, t.first_at)) && h.add(PyUnicode_FromString(" 至 ")) &&
        h.add(time_text(st, t.last_at)) && h.add(label(DRELLIN_USERS)) &&
        h.add(PyUnicode_FromFormat("%zd", t.users)))) {
    return {};
  }
  if (PyList_SetSlice(pieces.get(), 0, 0, header.get()) < 0) return {};
  Pieces p(pieces.get());
  if (t.count > t.listed &&
      !(p.add(PyUnicode_FromFormat("\n%s%s %ld %s", kIndent, "其余", t.count - t.listed,
                                   "条未列出：")) &&
        p.add(time_text(st, t.rest_first)) && p.add(PyUnicode_FromString(" 至 ")) &&
        p.add(time_text(st, t.rest_last)))) {
    return {};
  }
  return pieces;
}

// The mail's text around the failures' parts (lists of pieces): the greeting,
// for several failures a line that counts them and one a failure, the parts,
// and the reports' footer.
Ref digest_body(CoreState& st, PyObject* const* parts, DigestGroup* const* groups,
                const long* counts, int n, long total) {
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return {};
  Pieces p(pieces.get());
  if (!p.add(PyUnicode_FromString(DRELLIN_GREETING))) return {};
  if (n > 1) {
    if (!(p.add(label(DRELLIN_SUMMARY)) &&
          p.add(PyUnicode_FromFormat("%d %s %ld %s", n, "处错误，共", total, "次")))) {
      return {};
    }
    for (int i = 0; i < n; i++) {
      if (!p.add(PyUnicode_FromFormat("%s  %d. %U %U %s%ld", kIndent, i + 1, groups[i]->name,
                                      groups[i]->error, "×", counts[i]))) {
        return {};
      }
    }
  }
  for (int i = 0; i < n; i++) {
    if (n > 1 && !p.add(PyUnicode_FromString("\n"))) return {};
    if (PyList_SetSlice(pieces.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, parts[i]) < 0) return {};
  }
  if (!p.add(Py_NewRef(notify_of(st).body_literals[std::size(notify_of(st).body_literals) - 1]))) {
    return {};
  }
  return Ref::steal(PyUnicode_Join(st.str.empty, pieces.get()));
}

// Mails what the runner took (`taken[0]` its own group's, then the others'
// it took with it): one failure's digest, or one mail of them all. A mail
// that cannot be sent leaves one record for each failure's reports.
int send_digest(CoreState& st, DigestGroup* own, Taken* taken, int n, InFlight* flight) {
  DigestGroup* groups[kMostCombined];
  PyObject* parts[kMostCombined];
  long counts[kMostCombined];
  Ref owned[kMostCombined];
  MailFailure failures[kMostCombined];
  int m = 0;
  long total = 0;
  Ref fatal;
  // The failures in the order they began recurring.
  int order[kMostCombined];
  for (int i = 0; i < n; i++) {  // an insertion sort: at most kMostCombined of them
    int at = i;
    while (at > 0 && taken[order[at - 1]].first_at > taken[i].first_at) {
      order[at] = order[at - 1];
      at--;
    }
    order[at] = i;
  }
  for (int k = 0; k < n; k++) {
    const int i = order[k];
    DigestGroup* g = i == 0 ? own : taken[i].group;
    long left_out = 0;
    Ref part = failure_part(st, g, taken[i], &left_out, &fatal);
    if (!part) {  // its text could not be made (memory): its reports get their record
      Ref error = take_raised();
      if (!PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
        PyErr_SetRaisedException(error.release());
        return -1;
      }
      log_dropped(st, g->label, name_itself, error.get(), SendOutcome{}, taken[i].count - left_out);
      continue;
    }
    if (part.get() == Py_None) continue;  // none of it to mail
    groups[m] = g;
    counts[m] = taken[i].count - left_out;
    failures[m] = {g->name, g->error};
    total += counts[m];
    owned[m] = std::move(part);
    parts[m] = owned[m].get();
    m++;
  }
  SendOutcome outcome;
  if (m > 0) {
    Ref body = digest_body(st, parts, groups, counts, m, total);
    Ref subject =
        !body    ? Ref()
        : m == 1 ? Ref::steal(PyUnicode_FromFormat("%U %U %U %s%ld", notify_of(st).subject,
                                                   groups[0]->name, groups[0]->error, "×", total))
                 : Ref::steal(PyUnicode_FromFormat("%U %d %s %s%ld", notify_of(st).subject, m,
                                                   "处错误", "×", total));
    if (subject &&
        send_mail(st, body.get(), subject.get(), total, failures, m, outcome, nullptr) == 0) {
      m = 0;  // sent
    }
  }
  if (m > 0) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (error && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
      PyErr_SetRaisedException(error.release());
      return -1;
    }
    if (!flight || claim_record(st, flight)) {  // unless the exit gave it already
      for (int i = 0; i < m; i++) {
        log_dropped(st, groups[i]->label, name_itself, error.get(), outcome, counts[i]);
      }
    }
  }
  if (!fatal) return 0;
  PyErr_SetRaisedException(fatal.release());
  return -1;
}

// The body of a runner's thread: waits for the end of the window (not when
// the host's Thread ran it on the caller's own thread), takes the group and
// mails it.
PyObject* runner_body(NativeFunction* fn, PyObject* const*) {
  CoreState& st = state_of(fn);
  Ref capsule = Ref::borrow(fn->closure);
  auto* r =
      capsule ? static_cast<Runner*>(PyCapsule_GetPointer(capsule.get(), kRunnerCapsule)) : nullptr;
  if (!r) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  if (r->done) Py_RETURN_NONE;  // run once only
  if (r->creator != host_thread_ident(st)) wait_for_window(st, r->group);
  Taken taken[kMostCombined];
  int sent = 0;
  const double due = monotonic_now() + notify_of(st).settings.digest / 2;
  if (const int n = take(notify_of(st).digest, *r, taken, due)) {
    sent = send_digest(st, r->group, taken, n, r->flight);
  }
  if (r->flight) report_ends(st, r->flight);
  if (sent < 0) return nullptr;
  Py_RETURN_NONE;
}

FunctionSpec runner_spec = {
    .name = "digest", .qualname = "Drellin.s.<locals>.digest", .body = runner_body};

// A thread for a runner of `g`, started through threading.Thread as the
// reports' own; on failure the runner has left the group again.
int start_runner(CoreState& st, DigestGroup* g, bool daemon) {
  auto* r = static_cast<Runner*>(PyMem_RawMalloc(sizeof(Runner)));
  if (!r) {
    PyErr_NoMemory();
    PyMutex_Lock(&notify_of(st).digest.lock);
    (daemon ? g->daemon_runners : g->held_runners)--;
    PyMutex_Unlock(&notify_of(st).digest.lock);
    release_group(g);
    return -1;
  }
  *r = {&st, g, host_thread_ident(st), daemon, false, nullptr};
  // In flight from now on; a group it leaves to another runner, or mails
  // with no record to give, ends it without one.
  r->flight = report_begins(st, g->label, g, name_itself);  // released with the runner
  if (!r->flight) {
    PyMutex_Lock(&notify_of(st).digest.lock);
    (daemon ? g->daemon_runners : g->held_runners)--;
    PyMutex_Unlock(&notify_of(st).digest.lock);
    release_group(g);
    PyMem_RawFree(r);
    return -1;
  }
  set_daemon(r->flight, daemon);
  Ref capsule = Ref::steal(PyCapsule_New(r, kRunnerCapsule, runner_capsule_free));
  if (!capsule) {  // the capsule's destructor did not take it
    PyMutex_Lock(&notify_of(st).digest.lock);
    leave(*r);
    PyMutex_Unlock(&notify_of(st).digest.lock);
    report_ends(st, r->flight);
    release_entry(r->flight);
    release_group(g);
    PyMem_RawFree(r);
    return -1;
  }
  Ref target = make_function(st, runner_spec, capsule.get());
  capsule = Ref();  // the function holds it; when it goes, the runner leaves
  return target ? start_thread(st, target.get(), nullptr) : -1;
}

// Takes the report back out of its group: `s` raises, so it is no report.
void withdraw(DigestTable& table, DigestGroup* g, PyObject* record) {
  PyObject* found = nullptr;
  PyMutex_Lock(&table.lock);
  if (!g->taken) {
    for (int i = 0; i < g->listed; i++) {
      if (g->records[i] == record) {
        found = record;
        for (int j = i + 1; j < g->listed; j++) {
          g->records[j - 1] = g->records[j];
          g->listed_at[j - 1] = g->listed_at[j];
        }
        g->listed--;
        break;
      }
    }
    g->count--;
  }
  PyMutex_Unlock(&table.lock);
  Py_XDECREF(found);
}

}  // namespace

namespace {

// Counts the repeat's user among the group's; with the table's lock held:
// only a user that hashes without running code goes into the set.
void count_user(DigestGroup* g, PyObject* user) {
  if (g->users && (PyUnicode_CheckExact(user) || PyLong_CheckExact(user) || Py_IsNone(user))) {
    if (PySet_Add(g->users, user) < 0) PyErr_Clear();
  } else {
    g->other_users++;
  }
}

// The failure's chain (notify/digest.h) in `chains`: whether a report came
// within the last window; with the table's lock held.
bool chain_goes_on(PyObject* chains, PyObject* chain, PyObject* type, double now) {
  PyObject* found = PyDict_GetItemWithError(chains, chain);  // exact str keys: no code runs
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return PyTuple_GET_ITEM(found, 1) == type && PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(found, 0)) > now;
}

// The chains whose window has passed, dropped once there are many: their
// entries taken out under the lock, released after it.
constexpr Py_ssize_t kChainsKept = 4 * kMostGroups;
void prune_chains(DigestTable& table, double now) {
  if (!table.chains || PyDict_GET_SIZE(table.chains) <= kChainsKept) return;
  constexpr int kAtOnce = 64;
  PyObject* gone[2 * kAtOnce];
  int count = 0;
  PyMutex_Lock(&table.lock);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (count < 2 * kAtOnce && PyDict_Next(table.chains, &pos, &key, &value)) {
    if (PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(value, 0)) <= now) {
      gone[count++] = Py_NewRef(key);
      gone[count++] = Py_NewRef(value);
    }
  }
  for (int i = 0; i < count; i += 2) {
    if (PyDict_DelItem(table.chains, gone[i]) < 0) PyErr_Clear();
  }
  PyMutex_Unlock(&table.lock);
  for (int i = 0; i < count; i++) Py_DECREF(gone[i]);
}

}  // namespace

int join_digest(CoreState& st, PyObject* record) {
  PyObject* const* captured = &PyTuple_GET_ITEM(record, 0);
  DigestTable& table = notify_of(st).digest;
  // A body the caller wrote is mailed as written.
  const int own_body = PyDict_Contains(captured[kKwargs], notify_of(st).str.content);
  if (own_body != 0) return own_body < 0 ? -1 : 0;
  GroupParts parts;
  const int named = failure_identity(st, captured[kFunc], &parts.key, &parts.name);
  if (named <= 0) return named;  // 0: no name to group by, mailed alone
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(captured[kError]));
  Ref type_held = Ref::borrow(type);
  // Everything a group or a chain needs is made here, before the lock.
  parts.error = Ref::steal(error_identity(Py_TYPE(captured[kError])));
  parts.label =
      parts.error ? Ref::steal(PyUnicode_FromFormat("%U (%U)", parts.name.get(), parts.error.get()))
                  : Ref();
  parts.users = parts.label ? Ref::steal(PySet_New(nullptr)) : Ref();
  Ref chain =
      parts.users ? Ref::steal(PyUnicode_FromFormat("%U\x1e%p", parts.key.get(), type)) : Ref();
  const double now = monotonic_now(), at = wall_now();
  Ref until = chain ? Ref::steal(PyFloat_FromDouble(now + notify_of(st).settings.digest)) : Ref();
  Ref chain_value = until ? Ref::steal(PyTuple_Pack(2, until.get(), type)) : Ref();
  if (!chain_value) return -1;
  const int daemon = caller_is_daemon(st);
  if (daemon < 0) return -1;

  DigestGroup* gone = nullptr;
  DigestGroup* group = nullptr;
  Ref replaced;  // the chain's old entry, released after the lock
  bool joined = false, runner = false;
  // While the interpreter shuts down (workers that hold the exit may go on
  // failing), repeats still share mails, in windows of at most a second:
  // the exit waits for them.
  const double window = table.flushing && notify_of(st).settings.digest > kShutdownWindow
                            ? kShutdownWindow
                            : notify_of(st).settings.digest;
  PyMutex_Lock(&table.lock);
  reap(table, now, &gone);
  {
    for (DigestGroup* g = table.groups; g; g = g->next) {
      if (!g->taken && now < g->closes && g->type == type &&
          PyUnicode_Compare(g->key, parts.key.get()) == 0) {
        group = g;
        break;
      }
    }
    // No group open: the failure's first report is mailed alone and opens
    // one for its repeats; a report of a failure that recurred within the
    // last window opens one and is its first repeat (no single mail).
    // (No chains once the collector cleared them: the module is going.)
    const bool goes_on =
        !group && table.chains && chain_goes_on(table.chains, chain.get(), type, now);
    if (!group && table.count < kMostGroups) {
      DigestGroup* fresh = new_group(parts, type, now + window);
      if (fresh) {
        fresh->next = table.groups;
        table.groups = fresh;
        table.count++;
        if (goes_on) group = fresh;
      }
    }
    if (group) {
      joined = true;
      if (group->listed < kListedOccurrences) {
        group->records[group->listed] = Py_NewRef(record);
        group->listed_at[group->listed++] = at;
      } else {
        if (group->count == group->listed) group->rest_first = at;
        group->rest_last = at;
      }
      if (!group->count++) group->first_at = at;
      group->last_at = at;
      count_user(group, captured[kUsername]);
      // One runner mails the group; one more if a caller that holds the exit
      // joins a group that only daemon runners would mail.
      if (!group->held_runners && (!daemon || !group->daemon_runners)) {
        runner = true;
        (daemon ? group->daemon_runners : group->held_runners)++;
        group->refs.fetch_add(2, std::memory_order_relaxed);  // the runner's, and this call's
      }
    }
    if (table.chains) {
      replaced = Ref::borrow(PyDict_GetItemWithError(table.chains, chain.get()));
      if (!replaced) PyErr_Clear();  // none yet (an exact str key raises nothing)
      if (PyDict_SetItem(table.chains, chain.get(), chain_value.get()) < 0) PyErr_Clear();
    }
  }
  PyMutex_Unlock(&table.lock);
  replaced = Ref();
  drop_reaped(st, gone);
  prune_chains(table, now);
  if (!runner) return joined ? 1 : 0;
  int result = 1;
  if (start_runner(st, group, daemon) < 0) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    withdraw(table, group, record);
    PyErr_SetRaisedException(error.release());
    result = -1;
  }
  release_group(group);
  return result;
}

void flush_digests(CoreState& st, bool shutting_down) {
  DigestTable& table = notify_of(st).digest;
  DigestGroup* gone = nullptr;
  PyMutex_Lock(&table.lock);
  if (shutting_down) table.flushing = true;
  for (DigestGroup* g = table.groups; g; g = g->next) {
    g->monitor.lock();
    g->flush = true;
    pthread_cond_broadcast(&g->monitor.cond);
    g->monitor.unlock();
  }
  reap(table, monotonic_now(), &gone, true);
  PyMutex_Unlock(&table.lock);
  HostWaits::wake(st);
  drop_reaped(st, gone);
}

void forget_digests(CoreState& st) {
  DigestTable& table = notify_of(st).digest;
  table.lock = PyMutex{};  // a parent's thread may have held it
  DigestGroup* groups = table.groups;
  table.groups = nullptr;
  table.count = 0;
  table.flushing = false;
  // Its reports are its own: a failure the parent mailed is new to it.
  if (table.chains) PyDict_Clear(table.chains);
  while (groups) {
    DigestGroup* g = groups;
    groups = g->next;
    release_group(g);
  }
}

void hold_group(DigestGroup* g) {
  g->refs.fetch_add(1, std::memory_order_relaxed);
}

void drop_group(DigestGroup* g) {
  release_group(g);
}

long pending_reports(CoreState& st, DigestGroup* g) {
  PyMutex_Lock(&notify_of(st).digest.lock);
  const long count = g->count + g->carried;
  PyMutex_Unlock(&notify_of(st).digest.lock);
  return count;
}

int init_digests(CoreState& st) {
  DigestTable& table = notify_of(st).digest;
  return (table.chains = PyDict_New()) ? 0 : -1;
}

int traverse_digests(CoreState& st, visitproc visit, void* arg) {
  DigestTable& table = notify_of(st).digest;
  Py_VISIT(table.chains);
  for (DigestGroup* g = table.groups; g; g = g->next) {
    for (int i = 0; i < g->listed; i++) Py_VISIT(g->records[i]);
    Py_VISIT(g->type);
  }
  return 0;
}

void clear_digests(CoreState& st) {
  DigestTable& table = notify_of(st).digest;
  Py_CLEAR(table.chains);
  for (DigestGroup* g = table.groups; g; g = g->next) {
    for (int i = 0; i < g->listed; i++) Py_CLEAR(g->records[i]);
    g->listed = 0;
  }
}

void release_digest(CoreState& st) {
  DigestTable& table = notify_of(st).digest;
  DigestGroup* groups = table.groups;
  table.groups = nullptr;
  table.count = 0;
  Py_CLEAR(table.chains);
  while (groups) {
    DigestGroup* g = groups;
    groups = g->next;
    release_group(g);
  }
}

}  // namespace drellin
