"""A host whose threads are greenlets: gevent's monkey-patching, as
gunicorn's gevent worker runs it. Every wait of a report yields to the hub:
the host's greenlets run on, and none of them sees the module's errors."""

import json

import pytest

from scripted_smtp import ScriptedServer
from smtp_server import MailServer, notify_env, parse, server_context
from support import run_python

pytest.importorskip("gevent")

# The host: reports made from a greenlet, a ticker that measures the longest
# pause of the hub, and greenlets of the host that read from sockets all along
# (through SocketIO.readinto, as an HTTP client does).
HOST = """
from gevent import monkey
monkey.patch_all()
import gevent, json, logging, socket, sys, time
import drellintools
from drellintools.drellins.drellin import Drellin

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("drellintools.drellins.drellin").addHandler(Keep())

done = False
worst = 0.0
def ticker():
    global worst
    last = time.monotonic()
    while not done:
        gevent.sleep(0.005)
        now = time.monotonic()
        worst = max(worst, now - last)
        last = now

host_errors = []
reads = 0
def reader():
    global reads
    a, b = socket.socketpair()
    stream = a.makefile("rb", buffering=0)
    buffer = bytearray(1)
    try:
        while not done:
            b.sendall(b"x")
            stream.readinto(buffer)
            reads += 1
            gevent.sleep(0.01)
    except BaseException as error:
        host_errors.append(repr(error))

def handler():
    pass

{setup}
tasks = [gevent.spawn(ticker)] + [gevent.spawn(reader) for _ in range(10)]
gevent.sleep(0.05)
started = time.monotonic()
for i in range({reports}):
    Drellin.s(handler, ValueError(f"fault {{i}}"), "Traceback...", f"user{{i}}", i)
returned = time.monotonic() - started
{wait}
left = drellintools.flush(timeout=60)
done = True
gevent.joinall(tasks)
print(json.dumps({{"returned": returned, "worst": worst, "left": left, "records": records,
                  "host_errors": host_errors, "reads": reads}}))
"""


def run_host(env, reports, wait="", setup=""):
    result = run_python(HOST.format(reports=reports, wait=wait, setup=setup), env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture
def slow_server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    server.handler.delay = 2.0
    yield server
    server.stop()


def test_reports_yield_to_the_host_greenlets(slow_server, ca_file):
    # Six at once, four connections at most, two seconds a message: the
    # last two wait for a free connection on the hub, not on the OS thread.
    figures = run_host(notify_env(slow_server.port, ca_file), reports=6)
    assert figures["returned"] < 1.0, figures
    assert figures["worst"] < 0.1, figures
    assert figures["records"] == [] and figures["left"] == 0, figures
    assert figures["host_errors"] == [] and figures["reads"] > 100, figures
    assert len(slow_server.handler.messages) == 6


def test_digest_keeps_its_window_under_gevent(slow_server, ca_file):
    slow_server.handler.delay = 0
    env = dict(notify_env(slow_server.port, ca_file), DRELLIN_SMTP_DIGEST="3")
    figures = run_host(env, reports=10, wait="gevent.sleep(4)")
    assert figures["records"] == [] and figures["host_errors"] == [], figures
    assert figures["worst"] < 0.1, figures
    mails = [parse(m) for m in slow_server.handler.messages]
    assert sorted(int(m.get("X-Drellin-Occurrences", 1)) for m in mails) == [1, 9]


def test_a_dripping_greeting_ends_at_the_deadline_on_the_report_alone(ca, ca_file):
    # A connection factory that is not a class, and a server that drips its
    # greeting: the report ends at its deadline, while the host's own reads
    # on the same OS thread go on untouched.
    server = ScriptedServer(server_context(ca), ("drip", "BANNER"), faulty=100, drip=0.2)
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="3")
    try:
        figures = run_host(env, reports=1, wait="gevent.sleep(5)", setup="""
import smtplib
made = smtplib.SMTP
smtplib.SMTP = lambda *args, **kwargs: made(*args, **kwargs)
""")
    finally:
        server.stop()
    assert figures["host_errors"] == [] and figures["worst"] < 0.1, figures
    [record] = figures["records"]
    assert "dropped" in record and "deadline" in record, record
