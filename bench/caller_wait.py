"""How long the caller of `Drellin.s` waits, against a live STARTTLS server in
another process, next to a bare thread start (`Thread(target=f).start()`):
the median over CALLS calls, each report finished before the next call.

    python bench/caller_wait.py [CALLS]"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

SERVER = """
import sys, time, trustme
sys.path.insert(0, {tests!r})
from smtp_server import MailServer, server_context
ca = trustme.CA()
ca.cert_pem.write_to_path({ca_file!r})
server = MailServer(tls_context=server_context(ca)).start()
print(server.port, flush=True)
sys.stdin.read()
"""


def median_ms(start_one, calls):
    waits = []
    for _ in range(calls):
        before = set(threading.enumerate())
        started = time.perf_counter()
        start_one()
        waits.append(time.perf_counter() - started)
        for thread in set(threading.enumerate()) - before:
            thread.join()
    return statistics.median(waits) * 1000


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as workdir:
        ca_file = os.path.join(workdir, "ca.pem")
        server = subprocess.Popen(
            [sys.executable, "-c", SERVER.format(tests=os.path.join(os.path.dirname(HERE), "tests"),
                                                 ca_file=ca_file)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        try:
            port = int(server.stdout.readline())
            from smtp_server import notify_env

            os.environ.update(notify_env(port, ca_file))
            from drellintools.drellins.drellin import Drellin

            def report():
                Drellin.s(len, ValueError("x"), "tb")

            bare = median_ms(lambda: threading.Thread(target=lambda: None).start(), calls)
            caller = median_ms(report, calls)
        finally:
            server.stdin.close()
            server.wait()
    print(f"bare thread start: {bare:.2f} ms; Drellin.s against a live server: {caller:.2f} ms "
          f"({caller / bare:.1f} times)")


if __name__ == "__main__":
    main()
