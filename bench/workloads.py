"""Benchmark workloads: one call of a member as the native module, the plain
Python baseline, or the floor (the same work done directly) performs it.

    python bench/workloads.py WORKLOAD IMPLEMENTATION CALLS

runs CALLS calls after the set-up; `run.py` measures it."""

import asyncio
import copy
import gc
import operator
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The plain-Python rendering of the members, which the tests compare with too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "reference"))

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


class Entry:
    def __init__(self, key, select=None, subordinate=None):
        self.key, self.select, self.subordinate, self.value = key, select, subordinate, None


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


class View:
    def __init__(self):
        self.form_data = form_description()

    def subordinate_callback(self, entry):
        return ["张三", "李四"]

    def save_callback(self, data, new):
        return None


class Methods:
    def get_product_module_label(self, product):
        return ["下单", "退款"]


class SyncThreading:
    """Runs a thread's target at once, on the caller's thread."""

    class Thread:
        def __init__(self, target):
            self.target = target

        def start(self):
            self.target()


class RefusingSmtplib:
    class SMTP:
        def __init__(self, *args):
            raise ConnectionRefusedError("no server in the benchmark")


def failing_view():
    pass


ERROR = ValueError("库存不足")


MEMBERS = ("s", "v", "a_e", "s_e", "t", "add_from_data", "edit_form_data", "put_save_data",
           "post_save_data")


def make_cfloor(workload, host):
    if workload == "s_e text":
        call = operator.methodcaller("m", "x")
    elif workload == "s_e dict":
        call = operator.methodcaller("m", a=1, b=2)
    elif workload == "s_e None":
        call = operator.methodcaller("m")
    elif workload == "a_e":
        call = operator.methodcaller("am")

        def drive():
            coro = call(host)
            try:
                coro.send(None)
            except StopIteration:
                pass

        return drive
    elif workload == "v":
        eq = operator.eq
        return lambda: eq(1, 1)
    else:
        return None
    return lambda: call(host)


def make(workload, implementation):
    """A function that performs one call of `workload`."""
    if implementation == "cfloor":
        return make_cfloor(workload, Host())
    floor = implementation == "floor"
    m = None if floor else module(implementation)
    # The members are taken from the class once, as the C floor takes its
    # callable once: the figures then compare the calls, not the class
    # attribute lookup (a staticmethod, the same for both implementations).
    member = {k: getattr(m.Drellin, k) for k in MEMBERS} if m else {}
    s_, v_, a_e_, s_e_, put_save_data_ = (member.get(k) for k in ("s", "v", "a_e", "s_e", "put_save_data"))
    add_from_data_, edit_form_data_ = member.get("add_from_data"), member.get("edit_form_data")
    host = Host()
    if workload == "s_e text":
        return (lambda: host.m("x")) if floor else (lambda: s_e_(host, "m", "x"))
    if workload == "s_e dict":
        kw = {"a": 1, "b": 2}
        return (lambda: host.m(**kw)) if floor else (lambda: s_e_(host, "m", kw))
    if workload == "s_e None":
        return (lambda: host.m()) if floor else (lambda: s_e_(host, "m"))
    if workload == "s_e skip":
        return (lambda: host.m) if floor else (lambda: s_e_(host, "m", 5))
    if workload == "a_e":
        if floor:
            async def direct():
                return await host.am()

            def drive():
                coro = direct()
                try:
                    coro.send(None)
                except StopIteration:
                    pass

            return drive

        def drive():  # the member called straight from the driver, as the C floor's is
            coro = a_e_(host, "am")
            try:
                coro.send(None)
            except StopIteration:
                pass

        return drive
    if workload == "v":
        return (lambda: 1 == 1) if floor else (lambda: v_(1))
    if workload == "put_save_data":
        view, row, data = View(), {"id": 7}, {"title": "x"}
        if floor:
            def direct():
                data["id"] = row.get("id")
                if hasattr(view, "save_callback"):
                    view.save_callback(data, False)

            return direct
        return lambda: put_save_data_(view, row, data)
    if workload == "add_from_data":
        view = View()
        return (lambda: copy.deepcopy(view.form_data)) if floor else (lambda: add_from_data_(view))
    if workload == "edit_form_data":
        view, form, methods = View(), form_description(), Methods()
        if floor:
            return lambda: copy.deepcopy(form)
        return lambda: edit_form_data_(view, ROW, form, methods)
    if workload == "s caller":
        if floor:
            return lambda: threading.Thread(target=failing_view).start()
        return lambda: s_(failing_view, ERROR, "Traceback", "user", 1, page=2)
    if workload == "s composition":
        if floor:
            return None
        m.threading = SyncThreading
        m.smtplib = RefusingSmtplib
        return lambda: s_(failing_view, ERROR, "Traceback", "user", 1, page=2)
    raise ValueError(workload)


WORKLOADS = {
    # name: calls per measurement, whether threads are joined between rounds
    "s_e text": 3000,
    "s_e dict": 3000,
    "s_e None": 3000,
    "s_e skip": 3000,
    "a_e": 3000,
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
    call = make(workload, implementation)
    call()  # warm caches and lazy imports before the measured calls
    join_threads()
    for done in range(calls):
        call()
        if done % 10 == 9:
            join_threads()
    join_threads()


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2], int(sys.argv[3]))
