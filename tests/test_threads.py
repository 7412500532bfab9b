"""The members from many threads at once: on a free-threaded CPython they run
in parallel, and must stay exact and whole as plain Python does."""

import pathlib
import sys
import sysconfig

import pytest

from support import run_python

STRESS = pathlib.Path(__file__).with_name("stress_members.py")


def test_every_member_from_eight_threads_matches_plain_python():
    result = run_python(f"import runpy, sys; sys.argv = ['stress', '200']; runpy.run_path({str(STRESS)!r}, run_name='__main__')",
                        env={"DRELLIN_SMTP_HOST": ""}, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "one coroutine from two threads ok" in result.stdout and "t and s ok" in result.stdout
    # On a free-threaded build importing the module leaves the GIL off, with no warning.
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert result.stdout.splitlines()[-1] == f"gil {not free_threaded}"
    assert result.stderr == ""


RACES = pathlib.Path(__file__).with_name("races.py")


@pytest.mark.parametrize("case", ["bases", "keywords", "close", "first_failure"])
def test_races_that_plain_python_survives(case):
    """Each race on the module and on plain Python in one fresh interpreter:
    no crash, and no result that plain Python does not give either."""
    result = run_python(f"import runpy, sys; sys.argv = ['races', {case!r}, '2']; "
                        f"runpy.run_path({str(RACES)!r}, run_name='__main__')", timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    plain = "-" if case == "close" and sysconfig.get_config_var("Py_GIL_DISABLED") else "0"
    assert result.stdout.split() == [case, "native", "0", "plain", plain], result.stdout
    assert result.stderr == ""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="the GIL serialises the calls")
@pytest.mark.parametrize("thread_first", [False, True], ids=["imported first", "thread first"])
def test_what_every_call_touches_is_counted_as_the_interpreters_own_functions(thread_first):
    """Once threads run, the interpreter stops counting references to its own
    module-level functions and types; the objects that every call of a member
    writes the count of (the function, the staticmethod holding it, the
    coroutine's type) are counted the same way, whether the module was
    imported before the first thread started or after."""
    result = run_python(f"""if True:
        import sys, threading
        def start():
            t = threading.Thread(target=lambda: None); t.start(); t.join()
        if {thread_first}: start()
        from drellintools.drellins import drellin as d
        if not {thread_first}: start()
        def plain(): pass
        class Plain: pass
        coroutine = d.Drellin.a_e(object(), "x"); coroutine.close()
        shared = [d.Drellin.s_e, d.Drellin.__dict__["s_e"], d.Drellin.a_e, type(coroutine)]
        print(sorted({{sys.getrefcount(o) for o in shared}}), sys.getrefcount(plain), sys.getrefcount(Plain))
        """)
    assert result.returncode == 0, result.stderr
    counts, function, cls = result.stdout.rsplit(" ", 2)
    assert counts == f"[{function}]" and function == cls.strip()
