"""Reports when the mail path is under strain: a deadline for the whole send,
an opt-in connection limit with retries, dated messages, a dropped report the
host can see through the module's logger, and the URL forms of the host."""

import email
import email.policy
import email.utils
import json
import time

import pytest

from scripted_smtp import ScriptedServer
from smtp_server import PASSWORD, USER, MailServer, free_port, notify_env, parse, server_context
from support import run_python

LOGGER = "drellintools.drellins.drellin"

REPORT = """
import logging, sys, threading, time
from drellintools.drellins.drellin import Drellin

def export(): pass

{setup}
started = time.monotonic()
callers = [threading.Thread(target=Drellin.s, args=(export, ValueError(f"report {{i}}"), "tb"))
           for i in range({count})]
for c in callers: c.start()
for c in callers: c.join()
for t in threading.enumerate()[1:]:
    t.join()
print(f"took {{time.monotonic() - started:.1f}}")
"""


def send_reports(port, ca_file, *, count=1, setup="", timeout=60, **settings):
    """Sends `count` reports from as many threads in a fresh interpreter and
    waits for every notification thread; returns (process, seconds taken)."""
    env = dict(notify_env(port, ca_file), **settings)
    result = run_python(REPORT.format(setup=setup, count=count), env=env, timeout=timeout)
    assert result.returncode == 0, result.stderr
    [taken] = [line.split()[1] for line in result.stdout.splitlines() if line.startswith("took ")]
    return result, float(taken)


@pytest.fixture
def scripted(ca):
    servers = []

    def make(fault, **options):
        servers.append(ScriptedServer(server_context(ca), fault, **options))
        return servers[-1]

    yield make
    for server in servers:
        server.stop()


def delivered_markers(server):
    return sorted(
        email.message_from_bytes(m, policy=email.policy.default).get_payload()[0].get_content().split("错误提示: ")[1].split("\n")[0]
        for m in server.delivered
    )


# --- the deadline -------------------------------------------------------------------------------


@pytest.mark.parametrize("fault", [("drip", "BANNER"), ("stall", "BANNER")], ids=["drip", "stall"])
def test_the_whole_send_ends_by_the_deadline(scripted, ca_file, fault):
    # A greeting dripped one byte every 0.5 s would take 15 s; each single
    # wait is far below the deadline, so only a deadline on the whole send ends it.
    server = scripted(fault)
    result, taken = send_reports(server.port, ca_file, DRELLIN_SMTP_TIMEOUT="2")
    assert result.stderr == "" and server.delivered == []
    assert 2 <= taken < 8


# The host's own smtplib.SMTP, as plain Python code would use it; each prints
# what it saw, so that the test knows it ran as written.
HOST_SMTP = {
    "a subclass connecting through its own _get_socket": """
import smtplib, socket
class Proxied(smtplib.SMTP):
    def _get_socket(self, host, port, timeout):
        print("own _get_socket", port != REAL_PORT)
        return socket.create_connection(("127.0.0.1", REAL_PORT), timeout)
smtplib.SMTP = Proxied
""",
    "a subclass with its own __new__": """
import smtplib
class Own(smtplib.SMTP):
    def __new__(cls, host, port, **kwargs):
        print("own __new__", host, port == REAL_PORT)
        return super().__new__(cls)
smtplib.SMTP = Own
""",
    "a class whose metaclass has its own __call__": """
import smtplib
class Meta(type):
    def __call__(cls, *args, **kwargs):
        print("own metaclass __call__")
        return super().__call__(*args, **kwargs)
class Metered(smtplib.SMTP, metaclass=Meta):
    pass
smtplib.SMTP = Metered
""",
    "a function": """
import smtplib
plain_smtp = smtplib.SMTP
def factory(*args, **kwargs):
    print("own factory")
    return plain_smtp(*args, **kwargs)
smtplib.SMTP = factory
""",
}


@pytest.mark.parametrize("setup", HOST_SMTP.values(), ids=list(HOST_SMTP))
def test_the_hosts_own_smtp_class_runs_as_written(scripted, ca_file, setup):
    server = scripted(None)
    port = server.port
    if "_get_socket" in setup:  # the setting names another port; the class connects to the real one
        port = free_port()
    result, _ = send_reports(port, ca_file, setup=f"REAL_PORT = {server.port}\n" + setup)
    assert len(server.delivered) == 1, result.stdout + result.stderr
    [line] = [line for line in result.stdout.splitlines() if line.startswith("own ")]
    assert line in ("own _get_socket True", "own __new__ localhost True", "own metaclass __call__",
                    "own factory")


HOST_SENDMAIL = {
    "a subclass that adds a header": """
import smtplib, sys
class Stamped(smtplib.SMTP):
    def sendmail(self, from_addr, to_addrs, msg, *args, **kwargs):
        sys.stdout.write(f"own sendmail {from_addr == to_addrs}\\n")  # one write: two threads print
        return super().sendmail(from_addr, to_addrs, "X-Host: stamped\\r\\n" + msg, *args, **kwargs)
smtplib.SMTP = Stamped
""",
    # The usual test of mail code: smtplib.SMTP patched, sendmail asserted on.
    "unittest.mock": """
import atexit, smtplib, unittest.mock
smtp = unittest.mock.patch("smtplib.SMTP").start()
# Made before the reports' threads touch it: a mock makes its children lazily,
# and two threads that reach one at once can each make their own.
connection = smtp.return_value.__enter__.return_value
connection.starttls, connection.login, connection.sendmail
def calls():
    for call in connection.sendmail.call_args_list:
        print("own sendmail", call.args[0] == call.args[1], "Subject:" in call.args[2])
atexit.register(calls)
""",
}


@pytest.mark.parametrize("setup", HOST_SENDMAIL.values(), ids=list(HOST_SENDMAIL))
def test_each_report_goes_through_the_hosts_sendmail_once(scripted, ca_file, setup):
    server = scripted(None)
    result, _ = send_reports(server.port, ca_file, count=2, setup=setup)
    calls = [line for line in result.stdout.splitlines() if line.startswith("own sendmail")]
    assert len(calls) == 2 and all(" False" not in call for call in calls), result.stdout
    if "Stamped" in setup:
        assert len(server.delivered) == 2 and all(b"X-Host: stamped" in m for m in server.delivered)
    else:
        assert server.connections == 0


HOST_CONNECTION = """
import atexit, smtplib, socket
service = socket.create_server(("127.0.0.1", 0))
held = []
class OwnConnection(smtplib.SMTP):
    # The host's own connection, opened on the sending thread as the send
    # starts, so that it is open whatever step the deadline cuts.
    def __init__(self, *args, **kwargs):
        held.append(socket.create_connection(service.getsockname()))
        super().__init__(*args, **kwargs)
smtplib.SMTP = OwnConnection
def check():
    service.settimeout(10)
    peer, _ = service.accept()
    held[0].sendall(b"still open")
    print("host connection", peer.recv(20))
atexit.register(check)
"""


def test_the_deadline_ends_the_smtp_connection_and_never_the_hosts_own(scripted, ca_file):
    # The server answers the message's end 5 s late; the deadline is 3 s.
    server = scripted(("slow", "END"))
    result, taken = send_reports(server.port, ca_file, setup=HOST_CONNECTION, DRELLIN_SMTP_TIMEOUT="3")
    assert "host connection b'still open'" in result.stdout, result.stdout + result.stderr
    assert 3 <= taken < 5


def test_an_audit_event_the_host_raises_changes_nothing(scripted, ca_file):
    server = scripted(None)
    setup = """
import smtplib, sys
class Audited(smtplib.SMTP):
    def _get_socket(self, host, port, timeout):
        sys.audit("socket.connect", object(), (host, port))
        return super()._get_socket(host, port, timeout)
smtplib.SMTP = Audited
"""
    result, _ = send_reports(server.port, ca_file, setup=setup)
    assert len(server.delivered) == 1, result.stdout + result.stderr


@pytest.mark.parametrize("factory", ["functools.partial(smtplib.SMTP)", "lambda *a, **k: plain_smtp(*a, **k)"],
                         ids=["partial", "function"])
def test_the_deadline_bounds_a_send_through_a_factory_that_is_not_a_class(scripted, ca_file, factory):
    server = scripted(("drip", "BANNER"))
    setup = f"import functools, smtplib\nplain_smtp = smtplib.SMTP\nsmtplib.SMTP = {factory}"
    result, taken = send_reports(server.port, ca_file, setup=setup, DRELLIN_SMTP_TIMEOUT="2")
    assert result.stderr == "" and server.delivered == []
    assert 2 <= taken < 8


TOOLS = """
import atexit, sys
print("tools before", [sys.monitoring.get_tool(i) for i in range(6)])
atexit.register(lambda: print("tools after", [sys.monitoring.get_tool(i) for i in range(6)]))
"""
HOST_TOOLS = "\nsys.monitoring.use_tool_id(3, 'profiler'); sys.monitoring.use_tool_id(4, 'debugger')"


@pytest.mark.parametrize("setup", ["", HOST_TOOLS, "\nimport smtplib\nsmtplib.SMTP = (lambda c: lambda *a, **k: c(*a, **k))(smtplib.SMTP)"],
                         ids=["smtplib's class", "the host holds tools 3 and 4", "a factory function"])
def test_the_deadline_takes_no_monitoring_tool_for_good(scripted, ca_file, setup):
    server = scripted(("drip", "BANNER"))
    result, taken = send_reports(server.port, ca_file, setup=TOOLS + setup, DRELLIN_SMTP_TIMEOUT="2")
    assert result.stderr == "" and server.delivered == [] and 2 <= taken < 8
    before, after = (line.partition(" [")[2] for line in result.stdout.splitlines() if line.startswith("tools "))
    host = "None, None, None, 'profiler', 'debugger', None]" if setup == HOST_TOOLS else before
    assert after == host  # every tool id the module took went back


def test_a_login_that_reconnects_is_still_bounded_by_the_deadline(scripted, ca_file):
    healthy, dripping = scripted(None), scripted(("drip", "BANNER"))
    setup = f"""
import smtplib
class Reconnecting(smtplib.SMTP):
    def login(self, user, password, **kwargs):
        self.close()
        self.connect("127.0.0.1", {dripping.port})  # a host's failover, to a server that drips
        return super().login(user, password, **kwargs)
smtplib.SMTP = Reconnecting
"""
    result, taken = send_reports(healthy.port, ca_file, setup=setup, DRELLIN_SMTP_TIMEOUT="3")
    assert result.stderr == "" and dripping.connections == 1 and 3 <= taken < 8


def test_a_forked_child_keeps_nothing_of_a_connecting_report(scripted, ca_file):
    server = scripted(("drip", "BANNER"))
    setup = """
import os, smtplib, sys
smtplib.SMTP = (lambda c: lambda *a, **k: c(*a, **k))(smtplib.SMTP)  # the guarded way
threading.Thread(target=Drellin.s, args=(export, ValueError(), "tb")).start()
time.sleep(0.5)  # the report reads the dripping greeting
pid = os.fork()
if pid == 0:
    print("child", sys.monitoring.get_tool(3), sys.monitoring.get_tool(4), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
"""
    result, _ = send_reports(server.port, ca_file, setup=setup, DRELLIN_SMTP_TIMEOUT="2")
    assert "child None None" in result.stdout, result.stdout + result.stderr


def test_the_hosts_default_socket_timeout_still_bounds_each_wait(scripted, ca_file):
    server = scripted(("stall", "BANNER"))
    result, taken = send_reports(server.port, ca_file, setup="import socket; socket.setdefaulttimeout(1)",
                                 DRELLIN_SMTP_TIMEOUT="20")
    assert result.stderr == "" and taken < 10


# --- the connection limit and retries -----------------------------------------------------------


def test_the_limit_holds_connections_and_every_report_arrives(scripted, ca_file):
    server = scripted(None, hold=0.3)
    send_reports(server.port, ca_file, count=8, DRELLIN_SMTP_MAX_CONNECTIONS="2")
    assert server.max_active <= 2
    assert delivered_markers(server) == sorted(f"report {i}" for i in range(8))


def test_without_the_limit_every_report_connects_at_once(scripted, ca_file):
    server = scripted(None, hold=0.5)
    send_reports(server.port, ca_file, count=6)
    assert server.max_active > 2 and len(server.delivered) == 6


@pytest.mark.parametrize(
    "fault",
    [
        ("BANNER", "421 4.3.2 too many connections"),
        ("MAIL", "451 4.3.0 try later"),
        ("RCPT", "450 4.2.0 mailbox busy"),
        ("DATA", "451 4.3.0 not now"),
        ("AUTH", "454 4.7.0 temporary authentication failure"),
        ("close", "MAIL"),
    ],
    ids=["421-greeting", "451-MAIL", "450-RCPT", "451-DATA", "454-AUTH", "closed-before-the-message"],
)
def test_transient_refusals_are_retried_with_the_limit(scripted, ca_file, fault):
    server = scripted(fault, faulty=2)
    send_reports(server.port, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="1")
    assert server.connections == 3 and len(server.delivered) == 1


# Hosts whose own sendmail hands the report over and then fails: the outcome
# is unknown, and the report is never sent again, retries or not.
ARCHIVING = """
import smtplib
class Archiving(smtplib.SMTP):
    def sendmail(self, from_addr, to_addrs, msg, *args, **kwargs):
        refused = super().sendmail(from_addr, to_addrs, msg, *args, **kwargs)
        super().sendmail(from_addr, ["archive@example.com"], msg)  # a copy for the archive
        return refused
smtplib.SMTP = Archiving
"""
PARTIAL = """
import smtplib
class Strict(smtplib.SMTP):
    def sendmail(self, from_addr, to_addrs, msg, *args, **kwargs):
        super().sendmail(from_addr, to_addrs, msg, *args, **kwargs)
        raise smtplib.SMTPRecipientsRefused({"cc@example.com": (450, b"mailbox busy")})
smtplib.SMTP = Strict
"""


@pytest.mark.parametrize("host, fault", [(ARCHIVING, ("again", "451 4.3.0 try later")), (PARTIAL, None)],
                         ids=["archive copy refused", "partial refusal raised"])
@pytest.mark.parametrize("limit", ["", "1"], ids=["at once", "with retries"])
def test_a_hosts_sendmail_that_fails_after_handing_over_is_never_sent_again(scripted, ca_file, host,
                                                                              fault, limit):
    server = scripted(fault, faulty=5)
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER + host,
                             DRELLIN_SMTP_MAX_CONNECTIONS=limit)
    [(_, message, _, _)] = logged(result)["records"]
    assert message.startswith("failure report for export: outcome unknown: SMTP")
    assert server.connections == 1 and len(server.delivered) == 1


def test_without_the_limit_a_refusal_is_not_retried(scripted, ca_file):
    server = scripted(("MAIL", "451 4.3.0 try later"))
    send_reports(server.port, ca_file)
    assert server.connections == 1 and server.delivered == []


@pytest.mark.parametrize("fault", [("RCPT", "550 5.1.1 no such user"), ("AUTH", "535 5.7.8 no")])
def test_permanent_refusals_are_not_retried(scripted, ca_file, fault):
    server = scripted(fault, faulty=5)
    send_reports(server.port, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="1")
    assert server.connections == 1 and server.delivered == []


@pytest.mark.parametrize(
    "fault, taken",
    [(("drop", "END"), 1), (("QUIT", "500 5.5.1 no"), 1), (("drop", "DATA"), 0)],
    ids=["closed-before-the-reply", "QUIT-refused", "closed-mid-message"],
)
def test_a_message_the_server_may_have_taken_is_never_sent_again(scripted, ca_file, fault, taken):
    # A connection closed while the message is handed over cannot tell whether
    # the server kept it: a duplicate is worse than a report lost in an outage.
    server = scripted(fault, faulty=5)
    send_reports(server.port, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="1")
    assert server.connections == 1 and len(server.delivered) == taken


def test_retries_stop_at_the_deadline(scripted, ca_file):
    server = scripted(("MAIL", "451 4.3.0 try later"), faulty=1000)
    result, taken = send_reports(server.port, ca_file, DRELLIN_SMTP_MAX_CONNECTIONS="1", DRELLIN_SMTP_TIMEOUT="3")
    assert server.delivered == [] and server.connections >= 2 and taken < 8


# --- dated messages ---------------------------------------------------------------------------


def test_messages_carry_date_and_message_id_after_the_three_headers(ca, ca_file):
    server = MailServer(tls_context=server_context(ca)).start()
    try:
        before = time.time()
        send_reports(server.port, ca_file)
        assert server.handler.wait_for(1)
    finally:
        server.stop()
    message = parse(server.handler.messages[0])
    assert [k for k in message.keys() if k in ("From", "To", "Subject", "Date", "Message-ID")] == [
        "From", "To", "Subject", "Date", "Message-ID"]
    when = email.utils.parsedate_to_datetime(message["Date"])
    assert when.tzinfo is not None and before - 2 <= when.timestamp() <= time.time() + 1
    assert message["Message-ID"].startswith("<") and message["Message-ID"].endswith("@drellin.test>")


# --- the dropped report, on the module's logger -----------------------------------------------

HANDLER = """
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelname, record.getMessage(), record.function, record.reason))
logging.getLogger("%s").addHandler(Keep())
root_records = []
class Root(logging.Handler):
    def emit(self, record):
        root_records.append(record)
logging.getLogger().addHandler(Root())
import atexit
atexit.register(lambda: print(json.dumps({"records": records, "root": len(root_records)})))
""" % LOGGER


def logged(result):
    """What the handlers of HANDLER saw, printed at exit."""
    [line] = [line for line in result.stdout.splitlines() if line.startswith("{")]
    return json.loads(line)


# The refusals get a deadline that a loaded machine's TLS and login never
# reach; the stall, a short one.
@pytest.mark.parametrize(
    "fault, deadline, reason",
    [
        (("AUTH", "535 5.7.8 authentication failed"), "30",
         "SMTPAuthenticationError: 535 (the server's reply to the login is not shown)"),
        (("RCPT", "550 5.1.1 no such user"), "30", "SMTPRecipientsRefused: "),
        (("stall", "BANNER"), "1.5", "TimeoutError: the send did not finish within the deadline of 1.5 s"),
    ],
    ids=["login", "recipient", "deadline"],
)
def test_a_dropped_report_gives_one_warning_to_the_modules_own_handlers(scripted, ca_file, fault, deadline,
                                                                          reason):
    server = scripted(fault)
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER,
                             DRELLIN_SMTP_TIMEOUT=deadline)
    out = logged(result)
    [(level, message, function, why)] = out["records"]
    assert level == "WARNING" and function == "export" and why.startswith(reason)
    assert message == f"failure report for export dropped: {why}"
    assert out["root"] == 1  # propagated to the host's own handlers
    assert PASSWORD not in result.stdout + result.stderr


@pytest.mark.parametrize("setup, shown", [("", False), ("logging.basicConfig()", True)],
                         ids=["nothing configured", "basicConfig"])
def test_the_record_reaches_the_hosts_logging_and_nothing_is_printed_unasked(scripted, ca_file, setup,
                                                                             shown):
    server = scripted(("AUTH", "535 5.7.8 authentication failed"))
    result, _ = send_reports(server.port, ca_file, DRELLIN_SMTP_TIMEOUT="30", setup=setup + """
import atexit
atexit.register(lambda: print([type(h).__name__ for h in logging.getLogger("%s").handlers]))
""" % LOGGER)
    assert ("WARNING:%s:failure report for export dropped: SMTPAuthenticationError" % LOGGER
            in result.stderr) is shown
    assert shown or result.stderr == ""  # logging's last resort never speaks for the module
    assert "['NullHandler']" in result.stdout


@pytest.mark.parametrize("limit", ["", "2"], ids=["at once", "with retries"])
def test_a_deadline_that_passes_while_the_server_takes_the_report_says_it_may_have_arrived(
        scripted, ca_file, limit):
    server = scripted(("slow", "END"))
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER,
                             DRELLIN_SMTP_TIMEOUT="2", DRELLIN_SMTP_MAX_CONNECTIONS=limit)
    [(_, message, _, why)] = logged(result)["records"]
    assert why == "TimeoutError: the deadline of 2 s passed while the server was taking the report: it may have arrived"
    assert message == f"failure report for export: outcome unknown: {why}"
    assert len(server.delivered) == 1 and server.connections == 1  # taken, and never sent again


@pytest.mark.parametrize("limit", ["", "2"], ids=["at once", "with retries"])
def test_a_message_kept_by_a_server_that_closes_before_its_reply_has_an_unknown_outcome(
        scripted, ca_file, limit):
    server = scripted(("drop", "END"))
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER,
                             DRELLIN_SMTP_MAX_CONNECTIONS=limit)
    [(_, message, _, why)] = logged(result)["records"]
    assert why.startswith("SMTPServerDisconnected")
    assert message == f"failure report for export: outcome unknown: {why}"
    assert len(server.delivered) == 1 and server.connections == 1  # kept, and never sent again


def test_a_refusal_is_retried_until_the_last_attempt_that_fits(scripted, ca_file):
    server = scripted(("MAIL", "451 4.3.0 try later"), faulty=1000)
    result, taken = send_reports(server.port, ca_file, setup="import json\n" + HANDLER,
                                 DRELLIN_SMTP_MAX_CONNECTIONS="1", DRELLIN_SMTP_TIMEOUT="8")
    [(_, _, _, why)] = logged(result)["records"]
    # The last refusal is the reason; on a loaded machine the last attempt
    # may not finish its TLS and login in the second left, and then the
    # deadline is, after as many attempts.
    assert why.startswith(("SMTPSenderRefused: 451 4.3.0 try later (after ",
                           "TimeoutError: the send did not finish within the deadline of 8 s (after ")), why
    # The pauses double (half to all of 0.5, 1, 2, 4 s): the last attempt
    # starts one second before the deadline, where no pause fits any more.
    starts = [at - server.connected_at[0] for at in server.connected_at]
    assert 4 <= len(starts) <= 7, starts
    assert 6.4 < starts[-1] < 7.3, starts
    assert int(why.split("(after ")[1].split()[0]) == len(starts)


@pytest.mark.parametrize("limit", ["", "unlimited"], ids=["the default limit", "no limit"])
def test_without_retries_a_refusal_holds_no_other_report(scripted, ca_file, limit):
    # Each report refused after its message: each ends at once, on its own.
    server = scripted(("END", "451 4.3.0 try later"), faulty=1000)
    result, taken = send_reports(server.port, ca_file, count=20, setup="import json\n" + HANDLER,
                                 DRELLIN_SMTP_MAX_CONNECTIONS=limit, DRELLIN_SMTP_TIMEOUT="60", timeout=120)
    records = logged(result)["records"]
    assert server.connections == 20 and len(records) == 20
    assert all(why.startswith("SMTPDataError: 451 4.3.0 try later") for _, _, _, why in records)
    assert taken < 40  # held by nothing: a back-off would hold them for the deadline (60 s)


def test_a_deferred_message_waits_alone(scripted, ca_file):
    # Greylisting: each message is refused the first time. Each report waits
    # its own pause, not one that every deferral lengthens for all.
    server = scripted(("defer", "END"), faulty=1000)
    _, taken = send_reports(server.port, ca_file, count=20, DRELLIN_SMTP_MAX_CONNECTIONS="5",
                            DRELLIN_SMTP_TIMEOUT="60", timeout=120)
    assert len(server.delivered) == 20 and server.connections == 40
    assert taken < 40  # a pause lengthened by every deferral held them 120 s and more


WAIT_ON_THE_MAIN_THREAD = """
import os, signal, threading, time
from drellintools.drellins.drellin import Drellin, _send_test_mail
# Python's own Ctrl-C handler, even where the parent ignores SIGINT (a job
# that a shell without job control started in the background) and the
# interpreter then leaves it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
Drellin.s(len, ValueError(), "tb")  # takes the one connection, and the server stalls
time.sleep(0.5)
def interrupt():
    global sent_at
    time.sleep(0.5)
    sent_at = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    _send_test_mail("body")  # waits for the connection on the main thread
except KeyboardInterrupt:
    woke = time.monotonic() - sent_at
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print("interrupted after", woke, flush=True)
os._exit(0)
"""


def test_a_wait_for_a_connection_on_the_main_thread_wakes_for_ctrl_c(scripted, ca_file):
    server = scripted(("stall", "BANNER"))
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_MAX_CONNECTIONS="1", DRELLIN_SMTP_TIMEOUT="20")
    result = run_python(WAIT_ON_THE_MAIN_THREAD, env=env, timeout=60)
    lines = [line for line in result.stdout.splitlines() if line.startswith("interrupted after")]
    assert len(lines) == 1, result.stdout + result.stderr
    assert float(lines[0].split()[-1]) < 0.3, result.stdout + result.stderr  # waits wake every 50 ms


def test_reports_refused_together_back_off_together(scripted, ca_file):
    # A provider's rate limit: at most 4 connections in any 2 seconds. The
    # reports waiting behind a refusal wait with it, so that the refusals
    # stay few: at most two connections for each report delivered.
    server = scripted(None, rate=(4, 2.0))
    send_reports(server.port, ca_file, count=16, DRELLIN_SMTP_MAX_CONNECTIONS="4", DRELLIN_SMTP_TIMEOUT="120",
                 timeout=180)
    assert len(server.delivered) == 16
    assert server.connections <= 2 * 16, (server.connections, server.refused)


def test_the_retry_count_is_in_the_reason(scripted, ca_file):
    server = scripted(("MAIL", "451 4.3.0 try later"), faulty=1000)
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER,
                             DRELLIN_SMTP_MAX_CONNECTIONS="1", DRELLIN_SMTP_TIMEOUT="3")
    [(_, _, _, why)] = logged(result)["records"]
    # The last refusal, or the deadline when it passed during the last attempt
    # (on a slow machine): either way with the number of attempts.
    assert why.startswith(("SMTPSenderRefused: 451 4.3.0 try later (after ",
                           "TimeoutError: the send did not finish within the deadline of 3 s (after "))
    assert why.endswith(" attempts)") and int(why.split("(after ")[1].split()[0]) >= 2


@pytest.mark.parametrize("reply", ["535 5.7.8 you sent {echo}", "535 5.7.8 bad password " + PASSWORD])
def test_no_record_shows_what_the_server_answered_to_the_login(scripted, ca_file, reply):
    server = scripted(("AUTH", reply))
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER)
    [(_, message, _, why)] = logged(result)["records"]
    assert why == "SMTPAuthenticationError: 535 (the server's reply to the login is not shown)"
    assert PASSWORD not in result.stdout + result.stderr and "you sent" not in message


def test_a_short_code_mangles_no_reason(scripted, ca_file):
    server = scripted(("BANNER", "421 4.3.2 service not available"))
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER, DRELLIN_AUTH_CODE="e")
    [(_, _, _, why)] = logged(result)["records"]
    assert why == "SMTPConnectError: 421 4.3.2 service not available"


def test_a_handler_that_raises_never_stops_the_thread(scripted, ca_file):
    server = scripted(("AUTH", "535 5.7.8 authentication failed"))
    setup = """
class Raising(logging.Handler):
    def handle(self, record):
        raise RuntimeError("handler broke")
logging.getLogger("%s").addHandler(Raising())
""" % LOGGER
    result, _ = send_reports(server.port, ca_file, setup=setup)
    assert result.stderr == ""


def test_a_delivered_report_logs_nothing(scripted, ca_file):
    server = scripted(None)
    result, _ = send_reports(server.port, ca_file, setup="import json\n" + HANDLER)
    assert len(server.delivered) == 1
    assert logged(result)["records"] == []


# --- the host setting's URL forms, and what the module parsed ----------------------------------


def test_smtps_url_speaks_tls_from_the_first_byte_on_any_port(ca, ca_file):
    server = MailServer(implicit_tls=server_context(ca)).start()
    try:
        result, _ = send_reports(server.port, ca_file, DRELLIN_SMTP_HOST=f"smtps://localhost:{server.port}")
        assert server.handler.wait_for(1)
    finally:
        server.stop()
    assert result.stderr == "" and server.handler.logins == [(USER.encode(), PASSWORD.encode())]


def test_smtp_url_speaks_starttls(ca, ca_file):
    server = MailServer(tls_context=server_context(ca)).start()
    try:
        send_reports(server.port, ca_file, DRELLIN_SMTP_HOST=f"smtp://localhost:{server.port}")
        assert server.handler.wait_for(1)
    finally:
        server.stop()


@pytest.mark.parametrize(
    "env, expected, problems",
    [
        ({"DRELLIN_SMTP_HOST": "mail.example"}, ("mail.example", 0, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "mail.example:465"}, ("mail.example", 465, "implicit", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "smtps://mail.example"}, ("mail.example", 465, "implicit", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "smtps://mail.example:2465"}, ("mail.example", 2465, "implicit", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "smtp://mail.example:465"}, ("mail.example", 465, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "smtp://[::1]:2525"}, ("::1", 2525, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "::1"}, ("::1", 0, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "smtps://user@mail.example"}, (None, None, None, 300.0, 4), 1),
        ({"DRELLIN_SMTP_HOST": "smtp://mail.example:99999"}, (None, None, None, 300.0, 4), 1),
        ({"DRELLIN_SMTP_TIMEOUT": "2.5", "DRELLIN_SMTP_MAX_CONNECTIONS": "10"}, ("h", 0, "starttls", 2.5, 10), 0),
        ({"DRELLIN_SMTP_TIMEOUT": "nonsense", "DRELLIN_SMTP_MAX_CONNECTIONS": "0"}, ("h", 0, "starttls", 300.0, 4), 2),
        ({"DRELLIN_SMTP_TIMEOUT": "-1", "DRELLIN_SMTP_MAX_CONNECTIONS": "2.5"}, ("h", 0, "starttls", 300.0, 4), 2),
        ({"DRELLIN_SMTP_TIMEOUT": "inf", "DRELLIN_SMTP_MAX_CONNECTIONS": "1e3"}, ("h", 0, "starttls", 300.0, 4), 2),
        ({"DRELLIN_SMTP_MAX_CONNECTIONS": "unlimited"}, ("h", 0, "starttls", 300.0, None), 0),
        ({"DRELLIN_SMTP_MAX_CONNECTIONS": "Unlimited"}, ("h", 0, "starttls", 300.0, None), 0),
        ({"DRELLIN_SMTP_HOST": "[::1]:2525"}, ("::1", 2525, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "[::1]"}, ("::1", 0, "starttls", 300.0, 4), 0),
        ({"DRELLIN_SMTP_HOST": "[::1]x"}, (None, None, None, 300.0, 4), 1),
        # read as float() reads text
        ({"DRELLIN_SMTP_TIMEOUT": " 5 "}, ("h", 0, "starttls", 5.0, 4), 0),
        ({"DRELLIN_SMTP_TIMEOUT": "1_000"}, ("h", 0, "starttls", 1000.0, 4), 0),
        ({"DRELLIN_SMTP_TIMEOUT": "\uff15"}, ("h", 0, "starttls", 5.0, 4), 0),
        ({"DRELLIN_SMTP_TIMEOUT": "nan"}, ("h", 0, "starttls", 300.0, 4), 1),
        # at most a day: past it, a problem and the default
        ({"DRELLIN_SMTP_TIMEOUT": "86400"}, ("h", 0, "starttls", 86400.0, 4), 0),
        ({"DRELLIN_SMTP_TIMEOUT": "86400.5"}, ("h", 0, "starttls", 300.0, 4), 1),
        ({"DRELLIN_SMTP_TIMEOUT": "9.3e9"}, ("h", 0, "starttls", 300.0, 4), 1),
        ({"DRELLIN_SMTP_TIMEOUT": "1e300"}, ("h", 0, "starttls", 300.0, 4), 1),
    ],
)
def test_the_parsed_settings(env, expected, problems):
    env = {"DRELLIN_SMTP_HOST": "h", "DRELLIN_MAIL_ACCOUNT": "a@b", "DRELLIN_AUTH_CODE": "secret-code",
           "DRELLIN_SMTP_TIMEOUT": "", "DRELLIN_SMTP_MAX_CONNECTIONS": "", **env}
    result = run_python("import json, drellintools.drellins.drellin as m; print(json.dumps(m._mail_settings()))", env=env)
    parsed = json.loads(result.stdout)
    assert (parsed["host"], parsed["port"], parsed["tls"], parsed["deadline"], parsed["max_connections"]) == expected
    # retries only where a limit was set
    limit = env["DRELLIN_SMTP_MAX_CONNECTIONS"]
    assert parsed["retries"] == (limit.isdigit() and 0 < int(limit) <= 100000)
    assert parsed["auth_code_set"] is True and "secret-code" not in result.stdout
    assert len(parsed["problems"]) == problems, parsed["problems"]


# --- the exit and flush ------------------------------------------------------------------------

EXIT_STORM = """
import atexit, logging, threading
from drellintools.drellins.drellin import Drellin
recorded = []
class Keep(logging.Handler):
    def emit(self, record):
        recorded.append((record.getMessage(), record.occurrences))
logging.getLogger().addHandler(Keep())
atexit.register(lambda: print("recorded", recorded, flush=True))
def export(): pass
made = threading.Semaphore(0)
def caller(i):  # a daemon, as ThreadingHTTPServer's handlers are
    Drellin.s(export, ValueError(f"report {i}"), "tb")
    made.release()
for i in range(20):
    threading.Thread(target=caller, args=(i,), daemon=True).start()
for i in range(20):
    made.acquire()
# the main thread returns: the interpreter does not wait for daemon threads
"""


def test_reports_of_daemon_threads_are_mailed_or_recorded_at_exit(scripted, ca_file):
    server = scripted(None, hold=0.5)
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_MAX_CONNECTIONS="1",
               DRELLIN_SMTP_EXIT_BUDGET="1.5")
    result = run_python(EXIT_STORM, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    [line] = [line for line in result.stdout.splitlines() if line.startswith("recorded ")]
    recorded = eval(line.partition(" ")[2])
    assert all(message == "failure report for export dropped: RuntimeError: the process exited "
               "before the report was sent" and n == 1 for message, n in recorded), recorded
    # one connection at a time, each held 0.5 s: the budget sends a few at most
    assert len(server.delivered) < 20 and len(server.delivered) + len(recorded) == 20


def test_flush_waits_for_the_reports_in_flight_and_says_how_many_are_left(scripted, ca_file):
    healthy, stalled = scripted(None, hold=0.3), scripted(("stall", "BANNER"), faulty=5)
    code = """
import drellintools, threading, time
from drellintools.drellins.drellin import Drellin
def export(): pass
for i in range(3):
    Drellin.s(export, ValueError(f"report {i}"), "tb")
started = time.monotonic()
print("left", drellintools.flush(%s), round(time.monotonic() - started))
"""
    for server, timeout, left in ((healthy, "None", 0), (stalled, "timeout=1", 3)):
        env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="3")  # the exit waits for them
        result = run_python(code % timeout, env=env, timeout=60)
        assert result.returncode == 0, result.stderr
        assert f"left {left} " in result.stdout
    assert len(healthy.delivered) == 3


def test_a_report_from_an_atexit_function_with_digests_on(scripted, ca_file):
    server = scripted(None)
    code = """
import atexit
def report():
    from drellintools.drellins.drellin import Drellin  # imported while the interpreter shuts down
    def export(): pass
    for i in range(3):
        Drellin.s(export, ValueError(f"report {i}"), "tb")
atexit.register(report)
"""
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST="60")
    result = run_python(code, env=env, timeout=60)
    # Import and `s` work there; each report goes on its own (no window is left
    # to wait for), on a thread that the ending interpreter may cut off, as it
    # would cut off the thread of plain Python's `s`.
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_the_documented_test_of_a_host_with_a_mock_of_smtplib(ca_file):
    # The recipe of the reference: the mock's shape, flush, and the record.
    code = """
import email, logging
from unittest import mock
import drellintools
from drellintools.drellins.drellin import Drellin
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger().addHandler(Keep())
def export(): ...
with mock.patch("smtplib.SMTP") as smtp:
    Drellin.s(export, ValueError("boom"), "traceback text", "alice")
    print("left", drellintools.flush(timeout=10))
server = smtp.return_value.__enter__.return_value
[call] = server.sendmail.call_args_list
body = email.message_from_string(call.args[2]).get_payload()[0].get_payload(decode=True)
print("boom" in body.decode())
with mock.patch("smtplib.SMTP") as smtp:
    smtp.return_value.__enter__.return_value.login.side_effect = OSError("refused")
    Drellin.s(export, ValueError("boom"), "traceback text")
    drellintools.flush(timeout=10)
print(records)
"""
    result = run_python(code, env=notify_env(25, ca_file), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "left 0", "True", "['failure report for export dropped: OSError: refused']"]


def test_reports_share_one_verifying_context_until_the_ca_store_changes(scripted, ca_file, tmp_path):
    # Loading the CA store is most of a report's own work: it is done once,
    # and again when SSL_CERT_FILE names another file or the file changes.
    server = scripted(("MAIL", "250 OK"), faulty=0)
    copy = tmp_path / "ca-copy.pem"
    copy.write_bytes(open(ca_file, "rb").read())
    result, _ = send_reports(server.port, ca_file, count=0, setup=f"""
import os, ssl
made = []
create = ssl.create_default_context
def counted(*args, **kwargs):
    made.append(os.environ["SSL_CERT_FILE"])
    return create(*args, **kwargs)
ssl.create_default_context = counted
def report(i):
    Drellin.s(export, ValueError(i), "tb")
    for t in threading.enumerate()[1:]:
        t.join()
for i in range(3):
    report(i)
os.environ["SSL_CERT_FILE"] = {str(copy)!r}
report(3)
report(4)
with open({str(copy)!r}, "a") as f:
    f.write("\\n")
os.utime({str(copy)!r}, ns=(1, 1))
report(5)
print("made", [os.path.basename(path) for path in made])
""")
    assert "made ['ca.pem', 'ca-copy.pem', 'ca-copy.pem']" in result.stdout, result.stdout
    assert len(server.delivered) == 6
