import pytest
from smtp_server import ca, ca_file  # noqa: F401  (fixtures for the mail tests)

from support import run_python  # noqa: F401  (re-exported for the tests)

import drellintools.drellins.drellin as drellin_module

@pytest.fixture
def drellin():
    return drellin_module

@pytest.fixture
def Drellin():
    return drellin_module.Drellin
