"""Checks the failure-mail settings as an operator would.

usage: python -m drellintools.mailcheck [-h | --help]

Reads the mail settings through the extension itself (DRELLIN_SMTP_HOST,
DRELLIN_MAIL_ACCOUNT, DRELLIN_AUTH_CODE, DRELLIN_SMTP_TIMEOUT and
DRELLIN_SMTP_MAX_CONNECTIONS, by the extension's own rules), sends one test
mail from the account to itself, synchronously, and reports each step in
plain words: the connection, STARTTLS (or TLS from the first byte), the
certificate check against the host name, the login and the sending. On a
failure it prints the server's reply or the error, with a hint where one
helps, and exits with status 1. The authorisation code is never printed.
With -h or --help it prints this text and sends nothing.
"""

from __future__ import annotations

import os
import smtplib
import socket
import ssl
import sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from typing import Any

CHECK_WAIT = 30.0  # the check waits at most this long for any single reply
# Shown in place of the server's reply to a refused login, which can echo the
# code (the module's records say the same).
WITHHELD_LOGIN_REPLY = b"(the server's reply to the login is not shown)"
SUBJECT = "【德雷林测试平台】"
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
HINT_NOT_TLS = (
    "hint: this port does not speak TLS from the first byte; for STARTTLS, "
    "set DRELLIN_SMTP_HOST=smtp://host:port"
)


def read_settings() -> dict[str, Any]:
    """The settings as the extension parsed them, and the code to log in with."""
    from drellintools.drellins.drellin import _mail_settings

    settings = dict(_mail_settings())
    raw = os.environb.get(b"DRELLIN_AUTH_CODE", b"")
    # The extension has already said whether the code is usable text.
    settings["auth_code"] = raw.decode("utf-8") if settings["auth_code_set"] else None
    return settings


def _reply(error: BaseException) -> str:
    if isinstance(error, smtplib.SMTPResponseException):
        text = error.smtp_error.decode("utf-8", "replace") if isinstance(error.smtp_error, bytes) else str(error.smtp_error)
        return f"the server replied {error.smtp_code} {text}"
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        return "the server refused the recipient: " + "; ".join(
            f"{code} {msg.decode('utf-8', 'replace')}" for code, msg in error.recipients.values()
        )
    return f"{type(error).__name__}: {error}"


def _seconds(value: float) -> str:
    return f"{value:g} s"


class Check:
    def __init__(self, out=sys.stdout):
        self.out = out

    def say(self, text: str) -> None:
        print(text, file=self.out, flush=True)

    def fail(self, step: str, error: BaseException | str, hint: str | None = None) -> int:
        self.say(f"{step}: FAILED - {error if isinstance(error, str) else _reply(error)}")
        if hint:
            self.say(hint)
        return 1

    def certificate_failed(self, error: ssl.SSLCertVerificationError, host: str) -> int:
        return self.fail("certificate", f"{error.verify_message or error} (checked against {host})", HINT_CERTIFICATE)

    def run(self, settings: dict[str, Any]) -> int:
        for problem in settings["problems"]:
            self.say(f"settings: {problem}")
        host, port, account = settings["host"], settings["port"], settings["account"]
        if not (host and account and settings["auth_code"]):
            return self.fail("settings", "the extension drops every mail with these settings")
        implicit = settings["tls"] == "implicit"
        where = f"[{host}]" if ":" in host else host
        where = f"{where}:{port}" if port else where
        limit = settings["max_connections"]
        self.say(
            f"settings: server {where} ({'TLS from the first byte' if implicit else 'STARTTLS'}), "
            f"account {account}, authorisation code set, deadline {_seconds(settings['deadline'])} a report, "
            + (f"at most {limit} connections at once" if limit else "no connection limit")
            + (", with retries" if settings["retries"] else ", no retries")
        )
        timeout = min(settings["deadline"], CHECK_WAIT)
        context = ssl.create_default_context()
        step = "connect"
        try:
            if implicit:
                server = smtplib.SMTP_SSL(host, port, context=context, timeout=timeout)
                self.say("connect: TLS connection established")
                self.say(f"certificate: verified for {host}")
            else:
                server = smtplib.SMTP(host, port, timeout=timeout)
                self.say("connect: connected")
        except ssl.SSLCertVerificationError as e:
            return self.certificate_failed(e, host)
        except ssl.SSLError as e:
            return self.fail(step, e, HINT_NOT_TLS if e.reason == "WRONG_VERSION_NUMBER" else None)
        except (smtplib.SMTPServerDisconnected, socket.timeout) as e:
            return self.fail(step, e, None if implicit else HINT_TLS_FIRST)
        except (OSError, smtplib.SMTPException) as e:
            return self.fail(step, e)
        with server:
            try:
                if not implicit:
                    step = "STARTTLS"
                    server.ehlo()
                    if not server.has_extn("starttls"):
                        return self.fail(step, "the server does not offer STARTTLS")
                    try:
                        server.starttls(context=context)
                    except ssl.SSLCertVerificationError as e:
                        return self.certificate_failed(e, host)
                    self.say("STARTTLS: connection upgraded to TLS")
                    self.say(f"certificate: verified for {host}")
                step = "login"
                try:
                    server.login(account, settings["auth_code"])
                except smtplib.SMTPResponseException as e:
                    # The reply can echo what was sent (the code, base64 encoded).
                    raise smtplib.SMTPAuthenticationError(e.smtp_code, WITHHELD_LOGIN_REPLY) from None
                self.say(f"login: accepted for {account}")
                step = "send"
                message = MIMEMultipart()
                message["From"] = account
                message["To"] = account
                message["Subject"] = SUBJECT
                message.attach(MIMEText(BODY, "plain"))
                server.sendmail(account, account, message.as_string())
                self.say(f"send: test mail accepted for {account}")
            except (OSError, smtplib.SMTPException) as e:
                return self.fail(step, e)
        return 0


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if args:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        print(f"mailcheck: unexpected argument {args[0]!r}", file=sys.stderr)
        return 2
    return Check().run(read_settings())


if __name__ == "__main__":
    sys.exit(main())
