"""Native helpers for the back end of the Drellin test platform (德雷林测试平台).

Import with ``from drellintools.drellins.drellin import Drellin``. Every member of
`Drellin` is static; a first parameter named ``self`` is an ordinary argument (the
host view or the target object). The functions carry no runtime docstrings: these
texts live in the stubs, for editors and ``help()`` through type checkers.
"""

import asyncio as asyncio
import copy as copy
import json as json
import smtplib as smtplib
import threading as threading
from datetime import datetime as datetime
from email.mime.multipart import MIMEMultipart as MIMEMultipart
from email.mime.text import MIMEText as MIMEText
from threading import Thread as Thread
from typing import Any

def test() -> str:
    """Return the fixed text "测试函数"; prints nothing."""

class AsyncioThread(Thread):
    """A daemon thread whose body runs ``loop.run_forever()``.

    It installs nothing as the thread's current event loop and never stops or
    closes the loop: stopping it (``loop.call_soon_threadsafe(loop.stop)``) ends
    the thread.
    """

    _loop: Any
    def __init__(self, loop: Any) -> None:
        """Prepare the thread (not started) for `loop`, with ``daemon`` true."""

    def run(self) -> None:
        """Run ``self._loop.run_forever()`` until the loop is stopped."""

def _mail_settings() -> dict[str, Any]:
    """The mail settings as the module read them, never the authorisation code
    (only whether it is set); for ``python -m drellintools.mailcheck``."""

class Drellin:
    """Namespace of the module's members; instances add nothing."""

    @staticmethod
    def s(
        func: Any, error: Any, trace: Any, username: Any = None, *args: Any, **kwargs: Any
    ) -> None:
        """Report a failure by mail and return None at once.

        A new thread (daemon if the caller is) composes a plain-text report with
        `username`, the local time, ``func.__name__``, ``type(error)``,
        ``str(error)``, `trace`, `args` and `kwargs`, and mails it from the
        configured account to itself over SMTP with STARTTLS (TLS from the first
        byte with ``smtps://`` or port 465) and a login, within a deadline for the
        whole send. A true ``content=`` keyword replaces the body. A failure of
        the mail is never raised: it gives one WARNING record to the logger
        "drellintools.drellins.drellin", which propagates to the host's logging.
        Every mail names its failure in X-Drellin-Function and X-Drellin-Error.
        Settings, read at import: DRELLIN_SMTP_HOST, DRELLIN_MAIL_ACCOUNT,
        DRELLIN_AUTH_CODE, and the optional DRELLIN_SMTP_TIMEOUT (the deadline,
        300 s), DRELLIN_SMTP_MAX_CONNECTIONS (a connection limit with retries,
        "unlimited" for none; by default 4 at once, without retries),
        DRELLIN_SMTP_DIGEST (seconds: a failure's repeats mailed together, one
        digest a window while it recurs), DRELLIN_SMTP_EXIT_BUDGET (how long
        the exit waits for reports in flight, 5 s) and DRELLIN_SMTP_SUBJECT
        ("function": the subject names the function and the error type).
        ``drellintools.flush()`` mails pending digests and waits for reports.
        """

    @staticmethod
    def v(v: Any, s: Any = None) -> None:
        """Self-check: print "测试通过" when ``v == v`` and `s` is true.

        Raises ``Exception("")`` when `v` is not equal to itself (a NaN).
        """

    @staticmethod
    async def a_e(self: Any, e: str, v: Any = None) -> Any:
        """Coroutine twin of `s_e`: awaiting it looks up ``getattr(self, e)``,
        calls it as `s_e` would and awaits the result. With a `v` that selects
        no call it finishes with None. Calling `a_e` only creates the coroutine.
        """

    @staticmethod
    def s_e(self: Any, e: str, v: Any = None) -> Any:
        """Call ``getattr(self, e)`` as the type of `v` selects and return the result.

        A str `v` is the single argument, a dict is spread as keywords (a copy:
        the callee cannot change `v`), None means no arguments; any other value
        means no call, and the result is None. The attribute is looked up in
        every case.
        """

    @staticmethod
    def t() -> asyncio.AbstractEventLoop:
        """Return a new event loop, already running forever on a daemon `AsyncioThread`."""

    @staticmethod
    def add_from_data(self: Any) -> Any:
        """Return a deep copy of ``self.form_data`` whose callable ``select``
        entries are replaced by ``self.form_data_callback(entry)`` when the view
        has that callback, else by ``entry.select()``.
        """

    @staticmethod
    def edit_form_data(self: Any, row: Any, form_data: Any, methods: Any) -> Any:
        """Return a deep copy of `form_data` filled for editing `row`.

        Each entry's ``value`` comes from ``row[entry.key]`` (a dict's "id" or
        its JSON text, a list's JSON text, anything else as it is), a callable
        ``select`` is resolved as in `add_from_data`, and the entry named by a
        truthy ``subordinate`` gets its choices from
        ``methods.get_product_module_label(int(value))`` (for "module") or
        ``self.subordinate_callback(entry)``.
        """

    @staticmethod
    def put_save_data(self: Any, row: Any, data: Any) -> Any:
        """Set ``data["id"] = row.get("id")``, then call
        ``self.save_callback(data, False)`` and return None when the view has
        that callback, else return ``self.put(data)``.
        """

    @staticmethod
    def post_save_data(self: Any, data: Any) -> Any:
        """Call ``self.save_callback(data, True)`` and return None when the view
        has that callback, else return ``self.post(data)``.
        """
