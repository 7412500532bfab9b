"""The module as a user meets it: its stubs and its demo. (The builds from
source, a wheel and the plain CMake build, are in checks/.)"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*cmd, cwd=None, timeout=600, env=None):
    result = subprocess.run(
        cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout,
        env=dict(os.environ, **(env or {})),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy", reason="mypy has no wheel for this (free-threaded) interpreter")
    result = run(sys.executable, "-m", "mypy.stubtest", "drellintools.drellins.drellin", cwd=tmp_path)
    assert "Success" in result.stdout


@pytest.mark.parametrize(
    "env",
    [
        {k: "" for k in ("DRELLIN_SMTP_HOST", "DRELLIN_MAIL_ACCOUNT", "DRELLIN_AUTH_CODE")},
        # a real-looking configuration the demo must never use
        {"DRELLIN_SMTP_HOST": "smtps://smtp.invalid:2465", "DRELLIN_MAIL_ACCOUNT": "ops@example.com",
         "DRELLIN_AUTH_CODE": "wrong", "DRELLIN_SMTP_MAX_CONNECTIONS": "1", "SSL_CERT_FILE": "/nonexistent"},
    ],
    ids=["no settings", "settings of a real server"],
)
def test_demo_runs_end_to_end_on_its_own_server(tmp_path, env):
    pytest.importorskip("trustme", reason="the demo's server needs trustme, which has no wheel here")
    result = run(sys.executable, str(ROOT / "examples" / "demo.py"), cwd=tmp_path, env=env, timeout=120)
    out = result.stdout
    assert "Edit dialog for row 7" in out and "['下单', '退款']" in out
    assert "a_e(view, 'summary', '共 ') -> 共 2 条用例" in out
    assert "delivered to the embedded server" in out and "Message-ID: <" in out
    assert "Subject: 【德雷林测试平台】" in out and "错误函数：export" in out


def test_each_subsystem_includes_only_the_core_and_itself():
    # The module's folder assembles the subsystems; a subsystem sees the core
    # and its own code, and the core none of them.
    import re

    src = ROOT / "src"
    crossings = []
    for path in sorted(src.rglob("*.[ch]*")):
        folder = path.parent.name
        for included in re.findall(r'^#include "(\w+)/', path.read_text(), re.M):
            allowed = {"core"} if folder == "core" else {"core", folder}
            if folder != "module" and included not in allowed:
                crossings.append(f"{path.relative_to(src)} includes {included}/")
    assert crossings == []


def test_the_stub_of_s_names_every_setting():
    import re

    read = set(re.findall(r'"(DRELLIN_[A-Z_]+)"', (ROOT / "src/notify/settings.cpp").read_text()))
    stub = (ROOT / "python/drellintools/drellins/drellin.pyi").read_text()
    doc = stub[stub.index("def s("):stub.index("def v(")]
    assert read and {name for name in read if name not in doc} == set()
