"""Checks the failure-mail settings as an operator would.

usage: python -m drellintools.mailcheck [-h | --help] [--timeout SECONDS]

Reads the mail settings through the extension itself (DRELLIN_SMTP_HOST,
DRELLIN_MAIL_ACCOUNT, DRELLIN_AUTH_CODE, DRELLIN_SMTP_TIMEOUT,
DRELLIN_SMTP_MAX_CONNECTIONS, DRELLIN_SMTP_DIGEST, DRELLIN_SMTP_EXIT_BUDGET
and DRELLIN_SMTP_SUBJECT, by the extension's own rules), sends one test
mail from the account to itself, synchronously, through the very send that
failure reports take (the same deadline, connection, headers and reasons),
and reports each step in plain words: the connection, STARTTLS (or TLS from
the first byte), the certificate check against the host name, the login and
the sending, with a line when the server has kept it waiting 2 s for a reply.
On a failure it prints the reason a report's record would give, with a hint
where one helps, and exits with status 1. A setting that is given but not
usable is explained and makes the exit status 2, whatever the test mail did.
The authorisation code and the server's reply to the login are never printed.
--timeout SECONDS bounds this check's send in place of DRELLIN_SMTP_TIMEOUT.
With -h or --help it prints this text and sends nothing.
"""

from __future__ import annotations

import os
import smtplib
import ssl
import sys
import threading
import time
from typing import Any

BODY = "德雷林测试平台: 这是一封测试邮件 (a test mail from python -m drellintools.mailcheck)."

HINT_CERTIFICATE = (
    "hint: the certificate is checked against the system's trusted roots, or against the CA "
    "file that SSL_CERT_FILE names; for a private CA or a test relay, set SSL_CERT_FILE to its "
    "CA certificate (PEM), or add that certificate to the system's trust store"
)
HINT_TLS_FIRST = (
    "hint: the server sent no greeting; if this port speaks TLS from the first byte, "
    "set DRELLIN_SMTP_HOST=smtps://host:port"
)
HINT_UNKNOWN = (
    "hint: the connection ended while the server was taking the test mail; look in {account}'s "
    "mailbox: if it arrived, the server keeps mail but does not finish the exchange"
)
HINT_SLOW_GREETING = (
    "hint: the server began its greeting but did not finish it within the deadline; "
    "it is overloaded, or something between here and it holds the connection"
)
HINT_NOT_TLS = (
    "hint: this port does not speak TLS from the first byte; for STARTTLS, "
    "set DRELLIN_SMTP_HOST=smtp://host:port"
)


def read_settings() -> dict[str, Any]:
    """The settings as the extension parsed them (never the code itself)."""
    from drellintools.drellins.drellin import _mail_settings

    return dict(_mail_settings())


def _greets(host: str, port: int, wait: float = 2.0) -> bool:
    """Whether a fresh connection to the server receives any byte within `wait`
    seconds: a server that greets slowly does, a port that speaks TLS from the
    first byte (and waits for the client) does not."""
    import socket

    try:
        with socket.create_connection((host, port or smtplib.SMTP_PORT), timeout=wait) as sock:
            return bool(sock.recv(1))
    except OSError:
        return False


def _seconds(value: float) -> str:
    return f"{value:g} s"


# What each step of the module's send says once it has succeeded, and the
# step that comes after it (where a failure is then reported).
DONE = {
    "connect": "connect: connected",
    "starttls": "STARTTLS: connection upgraded to TLS",
    "login": "login: accepted for {account}",
    "send": "send: test mail accepted for {account}",
}


# What the send waits for after each step (None: nothing done yet).
WAITING = {
    None: "the server's greeting",
    "connect": "the server's reply to STARTTLS",
    "starttls": "the server's reply to AUTH",
    "login": "the server to take the test mail",
}


class Waiting:
    """Says, once a step has waited `after` seconds, what it waits for."""

    def __init__(self, say, implicit: bool, after: float = 2.0):
        self.say, self.implicit, self.after = say, implicit, after
        self.step: str | None = None
        self.since = time.monotonic()
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.watch, name="mailcheck waiting", daemon=True)
        self.thread.start()

    def advanced(self, step: str) -> None:
        with self.lock:
            self.step, self.since = step, time.monotonic()

    def watch(self) -> None:
        said = object()
        while not self.done.wait(0.1):
            with self.lock:
                step, waited = self.step, time.monotonic() - self.since
            if waited < self.after or said == (step, "said"):
                continue
            said = (step, "said")
            what = "the server's reply to AUTH" if step == "connect" and self.implicit else WAITING.get(step)
            if what:
                self.say(f"waiting for {what} ({waited:.0f} s) ...")

    def stop(self) -> None:
        self.done.set()
        self.thread.join()


def invalid_settings(settings: dict[str, Any]) -> list[str]:
    """The problems of settings that were given but cannot be used (a missing
    one is the send's own failure)."""
    return [problem for problem in settings["problems"] if not problem.endswith(" is not set")]


class Check:
    def __init__(self, out=sys.stdout, after: float = 2.0):
        self.out = out
        self.after = after

    def say(self, text: str) -> None:
        print(text, file=self.out, flush=True)

    def fail(self, step: str, reason: str, hint: str | None = None) -> int:
        self.say(f"{step}: FAILED - {reason}")
        if hint:
            self.say(hint)
        return 1

    def run(self, settings: dict[str, Any], send=None) -> int:
        if send is None:
            from drellintools.drellins.drellin import _send_test_mail as send
        for problem in settings["problems"]:
            self.say(f"settings: {problem}")
        host, port, account = settings["host"], settings["port"], settings["account"]
        implicit = settings["tls"] == "implicit"
        plain = settings["tls"] == "none"
        if host:
            where = f"[{host}]" if ":" in host else host
            where = f"server {where}:{port}" if port else f"server {where}"
            mode = "plain, no TLS: loopback only" if plain else "TLS from the first byte" if implicit else "STARTTLS"
            where += f" ({mode})"
        else:
            where = "no server"
        limit = settings["max_connections"]
        self.say(
            f"settings: {where}, "
            + (f"account {account}, " if account else "no account, ")
            + ("authorisation code set, " if settings["auth_code_set"] else "no authorisation code, ")
            + f"deadline {_seconds(settings['deadline'])} a report, "
            + (f"at most {limit} connections at once" if limit else "no connection limit")
            + (", with retries" if settings["retries"] else ", no retries")
            + (f", repeats mailed in digests every {_seconds(settings['digest'])}" if settings.get("digest") else "")
        )
        complete = host and account and (settings["auth_code_set"] or plain)
        done = []

        waiting = Waiting(self.say, implicit or plain, self.after)

        def progress(step: str) -> None:
            done.append(step)
            waiting.advanced(step)
            tls_first = step == "connect" and implicit
            self.say("connect: TLS connection established" if tls_first else DONE[step].format(account=account))
            if step == "starttls" or (step == "connect" and implicit):
                self.say(f"certificate: verified for {host}")

        # The reports' own send: the same deadline, connection, headers and
        # reasons as a report's record.
        try:
            failed = send(BODY, progress)
        finally:
            waiting.stop()
        status = self.verdict(failed, settings, done, complete)
        return 2 if invalid_settings(settings) else status

    def verdict(self, failed, settings: dict[str, Any], done: list[str], complete: bool) -> int:
        host, port, account = settings["host"], settings["port"], settings["account"]
        implicit, plain = settings["tls"] == "implicit", settings["tls"] == "none"
        if failed is None:
            return 0
        reason, error, maybe_delivered = failed
        if maybe_delivered:
            # The server may have kept it: neither sent nor failed is true.
            self.say(f"send: OUTCOME UNKNOWN - {reason}")
            self.say(HINT_UNKNOWN.format(account=account))
            return 1
        if isinstance(error, ssl.SSLCertVerificationError):
            return self.fail("certificate", f"{reason} (checked against {host})", HINT_CERTIFICATE)
        if plain:
            order = ["connect", "login", "send"] if settings["auth_code_set"] else ["connect", "send"]
        else:
            order = ["connect", "login", "send"] if implicit else ["connect", "starttls", "login", "send"]
        step = next((s for s in order if s not in done), "send")
        if not complete and step in ("connect", "login"):
            step = "settings"  # the extension drops every report with these settings
        hint = None
        if step == "connect" and implicit and isinstance(error, ssl.SSLError) and error.reason == "WRONG_VERSION_NUMBER":
            hint = HINT_NOT_TLS
        elif step == "connect" and not implicit and not plain and isinstance(
                error, (smtplib.SMTPServerDisconnected, TimeoutError)):
            hint = HINT_SLOW_GREETING if _greets(host, port) else HINT_TLS_FIRST
        return self.fail("STARTTLS" if step == "starttls" else step, reason, hint)


def usage_error(message: str) -> int:
    print(__doc__.strip().splitlines()[2], file=sys.stderr)
    print(f"mailcheck: {message}", file=sys.stderr)
    return 2


def main(argv: list[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    timeout = None
    while args:
        arg = args.pop(0)
        if arg == "--timeout" and args:
            timeout = args.pop(0)
        elif arg.startswith("--timeout="):
            timeout = arg.partition("=")[2]
        else:
            return usage_error(f"unexpected argument {arg!r}")
    if timeout is not None:
        try:
            seconds = float(timeout)
        except ValueError:
            seconds = 0.0
        if not 0 < seconds <= 86400:
            return usage_error(f"--timeout {timeout!r} is not a number of seconds from 0 to 86400")
        if "drellintools.drellins.drellin" in sys.modules:
            return usage_error("--timeout: the extension has read its settings already in this process")
        os.environ["DRELLIN_SMTP_TIMEOUT"] = timeout  # read when the extension is imported, below
    return Check().run(read_settings())


if __name__ == "__main__":
    sys.exit(main())
