"""Memory exhaustion at every allocation of a member: each N-th allocation
fails in a forked child (_testcapi.set_nomemory), and the member must raise
or succeed, never crash. The interpreter's own deliberate stop on an
unrecoverable state ("Fatal Python error") is its choice, not a crash of
ours. Each sweep runs in a fresh single-threaded process, where forking is
safe."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

SWEEP = pathlib.Path(__file__).with_name("nomemory_sweep.py")
SCENARIOS = ["v", "s_e text", "s_e dict", "s_e many keywords", "a_e", "a_e throw", "add_from_data", "edit_form_data",
             "put_save_data", "s composition", "s send"]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_no_crash_when_memory_runs_out(scenario):
    result = subprocess.run([sys.executable, str(SWEEP), scenario], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
