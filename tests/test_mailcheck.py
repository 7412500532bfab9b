"""`python -m drellintools.mailcheck` against the loopback test servers."""

import subprocess
import sys

import pytest

from scripted_smtp import ScriptedServer
from smtp_server import (PASSWORD, USER, MailServer, free_port, implicit_tls_on_465, make_ca,
                         notify_env, parse, server_context)


def mailcheck(env, *args):
    return subprocess.run(
        [sys.executable, "-m", "drellintools.mailcheck", *args],
        capture_output=True, text=True, timeout=60,
        env={**__import__("os").environ, **env},
    )


@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


@pytest.fixture
def started():
    """Keeps the servers a test started, and stops them after it."""
    servers = []

    def keep(server):
        servers.append(server)
        return server

    yield keep
    for server in servers:
        server.stop()


def test_a_working_setup_sends_one_mail(server, ca_file):
    result = mailcheck(notify_env(server.port, ca_file))
    assert result.returncode == 0, result.stdout + result.stderr
    steps = [line.split(":")[0] for line in result.stdout.splitlines()]
    assert steps == ["settings", "connect", "STARTTLS", "certificate", "login", "send"]
    assert "verified for localhost" in result.stdout
    assert server.handler.wait_for(1)
    assert PASSWORD not in result.stdout + result.stderr


def test_port_465_reports_tls_from_the_first_byte(ca, ca_file, started):
    server = started(implicit_tls_on_465(ca))
    result = mailcheck(notify_env(465, ca_file, host=server.host))
    assert result.returncode == 0, result.stdout
    assert "TLS from the first byte" in result.stdout and "send: test mail accepted" in result.stdout


@pytest.mark.parametrize(
    "case, failed_step, reply",
    [
        ("wrong password", "login", "535"),
        ("certificate for another name", "certificate", "localhost"),
        ("no STARTTLS", "STARTTLS", "STARTTLS extension not supported"),
        ("nothing listening", "connect", "ConnectionRefusedError"),
        ("no account", "settings", "DRELLIN_MAIL_ACCOUNT is not set"),
    ],
)
def test_each_failure_names_its_step(ca, ca_file, started, case, failed_step, reply):
    tls = server_context(ca, name="mail.elsewhere.test" if case == "certificate for another name" else "localhost")
    server = started(MailServer(tls_context=None if case == "no STARTTLS" else tls).start())
    port = free_port() if case == "nothing listening" else server.port
    env = notify_env(port, ca_file, password="wrong-secret-code" if case == "wrong password" else PASSWORD)
    if case == "no account":
        env["DRELLIN_MAIL_ACCOUNT"] = ""
    result = mailcheck(env)
    assert result.returncode == 1
    [last] = [line for line in result.stdout.splitlines() if ": FAILED" in line]
    assert last.startswith(f"{failed_step}: FAILED") and reply in result.stdout, result.stdout
    assert "wrong-secret-code" not in result.stdout + result.stderr
    assert server.handler.messages == []


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_and_sends_nothing(server, ca_file, flag):
    result = mailcheck(notify_env(server.port, ca_file), flag)
    assert result.returncode == 0 and result.stdout.startswith("Checks the failure-mail settings")
    assert "usage: python -m drellintools.mailcheck" in result.stdout
    assert server.handler.logins == [] and server.handler.messages == []


def test_settings_line_reads_the_modules_parse(server, ca_file):
    env = dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="nonsense", DRELLIN_SMTP_MAX_CONNECTIONS="4",
               DRELLIN_SMTP_DIGEST="-1")
    result = mailcheck(env)
    # The test mail went, but a setting was given that cannot be used.
    assert result.returncode == 2 and "send: test mail accepted" in result.stdout, result.stdout
    lines = result.stdout.splitlines()
    assert lines[0] == ("settings: DRELLIN_SMTP_TIMEOUT 'nonsense' is not a positive number of seconds: "
                        "the default 300 s applies")
    assert lines[1] == ("settings: DRELLIN_SMTP_DIGEST '-1' is not a positive number of seconds: "
                        "every report is mailed on its own")
    assert "authorisation code set, deadline 300 s a report, at most 4 connections at once" in lines[2]
    assert "digest" not in lines[2]
    assert "characters" not in lines[2] and PASSWORD not in result.stdout  # not even its length
    digests = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_DIGEST="90"))
    assert digests.stdout.splitlines()[0].endswith(", repeats mailed in digests every 90 s")


@pytest.mark.parametrize("setting, value", [
    ("DRELLIN_SMTP_DIGEST", "abc"), ("DRELLIN_SMTP_EXIT_BUDGET", "-5"), ("DRELLIN_SMTP_SUBJECT", "yes"),
    ("DRELLIN_SMTP_MAX_CONNECTIONS", "many"), ("DRELLIN_SMTP_HOST", "smtp://host/path"),
])
def test_a_setting_given_but_unusable_exits_with_status_2(server, ca_file, setting, value):
    result = mailcheck(dict(notify_env(server.port, ca_file), **{setting: value}))
    assert result.returncode == 2, result.stdout
    assert result.stdout.startswith(f"settings: {setting} "), result.stdout


def test_a_step_that_waits_says_what_it_waits_for(ca, ca_file, started):
    # AUTH answered after 5 s: a line at 2 s names it; --timeout bounds the
    # whole check in place of DRELLIN_SMTP_TIMEOUT.
    server = started(ScriptedServer(server_context(ca), ("slow", "AUTH"), faulty=2))
    slow = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="60"))
    assert slow.returncode == 0, slow.stdout
    lines = slow.stdout.splitlines()
    waiting = [line for line in lines if line.startswith("waiting for ")]
    assert waiting == ["waiting for the server's reply to AUTH (2 s) ..."], slow.stdout
    assert lines.index(waiting[0]) == lines.index("certificate: verified for localhost") + 1
    cut = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="60"), "--timeout", "3")
    assert cut.returncode == 1 and "within the deadline of 3 s" in cut.stdout, cut.stdout
    assert "settings:" in cut.stdout and "deadline 3 s a report" in cut.stdout


@pytest.mark.parametrize("args", [["--timeout"], ["--timeout", "0"], ["--timeout=abc"], ["--send"]])
def test_a_bad_argument_sends_nothing(server, ca_file, args):
    result = mailcheck(notify_env(server.port, ca_file), *args)
    assert result.returncode == 2 and "usage:" in result.stderr and server.handler.logins == []


def test_plain_smtp_to_loopback_says_it_is_plain(ca_file, started):
    server = started(MailServer(auth=False).start())
    env = dict(notify_env(server.port, ca_file), DRELLIN_AUTH_CODE="",
               DRELLIN_SMTP_HOST=f"smtp+plain://localhost:{server.port}")
    result = mailcheck(env)
    assert result.returncode == 0, result.stdout
    assert "(plain, no TLS: loopback only)" in result.stdout.splitlines()[0]
    assert [line.split(":")[0] for line in result.stdout.splitlines()[1:]] == ["connect", "send"]
    assert server.handler.wait_for(1)


def test_untrusted_certificate_hints_at_ssl_cert_file(server, tmp_path):
    other = tmp_path / "other.pem"
    make_ca().cert_pem.write_to_path(str(other))
    result = mailcheck(notify_env(server.port, str(other)))
    assert result.returncode == 1
    assert "certificate: FAILED" in result.stdout and "SSL_CERT_FILE" in result.stdout.splitlines()[-1]


def test_a_port_that_speaks_tls_first_hints_at_smtps(ca, ca_file, started):
    server = started(MailServer(implicit_tls=server_context(ca)).start())
    slow = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="1"))
    url = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_HOST=f"smtps://localhost:{server.port}"))
    assert slow.returncode == 1 and slow.stdout.splitlines()[-1].startswith("hint:")
    assert "smtps://host:port" in slow.stdout
    assert url.returncode == 0 and "TLS from the first byte" in url.stdout, url.stdout


def test_the_servers_answer_to_the_login_is_not_shown(ca, ca_file, started):
    server = started(ScriptedServer(server_context(ca), ("AUTH", "535 5.7.8 you sent {echo}")))
    result = mailcheck(notify_env(server.port, ca_file))
    assert result.returncode == 1
    assert ("login: FAILED - SMTPAuthenticationError: 535 (the server's reply to the login is not shown)"
            in result.stdout)
    assert "you sent" not in result.stdout and PASSWORD not in result.stdout + result.stderr


def test_the_test_mail_is_a_report_s_mail_with_date_and_message_id(server, ca_file):
    result = mailcheck(notify_env(server.port, ca_file))
    assert result.returncode == 0, result.stdout + result.stderr
    assert server.handler.wait_for(1)
    message = parse(server.handler.messages[0])
    assert message["Subject"] == "【德雷林测试平台】" and message["From"] == message["To"] == USER
    assert message["Date"] and message["Message-ID"].endswith("@" + USER.split("@")[1] + ">")


def test_a_server_that_drips_its_greeting_is_given_up_at_the_deadline(ca, ca_file, started):
    # A greeting of 30 bytes, one every second: no single wait times out.
    server = started(ScriptedServer(server_context(ca), ("drip", "BANNER"), drip=1.0))
    result = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="2"))
    assert result.returncode == 1
    assert ("connect: FAILED - TimeoutError: the send did not finish within the deadline of 2 s"
            in result.stdout.splitlines()), result.stdout
    # It greeted, slowly: neither "no greeting" nor a hint at TLS from the first byte.
    assert "no greeting" not in result.stdout and "smtps://" not in result.stdout
    assert "did not finish it within the deadline" in result.stdout.splitlines()[-1]


def test_a_missing_code_is_reported_before_any_connection(ca, ca_file, started):
    server = started(ScriptedServer(server_context(ca), None))
    result = mailcheck(dict(notify_env(server.port, ca_file), DRELLIN_AUTH_CODE=""))
    assert result.returncode == 1 and server.connections == 0
    assert "settings: FAILED - RuntimeError: the mail setting DRELLIN_AUTH_CODE is not set" in result.stdout


def test_a_server_that_keeps_the_mail_but_closes_before_its_reply_is_an_unknown_outcome(ca, ca_file,
                                                                                       started):
    server = started(ScriptedServer(server_context(ca), ("drop", "END")))
    result = mailcheck(notify_env(server.port, ca_file))
    assert result.returncode == 1 and len(server.delivered) == 1
    assert "send: OUTCOME UNKNOWN - SMTPServerDisconnected" in result.stdout, result.stdout
    assert "FAILED" not in result.stdout
