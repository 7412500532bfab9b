"""`python -m drellintools.mailcheck` against the loopback test servers."""

import subprocess
import sys

import pytest

from smtp_server import PASSWORD, MailServer, free_port, make_ca, notify_env, server_context


def mailcheck(env):
    return subprocess.run(
        [sys.executable, "-m", "drellintools.mailcheck"],
        capture_output=True, text=True, timeout=60,
        env={**__import__("os").environ, **env},
    )


@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def test_a_working_setup_sends_one_mail(server, ca_file):
    result = mailcheck(notify_env(server.port, ca_file))
    assert result.returncode == 0, result.stdout + result.stderr
    steps = [line.split(":")[0] for line in result.stdout.splitlines()]
    assert steps == ["settings", "connect", "STARTTLS", "certificate", "login", "send"]
    assert "verified for localhost" in result.stdout
    assert server.handler.wait_for(1)
    assert PASSWORD not in result.stdout + result.stderr


def test_port_465_reports_tls_from_the_first_byte(ca, ca_file):
    try:
        server = MailServer(implicit_tls=server_context(ca), port=465).start()
    except (OSError, RuntimeError) as e:
        pytest.skip(f"cannot listen on port 465 here: {e}")
    try:
        result = mailcheck(notify_env(465, ca_file))
    finally:
        server.stop()
    assert result.returncode == 0, result.stdout
    assert "TLS from the first byte" in result.stdout and "send: test mail accepted" in result.stdout


@pytest.mark.parametrize(
    "case, failed_step, reply",
    [
        ("wrong password", "login", "535"),
        ("certificate for another name", "certificate", "localhost"),
        ("no STARTTLS", "STARTTLS", "does not offer STARTTLS"),
        ("nothing listening", "connect", "ConnectionRefusedError"),
        ("no account", "settings", "DRELLIN_MAIL_ACCOUNT is not set"),
    ],
)
def test_each_failure_names_its_step(ca, ca_file, case, failed_step, reply):
    tls = server_context(ca, name="mail.elsewhere.test" if case == "certificate for another name" else "localhost")
    server = MailServer(tls_context=None if case == "no STARTTLS" else tls).start()
    try:
        port = free_port() if case == "nothing listening" else server.port
        env = notify_env(port, ca_file, password="wrong-secret-code" if case == "wrong password" else PASSWORD)
        if case == "no account":
            env["DRELLIN_MAIL_ACCOUNT"] = ""
        result = mailcheck(env)
    finally:
        server.stop()
    assert result.returncode == 1
    last = result.stdout.splitlines()[-1]
    assert last.startswith(f"{failed_step}: FAILED") and reply in result.stdout, result.stdout
    assert "wrong-secret-code" not in result.stdout + result.stderr
    assert server.handler.messages == []
