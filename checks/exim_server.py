"""A real mail transfer agent for the delivery checks: exim from Debian's
packages, configured by checks/exim.conf.in on loopback ports with STARTTLS,
TLS on connect, AUTH only after TLS, one account, and delivery to a Maildir.
The server is started and stopped by the fixture; nothing is left running."""

import email
import email.policy
import grp
import os
import pathlib
import re
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TEMPLATE = pathlib.Path(__file__).with_name("exim.conf.in")
ACCOUNT = "alerts@drellin.test"
PASSWORD = "abcdefghijklmnop"


def exim_binary():
    return shutil.which("exim4") or shutil.which("exim") or "/usr/sbin/exim4"


def exim_user():
    for name in ("Debian-exim", "exim", "mail"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise RuntimeError("no exim user on this machine")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Exim:
    def __init__(self, ca, *, tls_port=None, name="localhost", limited=False, greylist=False):
        # Its own folder, which the daemon's user can reach (pytest's are private).
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="drellin-exim-"))
        self.ca = ca
        self.port = free_port()
        self.tls_port = tls_port or free_port()
        user = exim_user()
        group = grp.getgrgid(user.pw_gid).gr_name
        for sub in ("spool", "log", "Maildir", "seen"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        cert = ca.issue_cert(name)
        cert.private_key_pem.write_to_path(str(self.dir / "key.pem"))
        cert.cert_chain_pems[0].write_to_path(str(self.dir / "cert.pem"))
        config = TEMPLATE.read_text()
        for key, value in {
            "DIR": str(self.dir), "PORT": str(self.port), "TLS_PORT": str(self.tls_port),
            "USER": user.pw_name, "GROUP": group, "ACCOUNT": ACCOUNT, "PASSWORD": PASSWORD,
            "LIMITED": "1" if limited else "0", "GREYLIST": "1" if greylist else "0",
        }.items():
            config = config.replace(f"@{key}@", value)
        (self.dir / "exim.conf").write_text(config)
        # The configuration stays root's (exim insists); what the daemon writes
        # and the key it reads belong to its user.
        os.chmod(self.dir, 0o755)
        for sub in ("spool", "log", "Maildir", "seen", "key.pem", "cert.pem"):
            os.chown(self.dir / sub, user.pw_uid, user.pw_gid)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [exim_binary(), "-C", str(self.dir / "exim.conf"), "-bdf", "-q30s"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
        )
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("exim did not start: " + self.process.stdout.read().decode() + self.logs())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("exim did not listen in time" + self.logs())

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        return "".join(path.read_text(errors="replace") for path in sorted((self.dir / "log").glob("*")))

    def connections(self):
        """How many SMTP connections exim has seen, refused ones included."""
        # Each accepted connection's first line, and each one refused before it.
        log = self.logs()
        return len(re.findall(r"SMTP connection from \S+ \(TCP/IP connection count", log)) + len(
            re.findall(r"Connection from \S+ refused", log))

    def delivered(self, count, timeout=30):
        """The first `count` delivered messages, parsed, in delivery order."""
        deadline = time.monotonic() + timeout
        new = self.dir / "Maildir" / "new"
        while time.monotonic() < deadline:
            files = sorted(new.glob("*")) if new.exists() else []
            if len(files) >= count:
                return [email.message_from_bytes(f.read_bytes(), policy=email.policy.default) for f in files]
            time.sleep(0.1)
        return [email.message_from_bytes(f.read_bytes(), policy=email.policy.default)
                for f in (sorted(new.glob("*")) if new.exists() else [])]
