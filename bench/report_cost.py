"""Instructions that a report's own threads run (callgrind), the module against
plain Python: a report whose server refuses the connection, and one delivered
through a loopback server with STARTTLS and a login. The first report of a
process and each one after it (which may reuse what the first made).

Plain Python takes no port in its host setting (smtplib then checks the
certificate against "localhost:PORT"), so both send to "localhost", and the
connection to port 25 is sent to the test server's port.

    python bench/report_cost.py"""

import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "reference")]

from smtp_server import MailServer, make_ca, notify_env, server_context  # noqa: E402

SENDER = """
import socket, sys, threading
sys.path.insert(0, {reference!r})
connect = socket.create_connection
def to_the_server(address, *args, **kwargs):
    host, port = address
    return connect((host, {port} if port == 25 else port), *args, **kwargs)
socket.create_connection = to_the_server
if {plain!r}:
    import plain as module
else:
    import drellintools.drellins.drellin as module
def export(): pass
for i in range({reports}):
    module.Drellin.s(export, ValueError(i), "Traceback", "user", i, page=2)
    for thread in threading.enumerate()[1:]:
        thread.join()
"""


def report_threads(env, port, plain, reports, workdir):
    """Instructions of every thread but the main one, over `reports` reports."""
    out = os.path.join(workdir, "cg")
    code = SENDER.format(reference=os.path.join(ROOT, "reference"), plain=plain, reports=reports,
                         port=port)
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                    f"--callgrind-out-file={out}", sys.executable, "-c", code],
                   check=True, capture_output=True, env=dict(os.environ, **env, PYTHONHASHSEED="0"))
    files = sorted(glob.glob(out + "-*"), key=lambda f: int(f.rsplit("-", 1)[1]))
    total = 0
    for path in files[1:]:
        with open(path) as f:
            total += int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    for path in files:
        os.remove(path)
    return total


def main():
    ca = make_ca()
    server = MailServer(tls_context=server_context(ca)).start()
    with tempfile.TemporaryDirectory() as workdir:
        ca_file = os.path.join(workdir, "ca.pem")
        ca.cert_pem.write_to_path(ca_file)
        cases = {  # an address where nothing listens, and the server
            "refused": (dict(notify_env(9, ca_file), DRELLIN_SMTP_HOST="127.0.0.1:9"), 9),
            "delivered": (dict(notify_env(server.port, ca_file), DRELLIN_SMTP_HOST="localhost"),
                          server.port),
        }
        print("| report | module, first | plain, first | module, each after | plain, each after |")
        print("|---|---|---|---|---|")
        for name, (env, port) in cases.items():
            row = []
            for plain in (False, True):
                one = report_threads(env, port, plain, 1, workdir)
                five = report_threads(env, port, plain, 5, workdir)
                if name == "delivered":
                    assert len(server.handler.messages) == 6, "a report was not delivered"
                    server.handler.messages.clear()
                row.append((one, (five - one) / 4))
            (m1, m), (p1, p) = row
            print(f"| {name} | {m1:,} | {p1:,} | {m:,.0f} | {p:,.0f} |")
    server.stop()


if __name__ == "__main__":
    main()
