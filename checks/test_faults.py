"""Faults survived: whatever the server does wrong, no exception reaches the
caller, no mail is half-delivered, the thread ends, and the next notification
to a healthy server arrives."""

import email
import email.policy

import pytest

from scripted_smtp import ScriptedServer
from smtp_server import notify_env, server_context
from support import run_python




SEND_TWO = """
import socket, threading
socket.setdefaulttimeout(2)  # bounds a stalled server
from drellintools.drellins.drellin import Drellin

def notify(marker):
    Drellin.s(len, ValueError(marker), "tb")
    for t in threading.enumerate()[1:]:
        t.join(30)

notify("FIRST-MAIL")
notify("SECOND-MAIL")
print("threads left", len(threading.enumerate()) - 1)
"""


@pytest.mark.parametrize(
    "fault",
    [
        ("EHLO", "554 5.7.1 go away"),
        ("STAR", "454 4.7.0 TLS not available"),
        ("AUTH", "454 4.7.0 temporary authentication failure"),
        ("AUTH", "535 5.7.8 authentication failed"),
        ("MAIL", "451 4.3.0 try later"),
        ("RCPT", "550 5.1.1 no such user"),
        ("DATA", "554 5.3.4 not now"),
        ("END", None),
        ("drop", "DATA"),
        ("stall", "BANNER"),
    ],
    ids=lambda f: "-".join(str(x).split(" ")[0] for x in f),
)
def test_fault_then_healthy(ca, ca_file, fault):
    server = ScriptedServer(server_context(ca), fault)
    try:
        result = run_python(SEND_TWO, env=notify_env(server.port, ca_file), timeout=120)
    finally:
        server.stop()
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout == "threads left 0\n"
    assert len(server.delivered) == 1
    [mail] = server.delivered
    body = email.message_from_bytes(mail, policy=email.policy.default).get_payload()[0]
    assert "错误提示: SECOND-MAIL\n" in body.get_content()
