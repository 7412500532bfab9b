"""An SMTP server whose first connections misbehave in a chosen way and whose
later connections deliver normally. It speaks STARTTLS and AUTH PLAIN itself,
so that a fault can sit at any step, even in the middle of the message."""

import base64
import collections
import socket
import threading
import time

from smtp_server import PASSWORD, USER


class ScriptedServer:
    """`fault` is (command, reply), ("close", command) (closed instead of a
    reply), ("drop", "DATA"), ("drop", "END") (the
    message is taken, then the connection closed before the reply),
    ("slow", "END") (the message is taken, the reply comes 5 s later),
    ("slow", "AUTH") (the reply to the login comes 5 s later),
    ("stall", "BANNER"), ("drip", "BANNER") (one byte every `drip` seconds),
    ("BANNER", reply), ("END", reply) (the reply to the message's end) or
    ("defer", "END") (each message refused with 451 the first time it comes,
    as greylisting does) or ("again", reply) (the reply to a MAIL that comes
    after a message was taken on the connection); the first `faulty`
    connections have it. The moment
    of each connection is in `connected_at`. `hold` keeps
    each healthy connection open that long after the message, so that
    connections overlap; `max_active` is the most that were open at once."""

    def __init__(self, tls_context, fault, *, faulty=1, hold=0.0, drip=0.5, rate=None):
        self.tls_context = tls_context
        self.fault = fault
        self.faulty = faulty
        self.hold = hold
        self.drip = drip
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self.sock.getsockname()[1]
        self.delivered = []
        self.seen = set()  # the messages deferred once
        self.connected_at = []
        self.connections = 0
        self.active = self.max_active = 0
        self.counted = threading.local()  # per connection thread: whether it has left
        self.closing = threading.Event()
        self.lock = threading.Lock()
        # (count, seconds): a connection beyond `count` served in the last
        # `seconds` is refused with 421 at the greeting, as a provider's rate limit does.
        self.rate = rate
        self.served = collections.deque()
        self.refused = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def stop(self):
        self.closing.set()
        self.sock.close()

    def accept(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connected_at.append(time.monotonic())
                self.connections += 1
                faulty = self.connections <= self.faulty
                if self.rate:
                    now = time.monotonic()
                    while self.served and self.served[0] < now - self.rate[1]:
                        self.served.popleft()
                    if len(self.served) >= self.rate[0]:
                        self.refused += 1
                        conn.sendall(b"421 4.7.0 too many connections, try later\r\n")
                        conn.close()
                        continue
                    self.served.append(now)
                self.active += 1
                self.max_active = max(self.max_active, self.active)
            threading.Thread(target=self.serve, args=(conn, faulty), daemon=True).start()

    def serve(self, conn, faulty):
        conn.settimeout(30)
        self.counted.left = False
        try:
            self.converse(conn, self.fault if faulty else None)
        except OSError:
            pass
        finally:
            self.leave()
            conn.close()

    def leave(self):
        """The connection stops counting as open, once: at QUIT, before the
        reply that lets the client open its next one, or when it ends."""
        if self.counted.left:
            return
        self.counted.left = True
        with self.lock:
            self.active -= 1

    def converse(self, conn, fault):
        if fault == ("stall", "BANNER"):
            self.closing.wait(30)
            return
        if fault == ("drip", "BANNER"):
            for byte in b"220 localhost ESMTP dripping\r\n":
                conn.sendall(bytes([byte]))
                if self.closing.wait(self.drip):
                    return
            return
        if fault and fault[0] == "BANNER":
            conn.sendall(fault[1].encode() + b"\r\n")
            return
        reader = conn.makefile("rb")

        def send(text):
            conn.sendall(text.encode() + b"\r\n")

        send("220 localhost ESMTP scripted")
        secure = False
        taken = False  # a message was taken on this connection
        while True:
            line = reader.readline()
            if not line:
                return
            command = line[:4].decode().upper().strip()
            if fault == ("close", command):
                conn.shutdown(socket.SHUT_RDWR)
                return
            if fault and fault[0] == "again" and command == "MAIL" and taken:
                send(fault[1])
                continue
            if fault and fault[0] == command:
                # "{echo}" in a reply stands for what the client sent (its AUTH data).
                send(fault[1].replace("{echo}", line.decode().strip().partition(" ")[2]))
                continue
            if command in ("EHLO", "HELO"):
                extensions = ["AUTH PLAIN"] if secure else ["STARTTLS"]
                send("\r\n".join(["250-localhost"] + [f"250-{e}" for e in extensions] + ["250 8BITMIME"]))
            elif command == "STAR":
                send("220 2.0.0 ready")
                conn = self.tls_context.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
                secure = True
            elif command == "AUTH":
                _, _, token = line.decode().strip().partition("AUTH PLAIN ")
                _, user, password = base64.b64decode(token).split(b"\0")
                ok = secure and (user, password) == (USER.encode(), PASSWORD.encode())
                if fault == ("slow", "AUTH") and self.closing.wait(5):  # answers the login late
                    return
                send("235 2.7.0 ok" if ok else "535 5.7.8 no")
            elif command in ("MAIL", "RCPT", "RSET", "NOOP"):
                send("250 2.0.0 ok")
            elif command == "DATA":
                send("354 go ahead")
                lines = []
                while True:
                    data = reader.readline()
                    if not data:
                        return
                    if fault == ("drop", "DATA") and len(lines) == 3:
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    if data == b".\r\n":
                        break
                    lines.append(data)
                if fault and fault[0] == "END":
                    send(fault[1] or "552 5.3.4 message refused")
                    continue
                if fault == ("defer", "END"):
                    message = b"".join(lines)
                    with self.lock:
                        first = message not in self.seen
                        self.seen.add(message)
                    if first:
                        send("451 4.7.1 greylisted, try again later")
                        continue
                with self.lock:
                    self.delivered.append(b"".join(lines))
                taken = True
                if fault == ("drop", "END"):
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                if fault == ("slow", "END") and self.closing.wait(5):  # answers the final dot late
                    return
                send("250 2.0.0 queued")
                time.sleep(0 if fault else self.hold)
            elif command == "QUIT":
                self.leave()
                send("221 bye")
                return
            else:
                send("500 unknown")
