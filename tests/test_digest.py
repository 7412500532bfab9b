"""Digests: with DRELLIN_SMTP_DIGEST set, the repeats of one failure within the
window share one mail, start no thread of their own, and are all accounted for
(in a mail's X-Drellin-Occurrences, or in a dropped record)."""

import pytest

from smtp_server import MailServer, notify_env, parse, server_context
from support import run_python

# Reports from `callers` threads, `each` apiece, of the failures named in
# FAILURES (function name, error class); the process prints its peak thread
# count and the records its logger saw, and ends on its own.
STORM = """
import logging, sys, threading, time
from drellintools.drellins.drellin import Drellin

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("drellintools.drellins.drellin").addHandler(Keep())

def named(name):
    def f(): pass
    f.__name__ = name
    return f

FAILURES = [(named(n), e) for n, e in {failures}]
peak = 0
def watch():
    global peak
    while True:
        peak = max(peak, threading.active_count())
        time.sleep(0.001)
threading.Thread(target=watch, daemon=True).start()

def caller(k):
    for i in range({each}):
        func, error = FAILURES[(k * {each} + i) % len(FAILURES)]
        Drellin.s(func, error(f"fault {{k}}-{{i}}"), "Traceback...\\n  File x\\nValueError: last", f"user{{k}}", i, key=k)
callers = [threading.Thread(target=caller, args=(k,)) for k in range({callers})]
for c in callers: c.start()
for c in callers: c.join()
{after}
import atexit
atexit.register(lambda: print("peak", peak, "records", sum(r.occurrences for r in records), [r.getMessage() for r in records][:3], flush=True))
"""


@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def storm(server, ca_file, *, failures=(("handler", "ValueError"),), callers=1, each=1, after="",
          window="5", **settings):
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST=window, **settings)
    code = STORM.format(failures="[" + ", ".join(f"({n!r}, {e})" for n, e in failures) + "]",
                        callers=callers, each=each, after=after)
    result = run_python(code, env=env, timeout=90)
    assert result.returncode == 0, result.stderr
    [line] = [line for line in result.stdout.splitlines() if line.startswith("peak")]
    _, peak, _, recorded = line.split()[:4]
    print(line)
    mails = [parse(m) for m in server.handler.messages]
    return mails, int(peak), int(recorded)


def occurrences(mail):
    return int(mail.get("X-Drellin-Occurrences", 1))


def test_repeats_share_one_mail_and_every_report_is_counted(server, ca_file):
    mails, peak, recorded = storm(server, ca_file, callers=20, each=50)
    assert recorded == 0
    assert sum(occurrences(m) for m in mails) == 1000
    assert len(mails) == 2, [m["Subject"] for m in mails]
    [digest] = [m for m in mails if "X-Drellin-Occurrences" in m]
    assert digest["Subject"] == "【德雷林测试平台】 handler ×999"
    assert peak < 30
    body = digest.get_payload()[0].get_content()
    assert "重复次数：999（" in body and "其余 979 次未列出：" in body
    assert body.count("\n                          第 ") == 20
    assert "错误详情：ValueError: last" in body
