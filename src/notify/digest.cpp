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
  PyObject* name;   // the function's name, an exact str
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
};

namespace {

double wall_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

DigestGroup* new_group(PyObject* name, PyObject* type, double closes) {
  auto* g = static_cast<DigestGroup*>(PyMem_RawCalloc(1, sizeof(DigestGroup)));
  if (!g) return nullptr;
  new (&g->refs) std::atomic<int>(1);
  g->pid = getpid();
  g->monitor.init();
  g->name = Py_NewRef(name);
  g->type = Py_NewRef(type);
  g->closes = closes;
  return g;
}

// With the GIL (or the thread attached); may run host code (a record's
// finalizer), so never under a lock.
void release_group(DigestGroup* g) {
  if (g->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (int i = 0; i < g->listed; i++) Py_DECREF(g->records[i]);
  Py_DECREF(g->name);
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
// over, or the interpreter is shutting down) onto `*gone`; called with the
// table's lock held.
void reap(DigestTable& table, double now, DigestGroup** gone) {
  for (DigestGroup** link = &table.groups; *link;) {
    DigestGroup* g = *link;
    if ((table.flushing || now >= g->closes) && !g->taken && !g->daemon_runners &&
        !g->held_runners) {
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
      log_dropped(st, g->name, name_itself, error.get(), SendOutcome{}, g->count);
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

  ~Taken() {
    for (int i = 0; i < listed; i++) Py_DECREF(records[i]);
  }
};

// 1 when the runner took its group (`t` filled); 0 when it leaves it: taken
// already, or a daemon runner leaving it to a runner that holds the exit.
int take(DigestTable& table, Runner& r, Taken& t) {
  DigestGroup* g = r.group;
  PyMutex_Lock(&table.lock);
  if (r.done || g->taken || (r.daemon && g->held_runners)) {
    if (!r.done) leave(r);
    PyMutex_Unlock(&table.lock);
    return 0;
  }
  leave(r);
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
  PyMutex_Unlock(&table.lock);
  release_group(g);  // the table's reference
  return 1;
}

// A wall-clock time as the reports show theirs: datetime.fromtimestamp(t),
// formatted "%Y-%m-%d %H:%M:%S".
PyObject* time_text(CoreState& st, double at) {
  Ref datetime = lookup_global(st, st.str.datetime);
  if (!datetime) return nullptr;
  Ref seconds = Ref::steal(PyFloat_FromDouble(at));
  if (!seconds) return nullptr;
  Ref moment = Ref::steal(
      PyObject_CallMethodOneArg(datetime.get(), notify_of(st).str.fromtimestamp, seconds.get()));
  if (!moment) return nullptr;
  Ref text = Ref::steal(PyObject_CallMethodOneArg(moment.get(), notify_of(st).str.strftime,
                                                  notify_of(st).time_format));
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

// One listed repeat, numbered `number`: who, when, the error's text, the
// traceback's last line and the arguments; a value that cannot be turned
// into text shows the placeholder a report shows.
bool add_occurrence(CoreState& st, Pieces& p, int number, PyObject* record, double at) {
  PyObject* const* v = &PyTuple_GET_ITEM(record, 0);
  if (!(p.add(PyUnicode_FromFormat("\n%s%s %d %s", kIndent, "第", number, "次")) &&
        p.add(label(DRELLIN_USER)) &&
        p.add(printable(Ref::steal(formatted(st, v[kUsername])), v[kUsername])) &&
        p.add(label(DRELLIN_TIME)) && p.add(time_text(st, at)) && p.add(label(DRELLIN_ERROR)) &&
        p.add(printable(Ref::steal(PyObject_Str(v[kError])), v[kError])))) {
    return false;
  }
  Ref trace = Ref::steal(printable(Ref::steal(formatted(st, v[kTrace])), v[kTrace]));
  return trace && p.add(label(DRELLIN_TRACE)) && p.add(last_line(trace.get())) &&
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
    log_dropped(st, g->name, name_itself, error.get(), SendOutcome{}, 1);
    if (!*fatal && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
      *fatal = std::move(error);
    }
  }
  return 0;
}

// The digest's body: the failure, how often and when, the listed repeats,
// the count of the rest, and the reports' footer; `*left_out` and `*fatal`
// as add_occurrences sets them.
Ref digest_body(CoreState& st, DigestGroup* g, const Taken& t, long* left_out, Ref* fatal) {
  Ref header = Ref::steal(PyList_New(0));
  Ref pieces = header ? Ref::steal(PyList_New(0)) : Ref();
  if (!pieces || add_occurrences(st, g, t, pieces.get(), left_out, fatal) < 0) return {};
  const long count = t.count - *left_out;
  if (count == 0) return Ref::borrow(Py_None);
  Ref type = Ref::borrow(g->type);
  Pieces h(header.get());
  if (!(h.add(PyUnicode_FromString(DRELLIN_GREETING)) && h.add(label(DRELLIN_FUNCTION)) &&
        h.add(Py_NewRef(g->name)) && h.add(label(DRELLIN_TYPE)) &&
        h.add(printable(Ref::steal(formatted(st, type.get())), type.get())) &&
        h.add(label("重复次数：")) && h.add(PyUnicode_FromFormat("%ld%s", count, "（")) &&
        h.add(time_text(st, t.first_at)) && h.add(PyUnicode_FromString(" 至 ")) &&
        h.add(time_text(st, t.last_at)) && h.add(PyUnicode_FromString("）")))) {
    return {};
  }
  if (PyList_SetSlice(pieces.get(), 0, 0, header.get()) < 0) return {};
  Pieces p(pieces.get());
  if (t.count > t.listed &&
      !(p.add(PyUnicode_FromFormat("\n%s%s %ld %s", kIndent, "其余", t.count - t.listed,
                                   "次未列出：")) &&
        p.add(time_text(st, t.rest_first)) && p.add(PyUnicode_FromString(" 至 ")) &&
        p.add(time_text(st, t.rest_last)))) {
    return {};
  }
  if (!p.add(Py_NewRef(notify_of(st).body_literals[std::size(notify_of(st).body_literals) - 1]))) {
    return {};
  }
  return Ref::steal(PyUnicode_Join(st.str.empty, pieces.get()));
}

// Mails what the runner took; a digest that cannot be sent leaves one record
// for all its reports.
int send_digest(CoreState& st, DigestGroup* g, const Taken& t, InFlight* flight) {
  SendOutcome outcome;
  long left_out = 0;
  Ref fatal;
  Ref body = digest_body(st, g, t, &left_out, &fatal);
  const long count = t.count - left_out;
  if (body.get() == Py_None) {  // nothing left to mail
    if (!fatal) return 0;
    PyErr_SetRaisedException(fatal.release());
    return -1;
  }
  Ref subject = body ? Ref::steal(PyUnicode_FromFormat("%U %U %s%ld", notify_of(st).subject,
                                                       g->name, "×", count))
                     : Ref();
  if (subject && send_mail(st, body.get(), subject.get(), count, outcome, nullptr) == 0) {
    if (!fatal) return 0;
    PyErr_SetRaisedException(fatal.release());
    return -1;
  }
  Ref error = Ref::steal(PyErr_GetRaisedException());
  if (error && !PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(error.release());
    return -1;
  }
  if (!flight || claim_record(st, flight)) {  // unless the exit gave it already
    log_dropped(st, g->name, name_itself, error.get(), outcome, count);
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
  Taken taken;
  int sent = 0;
  if (take(notify_of(st).digest, *r, taken)) sent = send_digest(st, r->group, taken, r->flight);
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
  r->flight = report_begins(st, g->name, g, name_itself);  // released with the runner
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

int join_digest(CoreState& st, PyObject* record) {
  PyObject* const* captured = &PyTuple_GET_ITEM(record, 0);
  DigestTable& table = notify_of(st).digest;
  // A body the caller wrote is mailed as written.
  const int own_body = PyDict_Contains(captured[kKwargs], notify_of(st).str.content);
  if (own_body != 0) return own_body < 0 ? -1 : 0;
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttr(captured[kFunc], notify_of(st).str.dunder_name, &found) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
  }
  Ref name = Ref::steal(found);
  // Grouped by an exact str only: comparing it runs no host code.
  if (!name || !PyUnicode_CheckExact(name.get())) return 0;
  const int daemon = caller_is_daemon(st);
  if (daemon < 0) return -1;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(captured[kError]));
  const double now = monotonic_now(), at = wall_now();

  DigestGroup* gone = nullptr;
  DigestGroup* group = nullptr;
  DigestGroup* fresh = nullptr;
  bool joined = false, runner = false;
  PyMutex_Lock(&table.lock);
  reap(table, now, &gone);
  if (!table.flushing) {
    for (DigestGroup* g = table.groups; g; g = g->next) {
      if (!g->taken && now < g->closes && g->type == type &&
          PyUnicode_Compare(g->name, name.get()) == 0) {
        group = g;
        break;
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
      // One runner mails the group; one more if a caller that holds the exit
      // joins a group that only daemon runners would mail.
      if (!group->held_runners && (!daemon || !group->daemon_runners)) {
        runner = true;
        (daemon ? group->daemon_runners : group->held_runners)++;
        group->refs.fetch_add(2, std::memory_order_relaxed);  // the runner's, and this call's
      }
    } else if (table.count < kMostGroups &&
               (fresh = new_group(name.get(), type, now + notify_of(st).settings.digest))) {
      fresh->next = table.groups;
      table.groups = fresh;
      table.count++;
    }
  }
  PyMutex_Unlock(&table.lock);
  drop_reaped(st, gone);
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
  reap(table, monotonic_now(), &gone);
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
  const long count = g->count;
  PyMutex_Unlock(&notify_of(st).digest.lock);
  return count;
}

void release_digest(CoreState& st) {
  DigestTable& table = notify_of(st).digest;
  DigestGroup* groups = table.groups;
  table.groups = nullptr;
  table.count = 0;
  while (groups) {
    DigestGroup* g = groups;
    groups = g->next;
    release_group(g);
  }
}

}  // namespace drellin
