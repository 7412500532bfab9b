import asyncio
import pathlib
import threading

import pytest

from support import run_python
import drellintools.drellins.drellin as drellin
from drellintools.drellins.drellin import Drellin


def stop_and_join(loop, timeout=10):
    thread = next(t for t in threading.enumerate() if getattr(t, "_loop", None) is loop)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(timeout)
    assert not thread.is_alive()
    loop.close()


def test_t_runs_a_loop_on_a_daemon_thread():
    loop = Drellin.t()
    try:
        assert isinstance(loop, asyncio.AbstractEventLoop)
        [thread] = [t for t in threading.enumerate() if getattr(t, "_loop", None) is loop]
        assert isinstance(thread, drellin.AsyncioThread) and isinstance(thread, threading.Thread)
        assert thread.daemon and thread.is_alive()
        future = asyncio.run_coroutine_threadsafe(asyncio.sleep(0.01, result="done"), loop)
        assert future.result(timeout=10) == "done"
        assert loop.is_running()
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
    assert not thread.is_alive()
    assert not loop.is_running() and not loop.is_closed()
    loop.close()


def test_two_calls_give_two_loops():
    first, second = Drellin.t(), Drellin.t()
    assert first is not second
    for loop in (first, second):
        stop_and_join(loop)


def test_t_with_arguments_creates_nothing():
    before = threading.active_count()
    with pytest.raises(TypeError, match=r"^t\(\) takes no arguments \(1 given\)$"):
        Drellin.t(1)
    assert threading.active_count() == before


def test_t_without_asyncio_global_starts_no_thread(monkeypatch):
    monkeypatch.delattr(drellin, "asyncio")
    before = threading.active_count()
    with pytest.raises(NameError, match="'asyncio'"):
        drellin.Drellin.t()
    assert threading.active_count() == before


def test_asyncio_thread_by_hand():
    marker = object()
    thread = drellin.AsyncioThread(loop=marker)
    assert thread._loop is marker and thread.daemon and not thread.is_alive()
    assert thread.name.startswith("Thread-")

    seen = []
    original = threading.excepthook
    threading.excepthook = lambda args: seen.append(args.exc_type)
    try:
        thread.start()
        thread.join(10)
    finally:
        threading.excepthook = original
    assert seen == [AttributeError]  # object() has no run_forever


def test_asyncio_thread_subclass_uses_its_own_mro():
    calls = []

    class Mixin(threading.Thread):
        def __init__(self):
            calls.append("mixin")
            super().__init__()

    class Custom(drellin.AsyncioThread, Mixin):
        pass

    thread = Custom(None)
    assert calls == ["mixin"] and thread.daemon


@pytest.mark.parametrize("stop_loop", [False, True])
def test_program_exits_cleanly_with_loops_running(stop_loop):
    result = run_python(
        f"""
        import asyncio, threading
        from drellintools.drellins.drellin import Drellin

        async def tick():
            while True:
                await asyncio.sleep(0.001)

        loops = [Drellin.t() for _ in range(3)]
        for loop in loops:
            asyncio.run_coroutine_threadsafe(tick(), loop)
            loop.call_soon_threadsafe(lambda: None)
        if {stop_loop}:
            loops[0].call_soon_threadsafe(loops[0].stop)
        print("bye")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "bye\n"
    assert "Fatal" not in result.stderr and "abort" not in result.stderr.lower()


# A host that replaced threading.Thread before the import sees the thread
# class made as the class statement makes it: __init_subclass__ can already
# use it (its __init__'s super() included), and its namespace is the one a
# class body fills.
SUBCLASS_HOOK = """
import asyncio, sys, threading
sys.path.insert(0, {reference!r})
seen = []
class Base(threading.Thread):
    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__ != "AsyncioThread":
            return
        loop = asyncio.new_event_loop()
        thread = cls(loop)
        seen.append((thread.daemon, thread._loop is loop))
        loop.close()
class Recording(dict):
    def __setitem__(self, key, value):
        if key != "__firstlineno__":  # a class written in C has no source line
            seen.append(key)
        super().__setitem__(key, value)
class Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return Recording()
class Hooked(Base, metaclass=Meta):
    pass
seen.clear()
threading.Thread = Hooked
import {module} as m
cls = m.AsyncioThread
print(seen, cls.__static_attributes__, sorted(set(vars(cls)) - {{"__firstlineno__"}}))
"""


def test_the_thread_class_is_made_as_a_class_statement_makes_it():
    reference = str(pathlib.Path(__file__).resolve().parent.parent / "reference")
    outputs = []
    for module in ("drellintools.drellins.drellin", "plain"):
        result = run_python(SUBCLASS_HOOK.format(reference=reference, module=module))
        assert result.returncode == 0, result.stderr[-2000:]
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1]
    assert "(True, True)" in outputs[0]


def test_a_prepare_that_frees_the_metaclass_fails_the_import_cleanly():
    result = run_python(
        """
        import gc, sys, threading

        class Other(type):
            pass

        class Namespace(dict):
            def __setitem__(self, key, value):
                gc.collect()  # frees the metaclass, which only a cycle of its own still held
                super().__setitem__(key, value)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                global Meta
                if name == "AsyncioThread":  # the module's class, not Base itself
                    bases[0].__class__ = Other  # the base's metaclass is now another
                    Meta = None
                    return Namespace()
                return {}

        class Base(threading.Thread, metaclass=Meta):
            pass

        threading.Thread = Base
        try:
            import drellintools.drellins.drellin
        except TypeError as e:
            print("TypeError", "drellintools.drellins.drellin" in sys.modules)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    # As the class statement: the base's metaclass now conflicts with Meta.
    assert result.stdout == "TypeError False\n"
