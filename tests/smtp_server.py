"""A real SMTP server on loopback for the notification tests: STARTTLS required
before AUTH, one user and password, mails collected in memory."""

import email
import email.policy
import socket
import ssl
import threading
import warnings

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

USER = "alerts@drellin.test"
PASSWORD = "abcdefghijklmnop"


class Handler:
    def __init__(self):
        self.messages = []
        self.logins = []
        self.refuse = None  # an SMTP reply that refuses the message
        self.delay = 0.0  # seconds each message takes before its reply
        self.release = threading.Event()
        self.release.set()
        self.arrived = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        # Stalls (bounded) while a test holds the release event.
        import asyncio

        for _ in range(200):
            if self.release.is_set():
                break
            await asyncio.sleep(0.05)
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.refuse:
            return self.refuse
        with self.arrived:
            self.messages.append(envelope)
            self.arrived.notify_all()
        return "250 OK"

    def wait_for(self, count, timeout=20):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.messages) >= count, timeout)


class LoopbackController(Controller):
    """aiosmtpd's controller with a listen backlog sized for the load checks:
    asyncio's default of 100 drops handshakes when hundreds connect at once."""

    def _create_server(self):
        return self.loop.create_server(
            self._factory_invoker, host=self.hostname, port=self.port, ssl=self.ssl_context,
            backlog=1024,
        )


class MailServer:
    """STARTTLS with `tls_context`; TLS from the first byte with `implicit_tls`."""

    def __init__(self, tls_context=None, cert_ca=None, *, implicit_tls=None, port=None,
                 host="127.0.0.1", auth=True):
        """With `auth` False, no login is asked (a local mail catcher); with
        "plain", a login without TLS is taken."""
        self.handler = Handler()
        self.host = host
        self.auth = auth
        # aiosmtpd counts only STARTTLS as TLS for AUTH; with TLS from the
        # first byte every session is encrypted anyway.
        self._port = port or free_port(host)
        tls = {"ssl_context": implicit_tls, "auth_require_tls": False} if implicit_tls else {
            "tls_context": tls_context, "require_starttls": tls_context is not None,
            "auth_require_tls": auth != "plain",
        }
        with warnings.catch_warnings():  # AUTH without STARTTLS: the session is TLS already
            warnings.simplefilter("ignore", UserWarning)
            self.controller = self._controller(tls)
        self.ca = cert_ca

    def _controller(self, tls):
        return LoopbackController(
            self.handler,
            hostname=self.host,
            port=self._port,
            **tls,
            auth_required=bool(self.auth),
            authenticator=self.authenticate,
        )

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        self.handler.logins.append((auth_data.login, auth_data.password))
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok, handled=False)

    @property
    def port(self):
        return self.controller.port

    def start(self):
        self.controller.start()
        return self

    def stop(self):
        self.handler.release.set()
        self.controller.stop()


def free_port(host="127.0.0.1"):
    with socket.socket() as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def implicit_tls_on_465(ca):
    """A server that speaks TLS from the first byte, on the port that means it:
    port 465 of a loopback address of its own (127.0.0.2 and on), so that the
    suite's workers do not meet, with a certificate for that address. Skips
    the test where port 465 needs privileges the suite has not."""
    for last in range(2, 255):
        host = f"127.0.0.{last}"
        try:
            return MailServer(implicit_tls=server_context(ca, name=host), port=465, host=host).start()
        except PermissionError as e:
            pytest.skip(f"port 465 needs privileges here: {e}")
        except (OSError, RuntimeError):
            continue  # taken: another worker's
    pytest.skip("no loopback address had port 465 free")


def server_context(ca, name="localhost"):
    cert = ca.issue_cert(name)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(context)
    return context


def make_ca():
    try:
        import trustme
    except ImportError:  # no wheel of its cryptography for this interpreter
        import openssl_ca

        return openssl_ca.CA()
    return trustme.CA()


def parse(envelope):
    return email.message_from_bytes(envelope.original_content, policy=email.policy.default)


def notify_env(port, ca_file, password=PASSWORD, host="localhost"):
    """The environment of a process that mails through the server on `port`."""
    return {
        "DRELLIN_SMTP_HOST": f"{host}:{port}",
        "DRELLIN_MAIL_ACCOUNT": USER,
        "DRELLIN_AUTH_CODE": password,
        # A lost session fails the mail instead of holding the test.
        "DRELLIN_SMTP_TIMEOUT": "30",
        "SSL_CERT_FILE": ca_file,
    }


@pytest.fixture(scope="module")
def ca():
    """A throwaway certificate authority for the test servers."""
    return make_ca()


@pytest.fixture(scope="module")
def ca_file(ca, tmp_path_factory):
    """That authority's certificate, for SSL_CERT_FILE in the mailing process."""
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)
