"""Checks the failure-mail settings as an operator would.

    python -m drellintools.mailcheck

Reads DRELLIN_SMTP_HOST, DRELLIN_MAIL_ACCOUNT, DRELLIN_AUTH_CODE and
DRELLIN_SMTP_TIMEOUT as the extension does, sends one test mail from the
account to itself, synchronously, and reports each step in plain words: the
connection, STARTTLS (or TLS from the first byte on port 465), the
certificate check against the host name, the login and the sending. On a
failure it prints the server's reply or the error and exits with status 1.
The authorisation code is never printed.
"""

from __future__ import annotations

import math
import os
import smtplib
import ssl
import sys
from dataclasses import dataclass
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

IMPLICIT_TLS_PORT = 465
DEFAULT_CHECK_TIMEOUT = 30.0  # the check itself never waits without bound
SUBJECT = "【德雷林测试平台】"
BODY = "德雷林测试平台: 这是一封测试邮件 (a test mail from python -m drellintools.mailcheck)."


@dataclass
class Settings:
    host: str | None
    port: int | None
    account: str | None
    auth_code: str | None
    timeout: float | None
    problems: list[str]


def _read(environ: dict[bytes, bytes], name: str, problems: list[str]) -> str | None:
    raw = environ.get(name.encode())
    if not raw:
        problems.append(f"{name} is not set")
        return None
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        problems.append(f"{name} is not valid UTF-8")
        return None


def read_settings(environ: dict[bytes, bytes] | None = None) -> Settings:
    """The settings by the extension's rules: an unusable one counts as missing."""
    environ = dict(os.environb) if environ is None else environ
    problems: list[str] = []
    text = _read(environ, "DRELLIN_SMTP_HOST", problems)
    host, port = text, None
    if text and text.count(":") == 1:
        host, _, digits = text.partition(":")
        if not host or not digits.isascii() or not digits.isdigit() or len(digits) > 5 or not 1 <= int(digits) <= 65535:
            problems.append(f"DRELLIN_SMTP_HOST {text!r} is not host or host:port")
            host = None
        else:
            port = int(digits)
    account = _read(environ, "DRELLIN_MAIL_ACCOUNT", problems)
    auth_code = _read(environ, "DRELLIN_AUTH_CODE", problems)
    timeout = None
    raw_timeout = environ.get(b"DRELLIN_SMTP_TIMEOUT")
    if raw_timeout:
        try:
            timeout = float(raw_timeout.decode("ascii"))
            if not math.isfinite(timeout) or timeout <= 0:
                raise ValueError
        except (UnicodeDecodeError, ValueError):
            problems.append(f"DRELLIN_SMTP_TIMEOUT {raw_timeout!r} is not a positive number of seconds (ignored)")
            timeout = None
    return Settings(host, port, account, auth_code, timeout, problems)


def _reply(error: BaseException) -> str:
    if isinstance(error, smtplib.SMTPResponseException):
        text = error.smtp_error.decode("utf-8", "replace") if isinstance(error.smtp_error, bytes) else str(error.smtp_error)
        return f"the server replied {error.smtp_code} {text}"
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        return "the server refused the recipient: " + "; ".join(
            f"{code} {msg.decode('utf-8', 'replace')}" for code, msg in error.recipients.values()
        )
    return f"{type(error).__name__}: {error}"


class Check:
    def __init__(self, out=sys.stdout):
        self.out = out

    def say(self, text: str) -> None:
        print(text, file=self.out, flush=True)

    def fail(self, step: str, error: BaseException | str) -> int:
        self.say(f"{step}: FAILED - {error if isinstance(error, str) else _reply(error)}")
        return 1

    def run(self, settings: Settings) -> int:
        for problem in settings.problems:
            self.say(f"settings: {problem}")
        if not (settings.host and settings.account and settings.auth_code):
            return self.fail("settings", "the extension drops every mail with these settings")
        implicit = settings.port == IMPLICIT_TLS_PORT
        where = settings.host if settings.port is None else f"{settings.host}:{settings.port}"
        self.say(
            f"settings: server {where} ({'TLS from the first byte' if implicit else 'STARTTLS'}), "
            f"account {settings.account}, authorisation code set ({len(settings.auth_code)} characters), "
            f"timeout {'%g s' % settings.timeout if settings.timeout else 'none (the check uses 30 s)'}"
        )
        timeout = settings.timeout or DEFAULT_CHECK_TIMEOUT
        context = ssl.create_default_context()
        args = (settings.host,) if settings.port is None else (settings.host, settings.port)
        step = "connect"
        try:
            if implicit:
                server = smtplib.SMTP_SSL(*args, context=context, timeout=timeout)
                self.say("connect: TLS connection established")
                self.say(f"certificate: verified for {settings.host}")
            else:
                server = smtplib.SMTP(*args, timeout=timeout)
                self.say("connect: connected")
        except ssl.SSLCertVerificationError as e:
            return self.fail("certificate", f"{e.verify_message or e} (checked against {settings.host})")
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
                        return self.fail("certificate", f"{e.verify_message or e} (checked against {settings.host})")
                    self.say("STARTTLS: connection upgraded to TLS")
                    self.say(f"certificate: verified for {settings.host}")
                step = "login"
                server.login(settings.account, settings.auth_code)
                self.say(f"login: accepted for {settings.account}")
                step = "send"
                message = MIMEMultipart()
                message["From"] = settings.account
                message["To"] = settings.account
                message["Subject"] = SUBJECT
                message.attach(MIMEText(BODY, "plain"))
                server.sendmail(settings.account, settings.account, message.as_string())
                self.say(f"send: test mail accepted for {settings.account}")
            except (OSError, smtplib.SMTPException) as e:
                return self.fail(step, e)
        return 0


def main() -> int:
    return Check().run(read_settings())


if __name__ == "__main__":
    sys.exit(main())
