"""Helpers shared by the test suite and the reliability checks."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent


def copy_checkout(destination):
    """Copies what git tracks into `destination`, as a fresh clone has it."""
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True)
    for name in tracked.stdout.split():
        (destination / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, destination / name)


def shell_block(text, containing):
    """The one ```sh block of the Markdown `text` that contains `containing`."""
    [block] = [b for b in re.findall(r"^```sh\n(.*?)^```\n", text, re.S | re.M) if containing in b]
    return block


def run_shell(block, cwd, env=None):
    """Runs a shell block as pasted; returns what it printed.

    The interpreter running the tests is the one the pages' commands find,
    with the build tools of its environment."""
    env = dict(os.environ, **(env or {}), PYTHON=sys.executable)
    env["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", "")])
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def run_python(code, *, env=None, timeout=60):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


def expected_body(username, when, func, error_class, error_text, trace, args, kwargs):
    """The notification body, piece by piece."""
    nl, indent = "\n", " " * 26
    return "".join(
        [
            nl, " " * 22, "德雷林测试平台管理员请注意查收:", nl, indent, "触发用户：", username,
            nl, indent, "触发时间：", when,
            nl, indent, "错误函数：", func,
            nl, indent, "异常类型: ", error_class,
            nl, indent, "错误提示: ", error_text,
            nl, indent, "错误详情：", trace,
            nl, indent, "参数list：", args,
            nl, indent, "参数dict：", kwargs,
            nl, " " * 12, nl, " " * 22, "*" * 34, nl, " " * 22,
            "详细情况可前往德雷林测试平台查看，非相关负责人员可忽略此消息。谢谢！",
            nl, " " * 12, nl, " " * 68, "-" * 11, "德雷林测试平台", nl, " " * 22,
        ]
    )


def run_to_end(coroutine):
    """The value a coroutine returns at its first step; it must not suspend."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


class Proxy:
    """Reports another class through __class__, as lazy proxies do."""

    def __init__(self, cls, wrapped):
        self._cls, self._wrapped = cls, wrapped

    @property
    def __class__(self):
        return self._cls

    def keys(self):
        return self._wrapped.keys() if isinstance(self._wrapped, dict) else []

    def __getitem__(self, key):
        return self._wrapped[key]

    def __repr__(self):
        return f"Proxy({self._cls.__name__})"


# A debug build of CPython (sys.gettotalrefcount exists only in those).
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


class Recorder:
    def __init__(self):
        self.calls = []

    def m(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("m", args, kwargs)

    async def am(self, x=1):
        return x * 2


def outcome_of(call):
    try:
        return ("returned", call())
    except Exception as error:
        return ("raised", type(error), str(error))


# Reports from `callers` threads, `each` apiece, of the failures named in
# FAILURES (function name, error class); the process prints its peak thread
# count and the records its logger saw, and ends on its own.
STORM = """
import logging, sys, threading, time
from drellintools.drellins.drellin import Drellin

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("drellintools.drellins.drellin").addHandler(Keep())

def named(name):
    def f(): pass
    f.__name__ = name
    return f

FAILURES = [(named(n), e) for n, e in {failures}]
peak = 0
def watch():
    global peak
    while True:
        peak = max(peak, threading.active_count())
        time.sleep(0.001)
threading.Thread(target=watch, daemon=True).start()

def caller(k):
    for i in range({each}):
        func, error = FAILURES[(k * {each} + i) % len(FAILURES)]
        Drellin.s(func, error(f"fault {{k}}-{{i}}"), 'Traceback (most recent call last):\\n  File "app.py", line 12, in handler\\nValueError: last', f"user{{k}}", i, key=k)
        time.sleep({pause})
callers = [threading.Thread(target=caller, args=(k,)) for k in range({callers})]
for c in callers: c.start()
if {join}:
    for c in callers: c.join()
import atexit
atexit.register(lambda: print("peak", peak, "records", sum(r.occurrences for r in records), flush=True))
"""


def storm_code(failures, callers, each, *, pause=0, join=True):
    """The program of a storm: `failures` are (function name, error class name);
    each caller pauses `pause` seconds after each report; without `join`, the
    main thread returns at once, while its (non-daemon) callers go on failing."""
    listed = "[" + ", ".join(f"({name!r}, {error})" for name, error in failures) + "]"
    return STORM.format(failures=listed, callers=callers, each=each, pause=pause, join=join)


def storm_figures(stdout):
    """(peak threads, reports in dropped records) as a storm's process printed them."""
    [line] = [line for line in stdout.splitlines() if line.startswith("peak")]
    _, peak, _, recorded = line.split()
    return int(peak), int(recorded)
