"""Every Python example of the README runs as pasted, in a fresh interpreter
configured to mail through the loopback test server, and prints exactly what
the README shows after it ("prints" and a text block), or nothing."""

import pathlib
import re

import pytest

from smtp_server import MailServer, notify_env, server_context
from support import run_python

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
# (code, printed output or "") of each example.
EXAMPLES = re.findall(r"^```python\n(.*?)^```\n(?:\nprints\n\n```text\n(.*?)^```\n)?",
                      README.read_text(), re.S | re.M)


@pytest.fixture(scope="module")
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def test_the_readme_has_examples_and_shows_what_they_print():
    assert len(EXAMPLES) >= 8
    assert sum(1 for _, printed in EXAMPLES if printed) >= 7


@pytest.mark.parametrize("block, printed", EXAMPLES, ids=[b.splitlines()[-1][:40] for b, _ in EXAMPLES])
def test_readme_example_runs_and_prints_what_it_shows(block, printed, server, ca_file):
    before = len(server.handler.messages)
    result = run_python(block, env=dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="20"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout == printed
    if "Drellin.s(" in block:  # the report arrived
        assert server.handler.wait_for(before + 1)
