import datetime
import os
import pathlib
import re
import subprocess
import sys
import json
import textwrap
import threading
import time
import types

import pytest

from support import expected_body, run_python
from smtp_server import implicit_tls_on_465, PASSWORD, USER, MailServer, make_ca, notify_env, parse, server_context
import drellintools.drellins.drellin as drellin
from drellintools.drellins.drellin import Drellin

SUBJECT = "【德雷林测试平台】"


@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def notify(port, body, ca_file, *, password=PASSWORD, timeout=30, host="localhost", env=None):
    """Runs `body` (which calls Drellin.s) in a fresh interpreter configured for the
    server, waits for every notification thread, and returns the process result;
    the module's records are in its last line of output ("records: [...]")."""
    env = dict(notify_env(port, ca_file, password=password, host=host), **(env or {}))
    code = (
        "import sys, threading, time, json, logging\n"
        "from drellintools.drellins.drellin import Drellin\n"
        "_records = []\n"
        "class _Keep(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        _records.append(record.getMessage())\n"
        "logging.getLogger('drellintools.drellins.drellin').addHandler(_Keep())\n"
        + textwrap.dedent(body)
        + textwrap.dedent(
            """
            for thread in threading.enumerate():
                if thread is not threading.main_thread():
                    thread.join(20)
            print("threads left:", [t.name for t in threading.enumerate()][1:])
            print("records:", json.dumps(_records))
            """
        )
    )
    result = run_python(code, env=env, timeout=timeout)
    assert result.returncode == 0, result.stderr
    assert "threads left: []" in result.stdout
    return result


def records_of(result):
    """The module's records in a process that notify() ran."""
    [line] = [line for line in result.stdout.splitlines() if line.startswith("records: ")]
    return json.loads(line[len("records: "):])


def body_of(message):
    [part] = message.get_payload()
    assert part.get_content_type() == "text/plain"
    return part.get_content()


def take_time(body):
    match = re.search(r"触发时间：(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\n", body)
    assert match, body
    return match.group(1)


def test_mail_is_delivered_over_verified_tls(server, ca_file):
    before = datetime.datetime.now().replace(microsecond=0)
    result = notify(
        server.port,
        """
        def failing_view(): pass
        try:
            raise ValueError("库存不足")
        except ValueError as exc:
            Drellin.s(failing_view, exc, "Traceback: line 1", "张三", 1, "two", page=3)
        """,
        ca_file,
    )
    after = datetime.datetime.now()
    assert result.stderr == ""
    assert server.handler.wait_for(1)
    [envelope] = server.handler.messages
    assert envelope.mail_from == USER and envelope.rcpt_tos == [USER]
    assert server.handler.logins == [(USER.encode(), PASSWORD.encode())]

    raw_subject = re.search(rb"^Subject: (.*)$", envelope.original_content, re.M).group(1)
    assert raw_subject.startswith(b"=?utf-8?")  # RFC 2047
    message = parse(envelope)
    assert (message["From"], message["To"], message["Subject"]) == (USER, USER, SUBJECT)
    assert message.get_content_type() == "multipart/mixed"

    body = body_of(message)
    when = take_time(body)
    assert before <= datetime.datetime.strptime(when, "%Y-%m-%d %H:%M:%S") <= after
    assert body == expected_body(
        "张三", when, "failing_view", "<class 'ValueError'>", "库存不足", "Traceback: line 1",
        "(1, 'two')", "{'page': 3}",
    )


REFERENCE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "reference.md"


def text_lines(text):
    """The lines of a body as a mail reader shows them: trailing blanks and
    blank lines at either end left out."""
    return [line.rstrip() for line in text.strip().split("\n")]


def test_a_report_reads_as_the_readme_sample(server, ca_file):
    sample = re.search(r"A sample report.*?```text\n(.*?)```", REFERENCE.read_text(), re.S).group(1)
    headers, sample_body = sample.split("\n\n", 1)
    notify(
        server.port,
        """
        def export(*args, **kwargs): pass
        try:
            1 / 0
        except ZeroDivisionError as exc:
            Drellin.s(export, exc, "Traceback (most recent call last): ...", "alice", [], fmt="xlsx")
        """,
        ca_file,
    )
    assert server.handler.wait_for(1)
    message = parse(server.handler.messages[0])
    assert message["Subject"] in headers
    body = body_of(message).replace(take_time(body_of(message)), take_time(sample_body + "\n"))
    assert text_lines(body) == text_lines(sample_body)


def test_binding_error_starts_no_thread():
    before = threading.active_count()
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'username'"):
        Drellin.s(len, ValueError(), "tb", (1,), username="again")
    assert threading.active_count() == before


@pytest.mark.parametrize("subject_setting, subject", [
    (None, SUBJECT),
    ("function", SUBJECT + " __main__.Store.export errors.QuotaError"),
])
def test_every_mail_names_its_failure_in_headers(server, ca_file, subject_setting, subject):
    env = {"DRELLIN_SMTP_SUBJECT": subject_setting} if subject_setting else {}
    notify(server.port, """
import types
errors = types.ModuleType("errors")
class QuotaError(Exception): pass
QuotaError.__module__ = "errors"
class Store:
    def export(self): pass
Drellin.s(Store.export, QuotaError("full"), "tb")
""", ca_file, env=env)
    assert server.handler.wait_for(1)
    message = parse(server.handler.messages[0])
    assert message["Subject"] == subject
    assert message["X-Drellin-Function"] == "__main__.Store.export"
    assert message["X-Drellin-Error"] == "errors.QuotaError"


@pytest.mark.parametrize("code", [None, PASSWORD], ids=["no code", "with a code"])
def test_plain_smtp_to_a_loopback_catcher(ca_file, code):
    # A local mail catcher: no TLS; a login only where a code is set.
    server = MailServer(auth="plain" if code else False).start()
    try:
        env = {"DRELLIN_SMTP_HOST": f"smtp+plain://127.0.0.1:{server.port}"}
        if not code:
            env["DRELLIN_AUTH_CODE"] = ""
        result = notify(server.port, "Drellin.s(len, ValueError('x'), 'tb')\n", ca_file, env=env)
        assert server.handler.wait_for(1)
    finally:
        server.stop()
    assert records_of(result) == []
    assert server.handler.logins == ([(USER.encode(), PASSWORD.encode())] if code else [])


@pytest.mark.parametrize("host", ["smtp+plain://mail.example.com:25", "smtp+plain://10.0.0.1",
                                  "smtp+plain://127.0.0.1.example.com"])
def test_plain_smtp_is_refused_for_any_host_that_is_not_loopback(ca_file, host):
    result = notify(25, "Drellin.s(len, ValueError('x'), 'tb')\n", ca_file,
                    env={"DRELLIN_SMTP_HOST": host})
    [record] = records_of(result)
    assert "plain SMTP (smtp+plain://) is refused for a host that is not loopback" in record


def test_content_keyword_replaces_the_body(server, ca_file):
    notify(server.port, "Drellin.s(object(), None, None, content='自定义内容 only')\n", ca_file)
    assert server.handler.wait_for(1)
    message = parse(server.handler.messages[0])
    assert message["Subject"] == SUBJECT
    assert body_of(message) == "自定义内容 only"


@pytest.mark.parametrize(
    "call",
    [
        "Drellin.s(len, ValueError(), 'tb', content=['not', 'text'])",  # MIMEText rejects it
    ],
)
def test_composition_failures_send_nothing(server, ca_file, call):
    # The record comes after the report's thread gave up, before any connection.
    result = notify(server.port, call + "\n", ca_file)
    assert result.stderr == ""
    [record] = records_of(result)
    assert record.startswith("failure report for len dropped: "), record
    assert server.handler.messages == [] and server.handler.logins == []


def test_untrusted_certificate_sends_no_login(server, ca_file, ca, tmp_path):
    other = make_ca()
    other_file = tmp_path / "other.pem"
    other.cert_pem.write_to_path(str(other_file))
    result = notify(server.port, "Drellin.s(len, ValueError(), 'tb')\n", str(other_file))
    assert result.stderr == ""
    assert server.handler.logins == [] and server.handler.messages == []


def test_certificate_for_another_name(ca, ca_file):
    server = MailServer(tls_context=server_context(ca, name="mail.elsewhere.test")).start()
    try:
        result = notify(server.port, "Drellin.s(len, ValueError(), 'tb')\n", ca_file)
    finally:
        server.stop()
    assert result.stderr == "" and server.handler.logins == []


def test_server_without_starttls(ca_file):
    server = MailServer(tls_context=None).start()
    try:
        result = notify(server.port, "Drellin.s(len, ValueError(), 'tb')\n", ca_file)
    finally:
        server.stop()
    assert result.stderr == "" and server.handler.logins == []


def test_login_refused(server, ca_file):
    result = notify(server.port, "Drellin.s(len, ValueError(), 'tb')\n", ca_file, password="wrong")
    assert result.stderr == ""
    assert server.handler.logins  # smtplib tries each mechanism the server offers
    assert set(server.handler.logins) == {(USER.encode(), b"wrong")}
    assert server.handler.messages == []


def test_message_refused(server, ca_file):
    server.handler.refuse = "554 refused"
    result = notify(server.port, "Drellin.s(len, ValueError(), 'tb')\n", ca_file)
    assert result.stderr == "" and server.handler.messages == []


def test_nothing_listening(ca_file):
    from smtp_server import free_port

    result = notify(free_port(), "Drellin.s(len, ValueError(), 'tb')\n", ca_file)
    assert result.stderr == ""


def test_missing_settings_drop_the_mail(server, ca_file):
    result = run_python(
        """
        import threading
        from drellintools.drellins.drellin import Drellin
        Drellin.s(len, ValueError(), 'tb')
        for t in threading.enumerate()[1:]:
            t.join(20)
        print("ok")
        """,
        env={"DRELLIN_SMTP_HOST": "", "DRELLIN_MAIL_ACCOUNT": "", "DRELLIN_AUTH_CODE": ""},
    )
    assert result.returncode == 0 and result.stdout == "ok\n" and result.stderr == ""


def test_s_returns_at_once_and_thread_follows_caller(server, ca_file):
    before = len(server.handler.messages)
    server.handler.release.clear()  # the server stalls at DATA until released
    # Inspect the threads while the server stalls, then release it.
    code = """
        import logging, threading, time
        from drellintools.drellins.drellin import Drellin
        # A report dropped early says why (on stderr), should the listing miss it.
        logging.getLogger("drellintools.drellins.drellin").addHandler(logging.StreamHandler())
        start = time.monotonic()
        assert Drellin.s(len, ValueError(), "tb") is None
        print("fast", time.monotonic() - start < 1.0)
        def from_daemon():
            Drellin.s(len, ValueError(), "tb")
        helper = threading.Thread(target=from_daemon, daemon=True)
        helper.start(); helper.join(10)
        time.sleep(0.2)
        print(sorted((t.name.endswith("(ss)"), t.daemon) for t in threading.enumerate()[1:]))
        """
    env = dict(os.environ, **notify_env(server.port, ca_file))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.1)
    try:
        out, err = proc.communicate(timeout=2)
        pytest.fail(f"the process ended while mail was stalled: {out} {err}")
    except subprocess.TimeoutExpired:
        pass
    server.handler.release.set()
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "fast True"
    assert lines[1] == "[(True, False), (True, True)]", out + err
    # The non-daemon report held the exit until it was sent; the daemon one
    # may have been cut off by it.
    assert server.handler.wait_for(before + 1)


def test_concurrent_calls_each_send_a_mail(server, ca_file):
    notify(
        server.port,
        """
        def f(): pass
        callers = [threading.Thread(target=Drellin.s, args=(f, ValueError(i), "tb", f"user{i}"))
                   for i in range(8)]
        for c in callers: c.start()
        for c in callers: c.join(10)
        """,
        ca_file,
    )
    assert server.handler.wait_for(8)
    users = sorted(re.search(r"触发用户：(\S+)", body_of(parse(m))).group(1)
                   for m in server.handler.messages)
    assert users == sorted(f"user{i}" for i in range(8))


def test_exit_while_daemon_notification_waits(server, ca_file):
    server.handler.release.clear()
    result = run_python(
        """
        import threading, time
        from drellintools.drellins.drellin import Drellin
        helper = threading.Thread(target=lambda: Drellin.s(len, ValueError(), "tb"), daemon=True)
        helper.start(); helper.join(10)
        time.sleep(0.3)  # the notification thread is now waiting on the stalled server
        print("exiting")
        """,
        env=notify_env(server.port, ca_file),
    )
    server.handler.release.set()
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n" and result.stderr == ""


def test_secret_is_not_exposed(ca_file):
    result = run_python(
        """
        import gc, sys
        import drellintools.drellins.drellin as m
        text = repr(vars(m)) + repr(vars(m.Drellin)) + repr(dir(m)) + repr(m._mail_settings())
        print("hunter2hunter2xx" in text)
        """,
        env={"DRELLIN_AUTH_CODE": "hunter2hunter2xx"},
    )
    assert result.stdout == "False\n"


def test_s_starts_its_thread_through_the_threading_global(monkeypatch):
    made = []

    class FakeThread:
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))

        def start(self):
            made.append("started")

    monkeypatch.setattr(drellin, "threading", types.SimpleNamespace(Thread=FakeThread))
    monkeypatch.setattr(drellin, "Thread", None)  # the module-level name is not used
    assert drellin.Drellin.s(len, ValueError(), "tb", "u", 1, k=2) is None
    [(args, kwargs), started] = made
    assert args == () and list(kwargs) == ["target"] and started == "started"
    ss = kwargs["target"]
    assert (ss.__name__, ss.__qualname__, ss.__module__) == (
        "ss", "Drellin.s.<locals>.ss", "drellintools.drellins.drellin",
    )


# --- reports that survive odd values, port 465, a bounded wait, unusable settings -------------

ODD_VALUES = """
import functools
class Broken(Exception):
    def __str__(self): raise ValueError("no text")
class Unformattable:
    def __format__(self, fmt): raise RuntimeError("no format")
    def __repr__(self): raise RuntimeError("no repr")
class CallableThing:
    def __call__(self): pass
    def __repr__(self): return "<callable thing>"
class NoName:
    @property
    def __name__(self): raise KeyError("no name")
    def __repr__(self): return "<no name>"
"""


@pytest.mark.parametrize(
    "call, fields",
    [
        (
            "Drellin.s(f, KeyError('k'), 'tb')",
            ("None", "f", "<class 'KeyError'>", "'k'", "tb", "()", "{}"),
        ),
        (
            "Drellin.s(f, 'plain text', 12, 'u', (1, 2), {'a': 1})",
            ("u", "f", "<class 'str'>", "plain text", "12", "((1, 2), {'a': 1})", "{}"),
        ),
        (
            "Drellin.s(func=f, error=1, trace=None, username='x', args=1, kwargs=2, content='')",
            ("x", "f", "<class 'int'>", "1", "None", "()", "{'args': 1, 'kwargs': 2, 'content': ''}"),
        ),
        (
            "Drellin.s(f, 0, 0, content=None)",
            ("None", "f", "<class 'int'>", "0", "0", "()", "{'content': None}"),
        ),
        # values whose formatting fails or that have no name
        (
            "Drellin.s(functools.partial(len), ValueError('x'), 'tb')",
            ("None", "functools.partial(<built-in function len>)", "<class 'ValueError'>", "x", "tb", "()", "{}"),
        ),
        (
            "Drellin.s(CallableThing(), ValueError('x'), 'tb')",
            ("None", "<callable thing>", "<class 'ValueError'>", "x", "tb", "()", "{}"),
        ),
        (
            "Drellin.s(NoName(), Broken(), 'tb', Unformattable())",
            ("<unprintable Unformattable object>", "<no name>", "<class '__main__.Broken'>",
             "<unprintable Broken object>", "tb", "()", "{}"),
        ),
        (
            "Drellin.s(len, 1, Unformattable(), 'u', Unformattable(), k=Unformattable())",
            ("u", "len", "<class 'int'>", "1", "<unprintable Unformattable object>",
             "<unprintable tuple object>", "<unprintable dict object>"),
        ),
    ],
)
def test_composed_bodies(server, ca_file, call, fields):
    notify(server.port, "def f(): pass\n" + ODD_VALUES + call + "\n", ca_file)
    assert server.handler.wait_for(1)
    body = body_of(parse(server.handler.messages[0]))
    assert body == expected_body(fields[0], take_time(body), *fields[1:])


@pytest.fixture
def implicit_tls_server(ca):
    server = implicit_tls_on_465(ca)
    yield server
    server.stop()


def test_port_465_uses_tls_from_the_first_byte(implicit_tls_server, ca_file):
    result = notify(465, "Drellin.s(len, ValueError('x'), 'tb')\n", ca_file,
                    host=implicit_tls_server.host)
    assert result.stderr == "" and records_of(result) == []
    assert implicit_tls_server.handler.wait_for(1)
    assert implicit_tls_server.handler.logins == [(USER.encode(), PASSWORD.encode())]


def test_port_465_checks_the_certificate(implicit_tls_server, tmp_path):
    other = tmp_path / "other.pem"
    make_ca().cert_pem.write_to_path(str(other))
    result = notify(465, "Drellin.s(len, ValueError('x'), 'tb')\n", str(other),
                    host=implicit_tls_server.host)
    [record] = records_of(result)
    assert "dropped" in record and "CERTIFICATE_VERIFY_FAILED" in record, record
    assert implicit_tls_server.handler.logins == [] and implicit_tls_server.handler.messages == []


def test_a_stalled_server_is_given_up_after_the_timeout(ca_file):
    import socket

    with socket.socket() as listener:  # accepts connections, never greets
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        env = dict(notify_env(listener.getsockname()[1], ca_file), DRELLIN_SMTP_TIMEOUT="1.5")
        started = time.monotonic()
        result = run_python(
            """
            from drellintools.drellins.drellin import Drellin
            Drellin.s(len, ValueError(), "tb")  # a non-daemon thread: exit waits for it
            """,
            env=env,
            timeout=60,
        )
        elapsed = time.monotonic() - started
    assert result.returncode == 0 and result.stderr == ""
    assert 1.5 <= elapsed < 30


@pytest.mark.parametrize(
    "setting, value",
    [
        ("DRELLIN_SMTP_HOST", b"mail\xff.example:25"),
        ("DRELLIN_MAIL_ACCOUNT", b"\xfe@example"),
        ("DRELLIN_AUTH_CODE", b"\xc3\x28"),
        ("DRELLIN_SMTP_HOST", b":25"),
        ("DRELLIN_SMTP_HOST", b"localhost:smtp"),
        ("DRELLIN_SMTP_HOST", b"localhost:"),
        ("DRELLIN_SMTP_HOST", b"localhost:99999"),
        ("DRELLIN_SMTP_TIMEOUT", b"soon"),
        ("DRELLIN_SMTP_DIGEST", b"soon"),
    ],
)
def test_unusable_settings_never_break_the_import(server, ca_file, setting, value):
    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    env.update({k.encode(): v.encode() for k, v in notify_env(server.port, ca_file).items()})
    env[setting.encode()] = value
    code = """
        import threading
        from drellintools.drellins.drellin import Drellin
        Drellin.s(len, ValueError(), "tb")
        for t in threading.enumerate()[1:]:
            t.join(20)
        print("imported")
        """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout == "imported\n" and result.stderr == ""
    if setting in ("DRELLIN_SMTP_TIMEOUT", "DRELLIN_SMTP_DIGEST"):  # as when unset: the mail goes
        assert server.handler.wait_for(1)
    else:
        assert server.handler.messages == []


def test_a_format_that_reclasses_the_error_leaves_the_report_intact():
    # The error's class is formatted for the body; a metaclass __format__ that
    # re-classes the error drops the last reference to that class.
    result = run_python(
        """
        import gc, threading
        from drellintools.drellins.drellin import Drellin

        class Meta(type):
            def __format__(cls, format_spec):
                global Temporary
                err.__class__ = Plain
                Temporary = None
                gc.collect()
                raise ValueError("no format")

        class Temporary(Exception, metaclass=Meta):
            pass

        class Plain(Exception):
            pass

        err = Temporary("x")
        Drellin.s(len, err, "tb")
        del err
        for t in threading.enumerate()[1:]:
            t.join()
        print("ok")
        """,
        env={"DRELLIN_SMTP_HOST": "", "DRELLIN_MAIL_ACCOUNT": ""},
    )
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr
