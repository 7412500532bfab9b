"""Digests: with DRELLIN_SMTP_DIGEST set, the repeats of one failure within the
window share one mail, start no thread of their own, and are all accounted for
(in a mail's X-Drellin-Occurrences, or in a dropped record)."""

import time

import re

import pytest

from smtp_server import MailServer, notify_env, parse, server_context
from support import run_python, storm_code, storm_figures

@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def storm(server, ca_file, *, failures=(("handler", "ValueError"),), callers=1, each=1, window="5",
          pause=0, join=True, **settings):
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST=window, **settings)
    result = run_python(storm_code(failures, callers, each, pause=pause, join=join), env=env, timeout=90)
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
    assert digest["Subject"] == "【德雷林测试平台】 __main__.handler ValueError ×999"
    assert occurrences(digest) == 999
    assert first["X-Drellin-Function"] == digest["X-Drellin-Function"] == "__main__.handler"
    assert first["X-Drellin-Error"] == digest["X-Drellin-Error"] == "ValueError"
    body = digest.get_payload()[0].get_content()
    line = "\n                          "
    assert f"{line}错误函数：__main__.handler{line}" in body
    assert f"{line}异常类型: <class 'ValueError'>{line}" in body
    # The count leaves out the first report, which was mailed alone; the
    # numbering is within the digest; the times carry their zone.
    assert f"{line}重复次数：999（不含此前邮件中的报告）{line}" in body
    assert re.search(r"时间范围：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} 至 ", body)
    assert f"{line}涉及用户数：20\n" in body
    assert body.count(f"\n{line}第 ") == 20 and f"{line}第 20 条{line}" in body
    assert f"{line}其余 979 条未列出：" in body
    assert f'{line}出错位置：File "app.py", line 12, in handler{line}错误详情：ValueError: last{line}' in body
    assert body.endswith("-----------德雷林测试平台\n                      ")


def test_ten_failures_each_have_their_own_digest(server, ca_file):
    failures = [(f"handler{i}", "ValueError" if i % 2 else "KeyError") for i in range(10)]
    mails, _, recorded = storm(server, ca_file, failures=failures, callers=10, each=100)
    # Each failure's first report alone; the ten digests, due together, in one mail.
    assert recorded == 0 and len(mails) == 11
    assert sum(occurrences(m) for m in mails) == 1000
    [digest] = [m for m in mails if "X-Drellin-Occurrences" in m]
    assert digest["Subject"] == "【德雷林测试平台】 10 处错误 ×990"
    assert sorted(digest.get_all("X-Drellin-Function")) == sorted(f"__main__.handler{i}" for i in range(10))
    assert digest.get_all("X-Drellin-Error").count("KeyError") == 5
    body = digest.get_payload()[0].get_content()
    assert "本邮件汇总：10 处错误，共 990 次" in body
    for i in range(10):
        error = "ValueError" if i % 2 else "KeyError"
        assert f". __main__.handler{i} {error} ×99\n" in body
        assert f"错误函数：__main__.handler{i}\n" in body


def test_workers_that_fail_on_while_the_interpreter_exits_share_digests(server, ca_file):
    # The main thread returns at once; 12 workers that hold the exit go on
    # failing for about a second (3 failures, 1,200 reports).
    failures = [(f"handler{i}", "ValueError") for i in range(3)]
    mails, peak, recorded = storm(server, ca_file, failures=failures, callers=12, each=100,
                                  pause=0.01, join=False)
    assert sum(occurrences(m) for m in mails) + recorded == 1200
    assert peak <= 30 and len(mails) < 40, (peak, len(mails))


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
    # By where the function is (its module, qualified name and code: another
    # function of the same __name__ is another failure) and the error's exact
    # type; a body of the caller's own, or a callable without a str name, is
    # mailed on its own.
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
    # The two digests fall due together: one mail.
    assert digests == {"【德雷林测试平台】 2 处错误 ×2": ["u2", "<unprintable Unprintable object>"]}
    alone = sorted(m["X-Drellin-Function"] for m in mails if "X-Drellin-Occurrences" not in m)
    # `other` is known by its new name; the own bodies are handler's too.
    assert alone[:5] == ["__main__.handler"] * 5, alone
    assert len(alone) == 7 and all(f.startswith("functools.partial(") for f in alone[5:]), alone
    own = [m for m in mails if m.get_payload()[0].get_content() == "own body"]
    assert len(own) == 2


def test_a_repeat_after_a_quiet_window_is_mailed_alone_again(server, ca_file):
    result, mails = run_reports(server, ca_file, """
import time
def handler(): pass
for user in ("a1", "a2", "a3"):
    Drellin.s(handler, ValueError(), "tb", user)
time.sleep(4.5)
for user in ("b1", "b2"):
    Drellin.s(handler, ValueError(), "tb", user)
""", window="2")
    assert result.returncode == 0, result.stderr
    assert sorted(digest_users(m) for m in mails if "X-Drellin-Occurrences" in m) == [["a2", "a3"], ["b2"]]
    assert len(mails) == 4


def test_a_failure_that_keeps_recurring_is_one_chain_of_digests(server, ca_file):
    # A report every 0.4 s through three windows of 1 s: the first alone,
    # then one digest a window, and no other single mail.
    result, mails = run_reports(server, ca_file, """
import time
def handler(): pass
for i in range(8):
    Drellin.s(handler, ValueError(), "tb", f"u{i}")
    time.sleep(0.4)
""", window="1")
    assert result.returncode == 0, result.stderr
    singles = [m for m in mails if "X-Drellin-Occurrences" not in m]
    assert len(singles) == 1 and digest_users(singles[0]) == ["u0"] and len(mails) <= 4
    assert sum(occurrences(m) for m in mails) == 8


def test_functions_that_share_a_name_are_two_failures(server, ca_file):
    result, mails = run_reports(server, ca_file, """
class Orders:
    def get(self): pass
class Users:
    def get(self): pass
for i in range(3):
    Drellin.s(Orders.get, KeyError(i), "tb", f"o{i}")
    Drellin.s(Users.get, KeyError(i), "tb", f"u{i}")
""")
    assert result.returncode == 0, result.stderr
    [digest] = [m for m in mails if "X-Drellin-Occurrences" in m]
    assert digest["Subject"] == "【德雷林测试平台】 2 处错误 ×4" and digest_users(digest) == ["o1", "o2", "u1", "u2"]
    assert digest.get_all("X-Drellin-Function") == ["__main__.Orders.get", "__main__.Users.get"]
    singles = sorted(m["X-Drellin-Function"] for m in mails if "X-Drellin-Occurrences" not in m)
    assert singles == ["__main__.Orders.get", "__main__.Users.get"]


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
    assert result.stdout == ("failure digest of 2 reports for __main__.handler (ValueError) dropped: "
                             "RuntimeError: no thread ran the digest of these reports 2\n")
    assert len(mails) == 1 and "X-Drellin-Occurrences" not in mails[0]


@pytest.mark.parametrize("raised, mailed, record", [
    ("ValueError", 10, ""),  # the placeholder stands for the value, as in a report
    ("KeyboardInterrupt", 9,
     "failure report for __main__.handler (ValueError) dropped: KeyboardInterrupt: no text 1\n"),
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
    assert digest["Subject"] == f"【德雷林测试平台】 __main__.handler ValueError ×{mailed}"
    assert occurrences(digest) == mailed
    body = digest.get_payload()[0].get_content()
    assert body.count("\n\n                          第 ") == mailed and f"第 {mailed} 条" in body


def test_the_collector_sees_what_a_pending_digest_holds(server, ca_file):
    result, _ = run_reports(server, ca_file, """
import gc
import drellintools.drellins.drellin as module
class Marker: pass
marker = Marker()
def handler(): pass
Drellin.s(handler, ValueError(), "tb", "u1", marker)  # mailed alone
Drellin.s(handler, ValueError(), "tb", "u2", marker)  # pending in the digest
held = [r for r in gc.get_referents(module) if isinstance(r, tuple) and len(r) == 6 and r[4] == (marker,)]
print("held", len(held))
""")
    assert result.returncode == 0, result.stderr
    assert "held 1" in result.stdout
