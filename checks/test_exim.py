"""Failure mails through a real mail transfer agent (exim): every report that
should arrive does, byte for byte by the body's pieces, and every refused
case delivers nothing and raises nothing."""

import email.utils
import json
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from exim_server import ACCOUNT, PASSWORD, Exim
from support import expected_body, run_python, storm_code, storm_figures

SUBJECT = "【德雷林测试平台】"


def port_465_free():
    try:
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 465))
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def exim(ca):
    server = Exim(ca, tls_port=465 if port_465_free() else None).start()
    yield server
    server.stop()


def report(port, ca_file, calls, password=PASSWORD):
    """Runs the calls of Drellin.s in a fresh interpreter and waits for their threads."""
    result = run_python(
        "import threading\nfrom drellintools.drellins.drellin import Drellin\n"
        "def export(): pass\n"
        + calls
        + "\nfor t in threading.enumerate()[1:]:\n    t.join(30)\n",
        env={
            "DRELLIN_SMTP_HOST": f"localhost:{port}",
            "DRELLIN_MAIL_ACCOUNT": ACCOUNT,
            "DRELLIN_AUTH_CODE": password,
            "DRELLIN_SMTP_TIMEOUT": "20",
            "SSL_CERT_FILE": ca_file,
        },
        timeout=90,
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result


def body_of(message):
    [part] = message.get_payload()
    return part.get_content()


def time_in(body):
    return re.search(r"触发时间：(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\n", body).group(1)


def test_reports_arrive_over_starttls_and_tls_on_connect(exim, ca_file):
    calls = """
Drellin.s(export, ValueError("disk full"), "Traceback (most recent call last): ...", "alice", 1, page=2)
Drellin.s(export, KeyError("库存"), "追踪信息", "张三", "参数", 名字="值")
Drellin.s(export, None, None, content="自定义正文 custom body")
"""
    report(exim.port, ca_file, calls)
    expected = 3
    if exim.tls_port == 465:
        report(465, ca_file, 'Drellin.s(export, RuntimeError("over 465"), "tb", "carol")')
        expected += 1
    messages = exim.delivered(expected)
    assert len(messages) == expected, exim.logs()
    bodies = {}
    for message in messages:
        assert (message["From"], message["To"], message["Subject"]) == (ACCOUNT, ACCOUNT, SUBJECT)
        assert email.utils.parsedate_to_datetime(message["Date"]).tzinfo is not None
        assert re.fullmatch(r"<[^@<>]+@drellin\.test>", message["Message-ID"])
        body = body_of(message)
        user = re.search(r"触发用户：(\S+)", body)
        bodies[user.group(1) if user else "content"] = body

    assert bodies["content"] == "自定义正文 custom body"
    alice = bodies["alice"]
    assert alice == expected_body(
        "alice", time_in(alice), "export", "<class 'ValueError'>", "disk full",
        "Traceback (most recent call last): ...", "(1,)", "{'page': 2}",
    )
    zhang = bodies["张三"]
    assert zhang == expected_body(
        "张三", time_in(zhang), "export", "<class 'KeyError'>", "'库存'", "追踪信息", "('参数',)",
        "{'名字': '值'}",
    )
    if exim.tls_port == 465:
        carol = bodies["carol"]
        assert carol == expected_body(
            "carol", time_in(carol), "export", "<class 'RuntimeError'>", "over 465", "tb", "()", "{}"
        )
        assert "SMTPS" in exim.logs() or "465" in exim.logs()


def test_refused_reports_deliver_nothing(exim, ca_file):
    before = len(exim.delivered(0, timeout=0))
    report(exim.port, ca_file, 'Drellin.s(export, ValueError("x"), "tb", "wrong password")',
           password="not-the-code")
    elsewhere = Exim(exim.ca, name="mail.elsewhere.test").start()
    try:
        report(elsewhere.port, ca_file, 'Drellin.s(export, ValueError("x"), "tb", "other name")')
        assert elsewhere.delivered(1, timeout=2) == []
    finally:
        elsewhere.stop()
    assert len(exim.delivered(before + 1, timeout=2)) == before
    assert "535" in exim.logs() or "authenticator failed" in exim.logs()


def test_a_refused_login_is_logged_without_the_code(exim, ca_file):
    setup = """
import atexit, logging
seen = []
atexit.register(lambda: print(seen))
class Keep(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage())
logging.getLogger("drellintools.drellins.drellin").addHandler(Keep())
"""
    result = report(exim.port, ca_file, setup + 'Drellin.s(export, ValueError("x"), "tb")\n',
                    password="not-the-code")
    assert "not-the-code" not in result.stdout
    [line] = eval(result.stdout.strip().splitlines()[-1])
    assert line.startswith("failure report for export dropped: SMTPAuthenticationError: 535 "), line


# --- a burst of reports at exim's default limits (20 connections, a listen backlog of 20) -------

BURST = """
import threading
from drellintools.drellins.drellin import Drellin

def export(): pass

def fire(k):
    for i in range(10):
        Drellin.s(export, ValueError(f"burst {k * 10 + i}"), "tb")

callers = [threading.Thread(target=fire, args=(k,)) for k in range(20)]
for c in callers: c.start()
for c in callers: c.join()
"""


def burst(ca, ca_file, **settings):
    """200 reports from 20 threads at a fresh exim; the process ends when its
    last notification thread does. Returns (delivered, lost, seconds to the end)."""
    server = Exim(ca).start()
    try:
        env = {
            "DRELLIN_SMTP_HOST": f"localhost:{server.port}",
            "DRELLIN_MAIL_ACCOUNT": ACCOUNT,
            "DRELLIN_AUTH_CODE": PASSWORD,
            "SSL_CERT_FILE": ca_file,
            **settings,
        }
        started = time.monotonic()
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(BURST)], capture_output=True, text=True,
                                timeout=600, env={**__import__("os").environ, **env})
        ended = time.monotonic() - started
        assert result.returncode == 0 and result.stderr == "", result.stderr
        markers = {re.search(r"错误提示: (burst \d+)", body_of(m)).group(1)
                   for m in server.delivered(200, timeout=60)}
        print(json.dumps({"settings": settings, "delivered": len(markers), "lost": 200 - len(markers),
                          "seconds": round(ended, 1)}))
        return len(markers), ended
    finally:
        server.stop()


def test_a_burst_with_the_connection_limit_delivers_every_report(ca, ca_file):
    delivered, ended = burst(ca, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="10", DRELLIN_SMTP_TIMEOUT="300")
    assert delivered == 200
    assert ended < 300


def test_a_burst_with_the_settings_as_shipped_delivers_every_report(ca, ca_file):
    delivered, ended = burst(ca, ca_file)
    assert delivered == 200
    assert ended < 300


def test_a_burst_with_every_report_at_once_never_holds_the_process(ca, ca_file):
    # Reports beyond exim's limits are refused or wait on connections exim
    # never saw; the deadline ends each of them, so the process ends too.
    delivered, ended = burst(ca, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="unlimited", DRELLIN_SMTP_TIMEOUT="20")
    assert 0 < delivered <= 200
    assert ended < 20 + 40


def test_against_a_providers_limits_every_report_arrives_with_few_connections(ca, ca_file):
    # 5 connections at once, 30 connections and 20 messages a minute: the
    # reports refused together wait together behind the process's back-off,
    # so connections do not grow with the backlog.
    server = Exim(ca, limited=True).start()
    count = 30
    try:
        env = {"DRELLIN_SMTP_HOST": f"localhost:{server.port}", "DRELLIN_MAIL_ACCOUNT": ACCOUNT,
               "DRELLIN_AUTH_CODE": PASSWORD, "SSL_CERT_FILE": ca_file,
               "DRELLIN_SMTP_MAX_CONNECTIONS": "5", "DRELLIN_SMTP_TIMEOUT": "300"}
        code = BURST.replace("range(20)", "range(3)").replace("for i in range(10)", f"for i in range({count // 3})")
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                timeout=600, env={**__import__("os").environ, **env})
        assert result.returncode == 0 and result.stderr == "", result.stderr
        delivered = server.delivered(count, timeout=60)
        connections = server.connections()
        print(json.dumps({"delivered": len(delivered), "connections": connections}))
    finally:
        server.stop()
    assert len(delivered) == count
    assert connections <= 2 * count


def test_greylisting_defers_each_report_alone(ca, ca_file):
    # exim defers each message the first time it comes (451 after DATA) and
    # takes it the next: 20 reports, 5 connections at once, retries on. Each
    # deferred report waits its own pause; none waits for the others'.
    figures = {}
    for greylist in (False, True):
        server = Exim(ca, greylist=greylist).start()
        try:
            env = {"DRELLIN_SMTP_HOST": f"localhost:{server.port}", "DRELLIN_MAIL_ACCOUNT": ACCOUNT,
                   "DRELLIN_AUTH_CODE": PASSWORD, "SSL_CERT_FILE": ca_file,
                   "DRELLIN_SMTP_MAX_CONNECTIONS": "5", "DRELLIN_SMTP_TIMEOUT": "120"}
            code = BURST.replace("for i in range(10)", "for i in range(1)")  # 20 threads, a report each
            started = time.monotonic()
            result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                    timeout=300, env={**__import__("os").environ, **env})
            ended = time.monotonic() - started
            assert result.returncode == 0 and result.stderr == "", result.stderr
            delivered = server.delivered(20, timeout=60)
            figures[greylist] = {"delivered": len(delivered), "connections": server.connections(),
                                 "seconds": round(ended, 1)}
        finally:
            server.stop()
    print(json.dumps({"no deferral": figures[False], "each deferred once": figures[True]}))
    assert figures[False]["delivered"] == figures[True]["delivered"] == 20
    # Each message once more (exim also counts the check's own probe at start).
    assert figures[True]["connections"] - figures[False]["connections"] == 20
    # A pause that every deferral lengthened for all took 120 s and more here.
    assert figures[True]["seconds"] < figures[False]["seconds"] + 30


@pytest.mark.parametrize(
    "digest, failures, callers, each, join",
    [
        (None, 1, 20, 10, True),
        ("5", 1, 20, 50, True),
        ("5", 10, 10, 100, True),
        ("5", 3, 12, 100, False),
    ],
    ids=["digest off, 200 reports", "one failure x 1000", "ten failures x 100",
         "workers failing on while the interpreter exits"],
)
def test_a_storm_of_failures_through_exim(ca, ca_file, digest, failures, callers, each, join):
    # Every report is in one mail (a digest says how many it stands for in
    # X-Drellin-Occurrences) or in one record; with digests on, repeats start
    # no thread of their own.
    reports = callers * each
    server = Exim(ca).start()
    try:
        env = {"DRELLIN_SMTP_HOST": f"localhost:{server.port}", "DRELLIN_MAIL_ACCOUNT": ACCOUNT,
               "DRELLIN_AUTH_CODE": PASSWORD, "SSL_CERT_FILE": ca_file, "DRELLIN_SMTP_TIMEOUT": "120"}
        if digest:
            env["DRELLIN_SMTP_DIGEST"] = digest
        named = [(f"handler{i}" if failures > 1 else "handler", "ValueError") for i in range(failures)]
        started = time.monotonic()
        # Without `join` the main thread returns at once and the callers,
        # which hold the exit, go on failing (a pause after each report).
        code = storm_code(named, callers, each, pause=0 if join else 0.01, join=join)
        result = run_python(code, env=env, timeout=600)
        ended = time.monotonic() - started
        assert result.returncode == 0, result.stderr
        peak, recorded = storm_figures(result.stdout)
        # With digests: each failure's first report alone, then their digests,
        # due together, in one mail.
        expected = reports if not digest else failures + 1 if join else 2
        mails = server.delivered(expected, timeout=60) if join else settled(server)
        counted = sum(int(m.get("X-Drellin-Occurrences", 1)) for m in mails)
        print(json.dumps({"digest": digest, "reports": reports, "mails": len(mails),
                          "occurrences": counted, "records": recorded, "peak threads": peak,
                          "seconds to the end": round(ended, 1)}))
    finally:
        server.stop()
    assert counted + recorded == reports
    assert (len(mails) == expected) if join else (len(mails) < 40)
    if not digest:
        assert not any("X-Drellin-Occurrences" in m for m in mails)
    elif failures == 1 or not join:
        assert peak < 30


# A host that stops as uvicorn does: its SIGTERM handler ends the serving
# loop, the lifespan's shutdown calls flush() as the reference's recipe
# says, and then SIGTERM is raised again with its default action, so that no
# exit hook of Python runs. Daemon callers, as a threading server's handlers are.
# The host's handler of the module's records: the reports each stands for.
KEEP_RECORDS = """
import logging
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.occurrences)
logging.getLogger("drellintools.drellins.drellin").addHandler(Keep())
"""

SIGTERM_HOST = KEEP_RECORDS + """
import os, signal, threading, time
import drellintools
from drellintools.drellins.drellin import Drellin

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *args: stop.set())
def handler(): pass
made = [0] * 4
def caller(k):
    while not stop.is_set():
        Drellin.s(handler, ValueError(f"fault {{k}}-{{made[k]}}"), "tb", f"user{{k}}", made[k])
        made[k] += 1
        time.sleep({pause})
callers = [threading.Thread(target=caller, args=(k,), daemon=True) for k in range(4)]
for c in callers: c.start()
print("serving", flush=True)
stop.wait()
for c in callers: c.join()
left = drellintools.flush(timeout=60)
print("reports", sum(made), "left", left, "records", sum(records), flush=True)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
os.kill(os.getpid(), signal.SIGTERM)
"""

# Daemon callers make their reports and the main thread returns at once,
# with the reports still in flight: the exit's budget mails what it can and
# records the rest.
DAEMON_EXIT_HOST = KEEP_RECORDS + """
import atexit, threading
from drellintools.drellins.drellin import Drellin

atexit.register(lambda: print("records", sum(records), flush=True))

def caller(k):
    for i in range(75):
        Drellin.s(lambda: None, ValueError(f"fault {k}-{i}"), "tb", f"user{k}", i)
callers = [threading.Thread(target=caller, args=(k,), daemon=True) for k in range(4)]
for c in callers: c.start()
for c in callers: c.join()
"""


def exim_env(server, ca_file, **settings):
    return {**__import__("os").environ, "DRELLIN_SMTP_HOST": f"localhost:{server.port}",
            "DRELLIN_MAIL_ACCOUNT": ACCOUNT, "DRELLIN_AUTH_CODE": PASSWORD,
            "SSL_CERT_FILE": ca_file, "DRELLIN_SMTP_TIMEOUT": "30", **settings}


def settled(server, timeout=20):
    """The delivered messages, once no more have come for two seconds."""
    seen, quiet_since, deadline = -1, time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < deadline:
        mails = server.delivered(0)
        if len(mails) != seen:
            seen, quiet_since = len(mails), time.monotonic()
        elif time.monotonic() - quiet_since > 2:
            break
        time.sleep(0.2)
    return server.delivered(0)


# Without digests each report is a mail: a pace that 4 connections keep up
# with; with them, hundreds of repeats.
@pytest.mark.parametrize("digest, pause", [(None, 0.1), ("30", 0.01)],
                         ids=["digests off", "digest window 30 s"])
def test_sigterm_with_the_documented_flush_mails_the_storm(ca, ca_file, digest, pause):
    server = Exim(ca).start()
    try:
        settings = {"DRELLIN_SMTP_DIGEST": digest} if digest else {}
        host = subprocess.Popen([sys.executable, "-c", SIGTERM_HOST.format(pause=pause)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=exim_env(server, ca_file, **settings))
        assert host.stdout.readline() == "serving\n"
        time.sleep(1.5)
        host.send_signal(signal.SIGTERM)
        out, err = host.communicate(timeout=120)
        mails = settled(server)
    finally:
        server.stop()
    assert host.returncode == -signal.SIGTERM and err == "", err
    [line] = [line for line in out.splitlines() if line.startswith("reports")]
    _, reports, _, left, _, recorded = line.split()
    counted = sum(int(m.get("X-Drellin-Occurrences", 1)) for m in mails)
    print(json.dumps({"digest": digest, "reports": int(reports), "mails": len(mails),
                      "occurrences": counted, "records": int(recorded), "left": int(left)}))
    assert int(left) == 0 and int(recorded) == 0
    assert counted == int(reports) > 20


def test_reports_of_daemon_callers_are_mailed_or_recorded_when_the_main_thread_returns(ca, ca_file):
    server = Exim(ca).start()
    try:
        started = time.monotonic()
        result = subprocess.run([sys.executable, "-c", DAEMON_EXIT_HOST], capture_output=True,
                                text=True, env=exim_env(server, ca_file), timeout=120)
        ended = time.monotonic() - started
        mails = settled(server)
    finally:
        server.stop()
    assert result.returncode == 0 and result.stderr == "", result.stderr
    [recorded] = [int(line.split()[1]) for line in result.stdout.splitlines() if line.startswith("records")]
    print(json.dumps({"reports": 300, "mails": len(mails), "records": recorded,
                      "seconds to the end": round(ended, 1)}))
    # A report recorded as ended by the exit while the server may have had it
    # can be both in a mail and in a record; none is in neither, none twice in mails.
    assert len(mails) + recorded >= 300 and len(mails) <= 300
    assert len({m["Message-ID"] for m in mails}) == len(mails)


# An incident: 50 failures over 15 s (one recurs every 0.1 s, nine every
# second, forty fail once), digests every 5 s.
INCIDENT = KEEP_RECORDS + """
import threading, time
from drellintools.drellins.drellin import Drellin
def named(name):
    def f(): pass
    f.__name__ = name
    return f
funcs = [named(f"export_report_{i}") for i in range(50)]
made = 0
for tick in range(150):
    for i in range(50):
        if i == 0 or (i < 10 and tick % 10 == 0) or (i >= 10 and tick == (i - 10) * 3):
            Drellin.s(funcs[i], KeyError(tick), "tb", f"user{tick % 7}", tick)
            made += 1
    time.sleep(0.1)
print("reports", made, flush=True)
import atexit
atexit.register(lambda: print("records", sum(records), flush=True))
"""


def test_an_incident_under_a_providers_limits_arrives_in_few_mails(ca, ca_file):
    # 20 messages and 30 connections a minute, 5 connections at once with
    # retries: the first report of each failure alone, then each window's
    # digests together in one mail.
    server = Exim(ca, limited=True).start()
    try:
        started = time.monotonic()
        result = subprocess.run([sys.executable, "-c", INCIDENT], capture_output=True, text=True, timeout=600,
                                env=exim_env(server, ca_file, DRELLIN_SMTP_DIGEST="5",
                                             DRELLIN_SMTP_MAX_CONNECTIONS="5", DRELLIN_SMTP_TIMEOUT="300"))
        ended = time.monotonic() - started
        mails = settled(server)
    finally:
        server.stop()
    assert result.returncode == 0 and result.stderr == "", result.stderr
    reports = int(re.search(r"^reports (\d+)$", result.stdout, re.M).group(1))
    recorded = int(re.search(r"^records (\d+)$", result.stdout, re.M).group(1))
    counted = sum(int(m.get("X-Drellin-Occurrences", 1)) for m in mails)
    print(json.dumps({"reports": reports, "mails": len(mails), "occurrences in mails": counted,
                      "records": recorded, "seconds to the end": round(ended, 1)}))
    assert counted + recorded == reports
    assert counted >= 0.95 * reports and len(mails) <= 50 + 10
    # One chain a failure: its first report alone, no other single mail; every
    # mail names its failures.
    singles = [m["X-Drellin-Function"] for m in mails if "X-Drellin-Occurrences" not in m]
    assert sorted(singles) == sorted(f"__main__.export_report_{i}" for i in range(50))
    assert all(m.get_all("X-Drellin-Function") and m.get_all("X-Drellin-Error") for m in mails)
