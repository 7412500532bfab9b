"""Helpers shared by the test suite and the reliability checks."""

import os
import subprocess
import sys
import textwrap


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
