"""Digests: with DRELLIN_SMTP_DIGEST set, the repeats of one failure within the
window share one mail, start no thread of their own, and are all accounted for
(in a mail's X-Drellin-Occurrences, or in a dropped record)."""

import time

import pytest

from smtp_server import MailServer, notify_env, parse, server_context
from support import run_python, storm_code, storm_figures

@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def storm(server, ca_file, *, failures=(("handler", "ValueError"),), callers=1, each=1, window="5",
          **settings):
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST=window, **settings)
    result = run_python(storm_code(failures, callers, each), env=env, timeout=90)
    assert result.returncode == 0, result.stderr
    peak, recorded = storm_figures(result.stdout)
    mails = [parse(m) for m in server.handler.messages]
    return mails, peak, recorded


def occurrences(mail):
    return int(mail.get("X-Drellin-Occurrences", 1))


def test_one_failure_from_twenty_threads_is_two_mails_and_few_threads(server, ca_file):
    mails, peak, recorded = storm(server, ca_file, callers=20, each=50)
    assert recorded == 0 and peak < 30
    assert len(mails) == 2, [m["Subject"] for m in mails]
    [first] = [m for m in mails if "X-Drellin-Occurrences" not in m]
    [digest] = [m for m in mails if "X-Drellin-Occurrences" in m]
    assert first["Subject"] == "【德雷林测试平台】"
    assert digest["Subject"] == "【德雷林测试平台】 handler ×999" and occurrences(digest) == 999
    body = digest.get_payload()[0].get_content()
    assert "\n                          错误函数：handler\n" in body
    assert "\n                          异常类型: <class 'ValueError'>\n" in body
    assert "\n                          重复次数：999（" in body
    assert body.count("\n\n                          第 ") == 20 and "\n                          第 20 次\n" in body
    assert "\n                          其余 979 次未列出：" in body
    assert "\n                          错误详情：ValueError: last\n" in body
    assert body.endswith("-----------德雷林测试平台\n                      ")


def test_ten_failures_each_have_their_own_digest(server, ca_file):
    failures = [(f"handler{i}", "ValueError" if i % 2 else "KeyError") for i in range(10)]
    mails, _, recorded = storm(server, ca_file, failures=failures, callers=10, each=100)
    assert recorded == 0 and len(mails) == 20
    assert sum(occurrences(m) for m in mails) == 1000
    digests = sorted(m["Subject"] for m in mails if "X-Drellin-Occurrences" in m)
    assert digests == sorted(f"【德雷林测试平台】 handler{i} ×99" for i in range(10))


def run_reports(server, ca_file, code, window="60", timeout=60):
    """Runs `code` (with Drellin imported) in a process whose digests close
    after `window` seconds; returns (process, mails received)."""
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST=window)
    result = run_python("from drellintools.drellins.drellin import Drellin\n" + code, env=env,
                        timeout=timeout)
    return result, [parse(m) for m in server.handler.messages]


def digest_users(mail):
    body = mail.get_payload()[0].get_content()
    return [line.split("：", 1)[1] for line in body.splitlines() if "触发用户：" in line]


def test_what_shares_a_digest(server, ca_file):
    # By the function's name (not the object) and the error's exact type; a
    # body of the caller's own, or a function without a str name, is mailed
    # on its own.
    result, mails = run_reports(server, ca_file, """
import functools
def handler(): pass
def other():
    pass
other.__name__ = "handler"
class Unprintable:
    def __format__(self, format_spec):
        raise ValueError("no")
reports = [
    (handler, ValueError(), "u1"), (handler, ValueError(), "u2"), (other, ValueError(), "u3"),
    (handler, KeyError(), "u4"), (handler, KeyError(), Unprintable()),
    (functools.partial(handler), ValueError(), "u6"), (functools.partial(handler), ValueError(), "u7"),
]
for func, error, user in reports:
    Drellin.s(func, error, "tb", user)
Drellin.s(handler, ValueError(), "tb", "u8", content="own body")
Drellin.s(handler, ValueError(), "tb", "u9", content="own body")
""")
    assert result.returncode == 0, result.stderr
    assert sum(occurrences(m) for m in mails) == 9 and len(mails) == 8
    digests = {m["Subject"]: digest_users(m) for m in mails if "X-Drellin-Occurrences" in m}
    assert digests == {"【德雷林测试平台】 handler ×2": ["u2", "u3"],
                       "【德雷林测试平台】 handler ×1": ["<unprintable Unprintable object>"]}
    own = [m for m in mails if m.get_payload()[0].get_content() == "own body"]
    assert len(own) == 2


def test_a_repeat_after_the_window_opens_a_new_one(server, ca_file):
    result, mails = run_reports(server, ca_file, """
import time
def handler(): pass
for user in ("a1", "a2", "a3"):
    Drellin.s(handler, ValueError(), "tb", user)
time.sleep(3)
for user in ("b1", "b2"):
    Drellin.s(handler, ValueError(), "tb", user)
""", window="2")
    assert result.returncode == 0, result.stderr
    assert sorted(digest_users(m) for m in mails if "X-Drellin-Occurrences" in m) == [["a2", "a3"], ["b2"]]
    assert len(mails) == 4


EXIT = """
import threading, time
def handler(): pass
def report(user):
    Drellin.s(handler, ValueError(), "tb", user)
{calls}
started = time.monotonic()
import atexit
atexit.register(lambda: print("exit began", flush=True))
"""


@pytest.mark.parametrize(
    "calls, held",
    [
        ("report('main'); report('main'); report('main')", True),
        ("t = threading.Thread(target=lambda: (report('d'), report('d')), daemon=True); t.start(); t.join()",
         False),
        # a daemon repeat opened the digest; a repeat that holds the exit joins it
        ("report('main'); t = threading.Thread(target=report, args=('d',), daemon=True); t.start(); t.join();"
         " report('main')", True),
    ],
    ids=["caller holds the exit", "daemon callers", "daemon runner, then a caller that holds"],
)
def test_a_pending_digest_holds_the_exit_as_its_callers_do(server, ca_file, calls, held):
    # The window (60 s) is far longer than the test: a held digest goes when
    # the exit begins, not when its window closes.
    if not held:
        server.handler.release.clear()  # the server stalls the messages: nothing holds the exit
    started = time.monotonic()
    result, mails = run_reports(server, ca_file, EXIT.format(calls=calls))
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    if held:
        assert sorted(occurrences(m) for m in mails) == [1, 2] and elapsed < 30
    else:
        assert elapsed < 8 and server.handler.messages == []


def test_a_forked_child_has_none_of_its_parents_digests(server, ca_file):
    result, mails = run_reports(server, ca_file, """
import os, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
def handler(): pass
for _ in range(3):
    Drellin.s(handler, ValueError(), "tb", "parent")
# The first report's thread imports as it sends: a fork meanwhile would copy
# the import locks it holds. The digest's thread only waits.
for t in threading.enumerate():
    if t.name.endswith("(ss)"):
        t.join()
pid = os.fork()
if pid == 0:
    for _ in range(2):
        Drellin.s(handler, ValueError(), "tb", "child")
    sys.exit(0)  # a normal exit: the child's own digest goes
os.waitpid(pid, 0)
""")
    assert result.returncode == 0, result.stderr
    digests = sorted(digest_users(m) for m in mails if "X-Drellin-Occurrences" in m)
    assert digests == [["child"], ["parent", "parent"]]
    assert len(mails) == 4


def test_a_runner_that_cannot_start_leaves_no_report_behind(server, ca_file):
    # The host's Thread refuses the digest's thread: that repeat raises to its
    # caller and is in no mail; every other report is mailed once.
    result, mails = run_reports(server, ca_file, """
import threading
real = threading.Thread
refuse = True
class Picky(real):
    def start(self):
        if refuse and self._target.__name__ == "digest":
            raise RuntimeError("can't start new thread")
        super().start()
threading.Thread = Picky
def handler(): pass
raised = 0
for user in ("first", "r1", "r2"):
    try:
        Drellin.s(handler, ValueError(), "tb", user)
    except RuntimeError:
        raised += 1
refuse = False
Drellin.s(handler, ValueError(), "tb", "r3")
print("raised", raised)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["raised", "2"]
    assert [digest_users(m) for m in mails if "X-Drellin-Occurrences" in m] == [["r3"]]
    assert len(mails) == 2


@pytest.mark.parametrize(
    "value, parsed, problem",
    [
        ("2.5", 2.5, None),
        (" 90 ", 90.0, None),
        ("0", None, "DRELLIN_SMTP_DIGEST '0' is not a positive number of seconds: every report is mailed on its own"),
        ("1e6", None, "DRELLIN_SMTP_DIGEST '1e6' is more than a day (86400 s): every report is mailed on its own"),
        ("", None, None),
    ],
)
def test_the_window_setting(value, parsed, problem):
    result = run_python("""
from drellintools.drellins.drellin import _mail_settings
s = _mail_settings()
print(repr(s["digest"]), [p for p in s["problems"] if "DIGEST" in p])
""", env={"DRELLIN_SMTP_DIGEST": value})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{parsed!r} {[problem] if problem else []!r}"


def test_repeats_no_thread_mailed_leave_one_record(server, ca_file):
    # The host's Thread takes the digest's thread and never runs it: at the
    # exit the repeats are dropped with one record that counts them all.
    result, mails = run_reports(server, ca_file, """
import logging, threading
real = threading.Thread
class Lazy(real):
    def start(self):
        if self._target.__name__ != "digest":
            super().start()
threading.Thread = Lazy
class Show(logging.Handler):
    def emit(self, record):
        print(record.getMessage(), record.occurrences, flush=True)
logging.getLogger("drellintools.drellins.drellin").addHandler(Show())
def handler(): pass
for user in ("first", "r1", "r2"):
    Drellin.s(handler, ValueError(), "tb", user)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("failure digest of 2 reports for handler dropped: "
                             "RuntimeError: no thread ran the digest of these reports 2\n")
    assert len(mails) == 1 and "X-Drellin-Occurrences" not in mails[0]


@pytest.mark.parametrize("raised, mailed, record", [
    ("ValueError", 10, ""),  # the placeholder stands for the value, as in a report
    ("KeyboardInterrupt", 9, "failure report for handler dropped: KeyboardInterrupt: no text 1\n"),
])
def test_a_repeat_that_cannot_be_put_into_words_is_recorded_alone(server, ca_file, raised, mailed,
                                                                  record):
    result, mails = run_reports(server, ca_file, f"""
import logging
class Show(logging.Handler):
    def emit(self, record):
        print(record.getMessage(), record.occurrences, flush=True)
logging.getLogger("drellintools.drellins.drellin").addHandler(Show())
class Unsayable:
    def __format__(self, format_spec):
        raise {raised}("no text")
def handler(): pass
Drellin.s(handler, ValueError(), "tb", "first")
for i in range(10):
    Drellin.s(handler, ValueError(), "tb", Unsayable() if i == 4 else f"r{{i}}")
""", window="1")
    assert result.returncode == 0 and result.stdout == record
    assert (f"{raised}: no text" in result.stderr) is bool(record)  # the runner ends with it
    [digest] = [m for m in mails if "X-Drellin-Occurrences" in m]
    assert digest["Subject"] == f"【德雷林测试平台】 handler ×{mailed}" and occurrences(digest) == mailed
    body = digest.get_payload()[0].get_content()
    assert body.count("\n\n                          第 ") == mailed and f"第 {mailed} 次" in body
