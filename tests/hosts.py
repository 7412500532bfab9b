"""The host objects the members are called with, in one place for the tests,
the checks and the benchmarks: a form entry, a view without and with the
optional callbacks, the methods object of edit_form_data, a target for s_e and
a_e, a threading module whose threads run at once on the caller's thread, and
an smtplib module whose server takes a report at once.

A view and a methods object record what is asked of them in `log`, a list the
caller may pass to share one record between several hosts (the property
checks compare it with the reference's); `record=False` keeps none, for
workloads that call them thousands of times."""

import asyncio
import smtplib
import types


class Entry:
    def __init__(self, key, select=None, subordinate=None, value=None):
        self.key = key
        self.select = select
        self.subordinate = subordinate
        self.value = value

    def __repr__(self):
        return f"Entry({self.key!r})"


class View:
    """A host view without the optional callbacks."""

    def __init__(self, form_data=(), *, log=None, record=True):
        self.form_data = list(form_data)
        self.log = (log if log is not None else []) if record else None

    def note(self, *event):
        if self.log is not None:
            self.log.append(event)

    def subordinate_callback(self, entry):
        self.note("subordinate_callback", entry.key, entry.value)
        return [f"for {entry.value}"]

    def put(self, data):
        self.note("put", data)
        return "put-result"

    def post(self, data):
        self.note("post", data)
        return "post-result"


class CallbackView(View):
    """A host view with both optional callbacks."""

    def form_data_callback(self, entry):
        self.note("form_data_callback", entry.key)
        return [f"cb {entry.key}"]

    def save_callback(self, data, new):
        self.note("save_callback", data, new)
        return "ignored"


class Methods:
    def __init__(self, *, log=None, record=True):
        self.log = (log if log is not None else []) if record else None

    def get_product_module_label(self, product):
        if self.log is not None:
            self.log.append(("label", product))
        return [f"module of {product}"]


class Target:
    """What s_e and a_e call by name: `m` returns what it was given, `am`
    suspends once before returning."""

    def m(self, *args, **kwargs):
        return args, kwargs

    async def am(self, x=1):
        await asyncio.sleep(0)
        return x


class SyncThreading:
    """Stands in for the threading module: a thread's target runs at start()."""

    class Thread:
        def __init__(self, target):
            self.target = target

        def start(self):
            self.target()


class SMTPServer:
    """Stands in for smtplib.SMTP: a server that takes every report at once."""

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def starttls(self, context=None):
        return 220, b"ready"

    def login(self, user, code):
        return 235, b"ok"

    def sendmail(self, sender, recipients, text):
        return {}


def smtplib_serving(server):
    """Stands in for the smtplib module: its SMTP is `server`, its exceptions smtplib's own."""
    errors = ("SMTPResponseException", "SMTPRecipientsRefused", "SMTPServerDisconnected",
              "SMTPSenderRefused", "SMTPDataError")
    return types.SimpleNamespace(SMTP=server, **{name: getattr(smtplib, name) for name in errors})
