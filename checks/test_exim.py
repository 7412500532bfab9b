"""Failure mails through a real mail transfer agent (exim): every report that
should arrive does, byte for byte by the body's pieces, and every refused
case delivers nothing and raises nothing."""

import re
import socket

import pytest

from exim_server import ACCOUNT, PASSWORD, Exim
from support import expected_body, run_python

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
