import pathlib
import types
import sys

import pytest

# The plain-Python version of the members (the benchmark baseline) is also the
# tests' reference: every comparison with it keeps the baseline honest too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "reference"))
from smtp_server import ca, ca_file  # noqa: F401  (fixtures for the mail tests)

from support import run_python  # noqa: F401  (re-exported for the tests)

import drellintools.drellins.drellin as drellin_module


@pytest.fixture
def captured_ss(monkeypatch):
    """The notification callables that Drellin.s makes, kept instead of started."""
    made = []

    class Capture:
        def __init__(self, target):
            made.append(target)

        def start(self):
            pass

    monkeypatch.setattr(drellin_module, "threading", types.SimpleNamespace(Thread=Capture))
    return made
