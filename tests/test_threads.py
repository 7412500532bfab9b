"""The members from many threads at once: on a free-threaded CPython they run
in parallel, and must stay exact and whole as plain Python does."""

import pathlib
import sys
import sysconfig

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
