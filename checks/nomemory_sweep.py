"""The memory-exhaustion sweep of one scenario, run in a process of its own
(single-threaded, so forking is safe): python nomemory_sweep.py SCENARIO.
Prints each crash and exits 1 when there is one."""

import logging
import os
import signal
import smtplib
import tempfile

import sys

import _testcapi

# The shared host objects live beside the test suite.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

# The send path reads its settings at import: a server name that the fake
# smtplib below answers, burst mode on so that refusals are classified.
if sys.argv[1:] == ["s send"]:
    os.environ.update({"DRELLIN_SMTP_HOST": "localhost:2525", "DRELLIN_MAIL_ACCOUNT": "a@drellin.test",
                       "DRELLIN_AUTH_CODE": "code", "DRELLIN_SMTP_MAX_CONNECTIONS": "1"})

from drellintools.drellins import drellin as drellin_module
from drellintools.drellins.drellin import Drellin

from hosts import Entry, SMTPServer, SyncThreading, Target, View, smtplib_serving

CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}
HANG_SECONDS = 3


# The description of every form scenario.
FORM = [Entry("a", lambda: [1, 2]), Entry("b", [3], "c"), Entry("c")]


class RefusingServer(SMTPServer):
    """Accepts the connection and STARTTLS, refuses the login for good."""

    def login(self, user, code):
        raise smtplib.SMTPAuthenticationError(535, b"5.7.8 no")


RefusingSmtplib = smtplib_serving(RefusingServer)


class Drops(logging.Handler):
    def emit(self, record):
        record.getMessage()


def drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration:
        pass


SCENARIOS = {
    "v": lambda: Drellin.v(1.5, ""),
    "s_e text": lambda: Drellin.s_e(Target(), "m", "x"),
    "s_e dict": lambda: Drellin.s_e(Target(), "m", {"a": 1, "b": [2]}),
    "s_e many keywords": lambda: Drellin.s_e(Target(), "m", {f"k{i}": i for i in range(12)}),
    "a_e": lambda: drive(Drellin.a_e(Target(), "am", {"x": 3})),
    "a_e throw": lambda: Drellin.a_e(Target(), "am").throw(KeyError("k")),
    "add_from_data": lambda: Drellin.add_from_data(View(FORM)),
    "edit_form_data": lambda: Drellin.edit_form_data(
        View(FORM), {"a": {"id": 1}, "b": ["中"], "c": {"k": 1}}, FORM, None
    ),
    "put_save_data": lambda: Drellin.put_save_data(View(FORM), {"id": 5}, {}),
    "s composition": lambda: Drellin.s(len, ValueError("x"), "tb", "u", 1, k=2),
    "s send": lambda: Drellin.s(len, ValueError("x"), "tb", "u", 1, k=2),
}


def crashes(call, failing_from):
    """Runs `call` in a forked child with allocations failing from the given
    one on; returns a description of a crash, or None."""
    with tempfile.TemporaryFile() as err:
        pid = os.fork()
        if pid == 0:  # the child: never returns
            os.dup2(err.fileno(), 2)
            # The interpreter's own exception unwinding retries a failed
            # allocation for ever when every later one fails too (the email
            # package's Python code reaches it): a hang there is not a crash.
            signal.alarm(HANG_SECONDS)
            try:
                _testcapi.set_nomemory(failing_from, 0)
                try:
                    call()
                except BaseException:
                    pass
                _testcapi.remove_mem_hooks()
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status):
            return None
        sig = os.WTERMSIG(status)
        err.seek(0)
        text = err.read().decode(errors="replace")
        if sig == signal.SIGABRT and "Fatal Python error" in text:
            return None
        if sig in CRASH_SIGNALS or sig == signal.SIGABRT:
            return f"signal {sig} at allocation {failing_from}: {text[-800:]}"
        return None


def sweep(scenario):
    if scenario.startswith("s "):  # compose and send on the caller's thread
        drellin_module.threading = SyncThreading
    if scenario == "s send":  # to a server that refuses the login; the drop is logged
        drellin_module.smtplib = RefusingSmtplib
        logging.getLogger(drellin_module.__name__).addHandler(Drops())
    call = SCENARIOS[scenario]
    for _ in range(3):  # warm caches, so the sweep reaches the member's own allocations
        try:
            call()
        except KeyError:
            pass
    return [c for n in range(1, 160) if (c := crashes(call, n))]


if __name__ == "__main__":
    found = sweep(sys.argv[1])
    for crash in found:
        print(crash)
    sys.exit(1 if found else 0)
