"""Benchmark workloads: one call of a member as the native module, the plain
Python baseline, or the floor (the same work done directly) performs it.

    python bench/workloads.py WORKLOAD IMPLEMENTATION CALLS

runs CALLS calls after the set-up; `run.py` measures it."""

import asyncio
import copy
import gc
import operator
import os
import ssl
import sys
import textwrap
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The plain-Python rendering of the members, which the tests compare with too,
# and the host objects the tests and checks call the members with.
sys.path.insert(0, os.path.join(ROOT, "reference"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from hosts import (  # noqa: E402
    CallbackView, Entry, Methods, SMTPServer, SyncThreading, View, smtplib_serving,
)

# An address where nothing listens: notifications fail fast at the connection.
os.environ.setdefault("DRELLIN_SMTP_HOST", "127.0.0.1:9")
os.environ.setdefault("DRELLIN_MAIL_ACCOUNT", "bench@drellin.test")
os.environ.setdefault("DRELLIN_AUTH_CODE", "benchbenchbenchb")

# floor: the same work written directly in Python; cfloor: the same call made
# by the cheapest native code there is, a C builtin of the standard library
# (operator.methodcaller, operator.eq), which pays the interpreter's price for
# a call from C just as the module does.
IMPLEMENTATIONS = ("native", "plain", "floor", "cfloor")


def module(implementation):
    if implementation == "plain":
        import plain

        return plain
    import drellintools.drellins.drellin as native

    return native


class Host:
    def m(self, *args, **kwargs):
        return None

    async def am(self):
        return 1


def levels():
    return ["P0", "P1", "P2"]


def products():
    return [{"id": 1, "name": "支付"}, {"id": 2, "name": "用户"}]


def form_description():
    return [
        Entry("title"),
        Entry("product", products, "module"),
        Entry("module", []),
        Entry("level", levels, "owner"),
        Entry("owner", []),
        Entry("steps"),
        Entry("tags", ["smoke", "regression"]),
        Entry("plan", levels),
        Entry("status", ["open", "closed"]),
        Entry("estimate"),
    ]


ROW = {
    "title": "退款超时", "product": {"id": 1, "name": "支付"}, "module": "退款", "level": "P0",
    "owner": "张三", "steps": ["提交退款", "等待"], "tags": {"a": 1}, "plan": {}, "status": "open",
    "estimate": 3,
}


def failing_view():
    pass


ERROR = ValueError("库存不足")


MEMBERS = ("s", "v", "a_e", "s_e", "t", "add_from_data", "edit_form_data", "put_save_data",
           "post_save_data")


def make_cfloor(workload, host):
    if workload == "v":
        return "call(1, 1)", {"call": operator.eq}
    if workload == "a_e":
        return DRIVE.format(call="call(host)"), {"call": operator.methodcaller("am"), "host": host}
    if workload == "a_e kept":
        names = {"call": operator.methodcaller("am"), "host": host, "kept": []}
        return DRIVE.format(call="call(host)") + "\nkept.append(coro)", names
    call = {
        "s_e text": operator.methodcaller("m", "x"),
        "s_e dict": operator.methodcaller("m", a=1, b=2),
        "s_e dict runtime keys": operator.methodcaller("m", ka=1, kb=2),
        "s_e None": operator.methodcaller("m"),
    }.get(workload)
    return None if call is None else ("call(host)", {"call": call, "host": host})


# One step of a coroutine to its end, as a driver (an event loop) takes it.
DRIVE = """\
coro = {call}
try:
    coro.send(None)
except StopIteration:
    pass"""


def make(workload, implementation):
    """The statement that performs one call of `workload`, and the names it uses.

    The statement is the body of the timing loop itself: each member is called
    straight from the loop, as the C floor calls its callable, so no shared
    wrapper adds the same constant to both sides."""
    host = Host()
    if implementation == "cfloor":
        return make_cfloor(workload, host)
    floor = implementation == "floor"
    m = None if floor else module(implementation)
    # The members are taken from the class once, as the C floor takes its
    # callable once: the figures then compare the calls, not the class
    # attribute lookup (a staticmethod, the same for both implementations).
    names = {k: getattr(m.Drellin, k) for k in MEMBERS} if m else {}
    names["host"] = host
    if workload == "s_e text":
        return ('host.m("x")' if floor else 's_e(host, "m", "x")'), names
    if workload == "s_e dict":
        names["kw"] = {"a": 1, "b": 2}
        return ("host.m(**kw)" if floor else 's_e(host, "m", kw)'), names
    if workload == "s_e dict runtime keys":
        # Keys that are not immortal: the keyword names are made on every call.
        names["kw"] = {"".join(["k", "a"]): 1, "".join(["k", "b"]): 2}
        return ("host.m(**kw)" if floor else 's_e(host, "m", kw)'), names
    if workload == "s_e None":
        return ("host.m()" if floor else 's_e(host, "m")'), names
    if workload == "s_e skip":
        return ("host.m" if floor else 's_e(host, "m", 5)'), names
    if workload == "a_e":
        if floor:
            async def direct():
                return await host.am()

            names["direct"] = direct
            return DRIVE.format(call="direct()"), names
        return DRIVE.format(call='a_e(host, "am")'), names
    if workload == "a_e kept":
        # Every coroutine stays referenced: each one is fresh memory.
        names["kept"] = []
        if floor:
            return None
        return DRIVE.format(call='a_e(host, "am")') + "\nkept.append(coro)", names
    if workload == "v":
        return ("1 == 1" if floor else "v(1)"), names
    if workload == "put_save_data":
        names.update(view=CallbackView(record=False), row={"id": 7}, data={"title": "x"})
        if floor:
            return ('data["id"] = row.get("id")\n'
                    'if hasattr(view, "save_callback"):\n'
                    "    view.save_callback(data, False)"), names
        return "put_save_data(view, row, data)", names
    if workload == "add_from_data":
        names.update(view=View(form_description(), record=False), deepcopy=copy.deepcopy)
        return ("deepcopy(view.form_data)" if floor else "add_from_data(view)"), names
    if workload == "edit_form_data":
        names.update(view=View(record=False), row=ROW, form=form_description(), methods=Methods(record=False),
                     deepcopy=copy.deepcopy)
        return ("deepcopy(form)" if floor else "edit_form_data(view, row, form, methods)"), names
    if workload == "s caller":
        names.update(failing_view=failing_view, error=ERROR, Thread=threading.Thread)
        if floor:
            return "Thread(target=failing_view).start()", names
        return 's(failing_view, error, "Traceback", "user", 1, page=2)', names
    if workload == "s composition":
        if floor:
            return None
        m.threading = SyncThreading
        m.smtplib = smtplib_serving(SMTPServer)
        # The verifying context loads the system's trust store, a cost far above
        # the composition's and the same for both: made once here.
        context = ssl.create_default_context()
        ssl.create_default_context = lambda: context
        names.update(failing_view=failing_view, error=ERROR)
        return 's(failing_view, error, "Traceback", "user", 1, page=2)', names
    raise ValueError(workload)


def timing_loop(workload, implementation):
    """loop(n) runs the workload's statement n times, every name a local of
    the loop; None when the implementation has no such workload."""
    made = make(workload, implementation)
    if made is None:
        return None
    statement, names = made
    body = textwrap.indent(statement, " " * 8)
    if workload in JOINED:  # the threads a call starts are joined in rounds of ten
        body += "\n        if done % 10 == 9:\n            join()\n    join()"
    params = ", ".join(["n", "join", *names])
    source = f"def loop({params}):\n    for done in range(n):\n{body}\n"
    namespace = {}
    exec(compile(source, f"<{workload} [{implementation}]>", "exec"), namespace)
    loop = namespace["loop"]
    return lambda n: loop(n, join_threads, **names)


# Workloads whose calls start threads.
JOINED = ("s caller", "s composition")

WORKLOADS = {
    # name: calls per measurement
    "s_e text": 3000,
    "s_e dict": 3000,
    "s_e dict runtime keys": 3000,
    "s_e None": 3000,
    "s_e skip": 3000,
    "a_e": 3000,
    "a_e kept": 3000,
    "v": 3000,
    "put_save_data": 3000,
    "add_from_data": 300,
    "edit_form_data": 300,
    "s caller": 100,
    "s composition": 100,
}


def join_threads():
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join()


def run(workload, implementation, calls):
    gc.disable()  # a collection landing in one run but not another is noise here
    loop = timing_loop(workload, implementation)
    loop(1)  # warm caches and lazy imports before the measured calls
    join_threads()
    loop(calls)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2], int(sys.argv[3]))
