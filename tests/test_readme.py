"""Every Python example of the README and of docs/ runs as pasted, in a fresh
interpreter configured to mail through the loopback test server, and prints
exactly what the page shows after it ("prints" and a text block), or nothing.
Every make target and script the pages name exists; the mail settings shown
are read as described. (The plain CMake build shown is built in checks/.)"""

import ast
import pathlib
import re
import sys

import pytest

from smtp_server import MailServer, notify_env, server_context
import support
from support import run_python, run_shell

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
TEXT = "".join(page.read_text() for page in PAGES)
# (code, printed output or "") of each example.
EXAMPLES = re.findall(r"^```python\n(.*?)^```\n(?:\nprints\n\n```text\n(.*?)^```\n)?", TEXT, re.S | re.M)


def shell_block(containing):
    return support.shell_block(TEXT, containing)


@pytest.fixture(scope="module")
def server(ca):
    server = MailServer(tls_context=server_context(ca)).start()
    yield server
    server.stop()


def test_the_pages_have_examples_and_show_what_they_print():
    assert len(EXAMPLES) >= 10
    assert sum(1 for _, printed in EXAMPLES if printed) >= 8


def test_every_make_target_and_script_the_pages_name_exists():
    targets = set(re.findall(r"^([a-z]+):", (ROOT / "Makefile").read_text(), re.M))
    named = set(re.findall(r"`make ([a-z]+)", TEXT))
    scripts = set(re.findall(r"`(scripts/[a-z0-9_.-]+)", TEXT))
    assert named and named <= targets, named - targets
    assert scripts and all((ROOT / script).exists() for script in scripts), scripts


@pytest.mark.parametrize("block, printed", EXAMPLES, ids=[b.splitlines()[-1][:40] for b, _ in EXAMPLES])
def test_readme_example_runs_and_prints_what_it_shows(block, printed, server, ca_file):
    before = len(server.handler.messages)
    result = run_python(block, env=dict(notify_env(server.port, ca_file), DRELLIN_SMTP_TIMEOUT="20"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout == printed
    if "Drellin.s(" in block and "mock.patch" not in block:  # the report arrived
        assert server.handler.wait_for(before + 1)


def test_the_mail_settings_shown_are_read_as_described(tmp_path):
    block = shell_block("export DRELLIN_SMTP_HOST=smtp.example.com")
    read = f"{block}\n{sys.executable} -c 'import drellintools.drellins.drellin as m; print(m._mail_settings())'"
    settings = ast.literal_eval(run_shell(read, tmp_path))
    assert settings == {
        "host": "smtp.example.com", "port": 587, "tls": "starttls", "account": "alerts@example.com",
        "auth_code_set": True, "deadline": 60.0, "max_connections": 5, "retries": True, "digest": 60.0,
        "exit_budget": 10.0, "subject_names_function": False, "problems": [],
    }
