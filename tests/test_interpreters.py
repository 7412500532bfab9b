"""One module per interpreter: the module imports and works in the main
interpreter, in legacy subinterpreters and in isolated ones with their own GIL,
in any order and several at once; a set-up that fails in one leaves nothing
in the others; and an embedding program that finalizes the interpreter and
makes a new one imports it afresh. Everything runs in a child process."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types

import pytest

from drellintools.drellins import drellin as drellin_module
from scripted_smtp import ScriptedServer
from smtp_server import MailServer, notify_env, server_context
from support import run_python, run_to_end

MODULE = "drellintools.drellins.drellin"

# Checked without this module: two isolated interpreters that have imported
# the email package, alive at once, corrupt the memory of CPython 3.13 when
# they end ("double free or corruption"; 3.13.0 and 3.13.18). One at a time
# is sound there; 3.14 and later are sound either way.
several_isolated_at_once = pytest.mark.skipif(
    sys.version_info < (3, 14),
    reason="CPython 3.13 crashes with several isolated interpreters that imported email",
)

# Runs code in new subinterpreters of a kind ("isolated": its own GIL and
# allocator; "legacy": the main interpreter's), from the main interpreter.
# run_at_once runs `code` in `count` isolated interpreters, each on a thread
# of its own, all at once. Each imports the module beforehand, one after the
# other: CPython 3.13.0 corrupts its memory when isolated interpreters import
# the email package at the same moment, with or without this module.
SUB = '''
import _interpreters, sys, textwrap, threading

# Each interpreter has a stdout of its own over the one pipe: lines keep
# their order only when each is written at once.
sys.stdout.reconfigure(line_buffering=True)

def formatted(failure):
    return failure.formatted if failure else None

def run_in(kind, code):
    sub = _interpreters.create(kind)
    try:
        return formatted(_interpreters.exec(sub, textwrap.dedent(code)))
    finally:
        _interpreters.destroy(sub)

def run_at_once(count, code, setup="import drellintools.drellins.drellin"):
    subs = [_interpreters.create("isolated") for _ in range(count)]
    try:
        failures = [formatted(_interpreters.exec(sub, setup)) for sub in subs]
        def run(i):
            failures[i] = formatted(_interpreters.exec(subs[i], textwrap.dedent(code)))
        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads: t.start()
        for t in threads: t.join()
        return failures
    finally:
        for sub in subs:
            _interpreters.destroy(sub)
'''


def in_subinterpreters(code):
    """`code` run in the main interpreter, with run_in and run_at_once at hand."""
    return SUB + textwrap.dedent(code)


# Every member once, printed; the same lines wherever it runs. `t` ends in
# the interpreter's own error where daemon threads are not allowed, and that
# error is printed as plain Python gets it there.
MEMBERS = '''
import asyncio, threading, types
from drellintools.drellins.drellin import Drellin, AsyncioThread, test

class View:
    form_data = [types.SimpleNamespace(key="a", value=None, select=lambda: ["x"], subordinate=None)]
    def m(self, *args, **kwargs): return ("m", args, kwargs)
    async def am(self, **kwargs): return ("am", kwargs)
    def put(self, data): return ("put", data)
    def post(self, data): return ("post", data)

def daemon_error():  # what the same steps in Python meet
    try:
        thread = threading.Thread(target=lambda: None)
        thread.daemon = True
        thread.start()
    except RuntimeError as e:
        return f"RuntimeError: {e}"

view = View()
lines = [
    test(),
    Drellin.v(1),
    Drellin.s_e(view, "m", "text"),
    Drellin.s_e(view, "m", {"k": 1}),
    Drellin.s_e(view, "m"),
    asyncio.run(Drellin.a_e(view, "am", {"k": 2})),
    [(e.key, e.select) for e in Drellin.add_from_data(view)],
    [(e.key, e.value) for e in Drellin.edit_form_data(view, {"a": [1, 2]}, View.form_data, None)],
    Drellin.put_save_data(view, {"id": 7}, {}),
    Drellin.post_save_data(view, {"b": 1}),
    AsyncioThread.__mro__[1].__name__,
]
refused = daemon_error()
if refused:
    try:
        Drellin.t()
    except RuntimeError as e:
        lines.append(f"RuntimeError: {e}" == refused)
else:
    loop = Drellin.t()
    lines.append(asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "on the loop"), loop).result(10))
    # An interpreter ends only once its other threads have.
    loop.call_soon_threadsafe(loop.stop)
    for thread in threading.enumerate()[1:]:
        thread.join()
for line in lines:
    print(line, flush=True)
'''


def run_members(where):
    """The printed lines of MEMBERS run in `where`: "main", "legacy" or "isolated"."""
    if where == "main":
        code = MEMBERS
    else:
        code = in_subinterpreters(f"print(run_in({where!r}, {MEMBERS!r}), flush=True)")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_every_member_works_in_every_kind_of_interpreter():
    main = run_members("main")
    assert main[-1] == "on the loop"
    assert run_members("legacy") == main + ["None"]
    # Daemon threads are refused in an isolated interpreter: `t` raises the
    # interpreter's own error there, and the rest is the same.
    assert run_members("isolated") == main[:-1] + ["True", "None"]


def test_importing_in_any_interpreter_leaves_the_gil_as_the_build_has_it():
    # A free-threaded CPython turns its GIL on, with a warning, for a module
    # that does not declare it can run without; each interpreter decides alone.
    check = f"import sys, {MODULE}; print(sys._is_gil_enabled(), flush=True)"
    result = run_python(
        in_subinterpreters(
            f"""
        print(run_in("isolated", {check!r}))
        print(run_in("legacy", {check!r}))
        exec({check!r})
        """
        )
    )
    assert result.returncode == 0, result.stderr
    gil = str(not sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert result.stdout.splitlines() == [gil, "None", gil, "None", gil]
    assert "GIL" not in result.stderr


def test_any_import_order_and_destroyed_interpreters_leave_the_module_working():
    result = run_python(
        in_subinterpreters(
            f"""
        use = "from {MODULE} import Drellin, test; print(test(), Drellin.s_e('ab', 'upper'), flush=True)"
        print(run_in("legacy", use))     # a legacy subinterpreter first, then destroyed
        print(run_in("isolated", use))
        exec(use)                        # the main interpreter after both
        print(run_in("isolated", use))   # and again in new ones
        print(run_in("legacy", use))
        exec(use)
        """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["测试函数 AB", "None"] * 2 + ["测试函数 AB"] + (
        ["测试函数 AB", "None"] * 2
    ) + ["测试函数 AB"]


@several_isolated_at_once
def test_members_run_at_once_in_isolated_interpreters_on_threads_of_their_own():
    # Each interpreter has its own GIL: these loops run in parallel, and each
    # must see its own module, types and caches throughout.
    result = run_python(
        in_subinterpreters(
            f"""
        import threading
        LOOP = '''
        import asyncio, types
        from {MODULE} import Drellin
        async def am(**kw): return sum(kw.values())
        target = types.SimpleNamespace(m=lambda **kw: sum(kw.values()), t=lambda text: len(text), am=am)
        async def main():
            total = 0
            for i in range(3000):
                total += Drellin.s_e(target, "m", {{"a": i, "b": 1}})
                total += Drellin.s_e(target, "t", "abc")
                total += await Drellin.a_e(target, "am", {{"c": 1}})
                Drellin.v(i)
            return total
        assert asyncio.run(main()) == sum(range(3000)) + 3000 * 5, "wrong total"
        '''
        done = threading.Thread(target=lambda: print(run_at_once(4, LOOP)))
        done.start()
        exec(LOOP)
        done.join()
        """
        ),
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[None, None, None, None]"]


def test_a_failed_set_up_in_one_interpreter_leaves_nothing_in_the_others():
    result = run_python(
        in_subinterpreters(
            f"""
        broken = '''
        import sys
        sys.modules["smtplib"] = None  # the set-up's imports fail here
        import {MODULE}
        '''
        use = "from {MODULE} import test; print(test(), flush=True)"
        for kind in ("isolated", "legacy"):
            print(run_in(kind, broken).splitlines()[-1])
            print(run_in(kind, use))
        exec(use)
        """
        )
    )
    assert result.returncode == 0, result.stderr
    failed = "ModuleNotFoundError: import of smtplib halted; None in sys.modules"
    assert result.stdout.splitlines() == [failed, "测试函数", "None"] * 2 + ["测试函数"]


def test_a_fresh_import_makes_a_module_of_its_own_and_reload_keeps_it():
    import importlib

    import drellintools.drellins.drellin as drellin

    del sys.modules[MODULE]
    try:
        again = importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = drellin
    assert again is not drellin and again.Drellin is not drellin.Drellin
    async def upper(text):
        return text.upper()

    target = types.SimpleNamespace(upper=upper)
    for module in (again, drellin):
        assert module.Drellin.s_e("ab", "upper") == "AB"
        assert run_to_end(module.Drellin.a_e(target, "upper", "ab")) == "AB"
    assert importlib.reload(drellin) is drellin
    assert vars(drellin.Drellin)["v"] is vars(drellin.Drellin)["v"]


@pytest.fixture
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


@several_isolated_at_once
def test_reports_are_delivered_from_several_isolated_interpreters(server, ca_file):
    report = f"""
    import threading
    from {MODULE} import Drellin
    def export(): pass
    Drellin.s(export, ValueError("from a subinterpreter"), "tb", "user")
    for t in threading.enumerate():
        if type(t) is threading.Thread:  # the report's
            t.join()
    """
    result = run_python(
        in_subinterpreters(
            f"""
        print(run_at_once(3, {report!r}))
        """
        ),
        env=notify_env(server.port, ca_file),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[None, None, None]"]
    server.handler.wait_for(3)
    assert len(server.handler.messages) == 3


EMBED = r"""
#include <Python.h>
#include <stdio.h>

// Each round: a new interpreter imports the module, calls it, and sends one
// report to a server that drips its greeting, which must end by the deadline.
static void round_of(int round) {
  Py_Initialize();
  PyObject* module = PyImport_ImportModule("drellintools.drellins.drellin");
  if (module) {
    PyObject* result = PyObject_CallMethod(module, "test", NULL);
    printf("round %d: %s\n", round, result ? PyUnicode_AsUTF8(result) : "call failed");
    Py_XDECREF(result);
    Py_DECREF(module);
  } else {
    PyErr_Print();
  }
  fflush(stdout);
  PyRun_SimpleString(
      "import logging, threading, time\n"
      "from drellintools.drellins.drellin import Drellin\n"
      "reasons = []\n"
      "class Keep(logging.Handler):\n"
      "    def emit(self, record): reasons.append(record.reason)\n"
      "logging.getLogger('drellintools.drellins.drellin').addHandler(Keep())\n"
      "started = time.monotonic()\n"
      "Drellin.s(len, ValueError('x'), 'tb')\n"
      "for t in threading.enumerate()[1:]: t.join()\n"
      "print('deadline held:', time.monotonic() - started < 10, reasons, flush=True)\n");
  Py_FinalizeEx();
}

int main(void) {
  round_of(1);
  round_of(2);
  return 0;
}
"""


def test_after_the_interpreter_is_finalized_and_made_again_a_fresh_import_works(tmp_path, ca):
    compiler = shutil.which("cc") or shutil.which("gcc")
    libdir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
    if not compiler or not library or not library.endswith(".so"):
        pytest.skip("needs a C compiler and a shared libpython")
    source, program = tmp_path / "embed.c", tmp_path / "embed"
    source.write_text(EMBED)
    subprocess.run([compiler, str(source), "-o", str(program), f"-I{sysconfig.get_path('include')}",
                    f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-l{library[3:-3]}"], check=True)
    # The package alone on the path: site-packages may hold backports that
    # would shadow the standard library when put in front of it.
    shutil.copytree(pathlib.Path(drellin_module.__file__).parents[1], tmp_path / "drellintools")
    # The greeting takes 30 s, one byte a second: only the deadline ends it.
    dripping = ScriptedServer(server_context(ca), ("drip", "BANNER"), faulty=2, drip=1.0)
    try:
        env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=str(tmp_path),
                   DRELLIN_SMTP_HOST=f"127.0.0.1:{dripping.port}", DRELLIN_MAIL_ACCOUNT="a@b.test",
                   DRELLIN_AUTH_CODE="code", DRELLIN_SMTP_TIMEOUT="2")
        result = subprocess.run([str(program)], capture_output=True, text=True, timeout=120, env=env)
    finally:
        dripping.stop()
    assert result.returncode == 0, result.stdout + result.stderr
    reason = "['TimeoutError: the send did not finish within the deadline of 2 s']"
    assert result.stdout.splitlines() == [
        "round 1: 测试函数",
        f"deadline held: True {reason}",
        "round 2: 测试函数",
        f"deadline held: True {reason}",
    ]


@pytest.mark.skipif(sys.version_info < (3, 14),
                    reason="CPython 3.13 aborts when a subinterpreter ends with threads of its own running")
def test_the_connections_of_reports_cut_off_with_their_interpreter_are_given_back(ca, ca_file):
    stalled = MailServer(tls_context=server_context(ca)).start()
    stalled.handler.release.clear()  # the server stalls at DATA (for 10 s)
    healthy = MailServer(tls_context=server_context(ca)).start()
    try:
        result = run_python(in_subinterpreters(f"""
            import os, threading, time
            os.environ.update({notify_env(stalled.port, ca_file)!r}, DRELLIN_SMTP_MAX_CONNECTIONS="2")
            print(run_in("legacy", '''
                import threading, time
                from drellintools.drellins.drellin import Drellin
                def report():
                    for _ in range(2):
                        Drellin.s(len, ValueError(), "tb")
                threading.Thread(target=report, daemon=True).start()
                time.sleep(2)  # both reports in DATA, on the two connections
            '''))
            # The subinterpreter is gone; its reports' threads will never run again.
            os.environ.update({notify_env(healthy.port, ca_file)!r})
            from drellintools.drellins.drellin import Drellin
            start = time.monotonic()
            for _ in range(2):
                Drellin.s(len, ValueError(), "tb")
            for t in threading.enumerate()[1:]:
                t.join()
            print("took", time.monotonic() - start)
            os._exit(0)
        """), timeout=90)
    finally:
        stalled.handler.release.set()
        stalled.stop()
        healthy.stop()
    assert result.stdout.startswith("None\n"), result.stdout + result.stderr
    assert healthy.handler.wait_for(2, timeout=1)
    # Connections never given back would hold both for the whole deadline
    # (30 s, the last attempt at 29 s); a loaded debug build takes about 5 s.
    assert float(result.stdout.split("took ")[1]) < 15


EMBED_CUT_OFF = r"""
#include <Python.h>

// Two reports of a daemon thread are in DATA when the runtime is finalized:
// their threads never run again. The next runtime's reports find the
// connections free.
int main(void) {
  Py_Initialize();
  PyRun_SimpleString(
      "import os, threading, time\n"
      "os.environ['DRELLIN_SMTP_HOST'] = os.environ['STALLED']\n"
      "from drellintools.drellins.drellin import Drellin\n"
      "def report():\n"
      "    for _ in range(2): Drellin.s(len, ValueError(), 'tb')\n"
      "threading.Thread(target=report, daemon=True).start()\n"
      "time.sleep(2)\n");
  Py_FinalizeEx();
  Py_Initialize();
  PyRun_SimpleString(
      "import os, threading, time\n"
      "os.environ['DRELLIN_SMTP_HOST'] = os.environ['HEALTHY']\n"
      "from drellintools.drellins.drellin import Drellin\n"
      "start = time.monotonic()\n"
      "for _ in range(2): Drellin.s(len, ValueError(), 'tb')\n"
      "for t in threading.enumerate()[1:]: t.join()\n"
      "print('took', time.monotonic() - start, flush=True)\n");
  Py_FinalizeEx();
  return 0;
}
"""


@pytest.mark.skipif(sys.version_info < (3, 14),
                    reason="CPython 3.13 aborts when a thread cut off by the runtime's end wakes")
def test_the_connections_of_reports_cut_off_by_the_runtimes_end_are_given_back(tmp_path, ca, ca_file):
    compiler = shutil.which("cc") or shutil.which("gcc")
    libdir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
    if not compiler or not library or not library.endswith(".so"):
        pytest.skip("needs a C compiler and a shared libpython")
    source, program = tmp_path / "embed.c", tmp_path / "embed"
    source.write_text(EMBED_CUT_OFF)
    subprocess.run([compiler, str(source), "-o", str(program), f"-I{sysconfig.get_path('include')}",
                    f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-l{library[3:-3]}"], check=True)
    shutil.copytree(pathlib.Path(drellin_module.__file__).parents[1], tmp_path / "drellintools")
    stalled = MailServer(tls_context=server_context(ca)).start()
    stalled.handler.release.clear()  # the server stalls at DATA (for 10 s)
    healthy = MailServer(tls_context=server_context(ca)).start()
    try:
        env = dict(os.environ, **notify_env(stalled.port, ca_file), PYTHONHOME=sys.base_prefix,
                   PYTHONPATH=str(tmp_path), DRELLIN_SMTP_MAX_CONNECTIONS="2",
                   STALLED=f"localhost:{stalled.port}", HEALTHY=f"localhost:{healthy.port}")
        result = subprocess.run([str(program)], capture_output=True, text=True, timeout=120, env=env)
    finally:
        stalled.handler.release.set()
        stalled.stop()
        healthy.stop()
    assert result.returncode == 0, result.stdout + result.stderr
    assert healthy.handler.wait_for(2, timeout=1)
    # Connections never given back would hold both for the whole deadline
    # (30 s, the last attempt at 29 s); a loaded debug build takes about 5 s.
    assert float(result.stdout.split("took ")[1]) < 15
