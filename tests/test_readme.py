"""Every Python example of the README runs as pasted, in a fresh interpreter
configured to mail through the loopback test server."""

import pathlib
import re

import pytest

from smtp_server import MailServer, notify_env, server_context
from support import run_python

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


@pytest.fixture(scope="module")
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 8


@pytest.mark.parametrize("block", BLOCKS, ids=[b.splitlines()[-1][:40] for b in BLOCKS])
def test_readme_example_runs(block, server, ca_file):
    before = len(server.handler.messages)
    result = run_python(block, env=dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="20"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    if "Drellin.s(" in block:  # the report arrived
        assert server.handler.wait_for(before + 1)
