"""The module as a user installs and meets it: stubs, wheel, demo."""

import os
import pathlib
import subprocess
import sys
import venv

import pytest
from support import copy_checkout

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*cmd, cwd=None, timeout=600, env=None):
    result = subprocess.run(
        cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout,
        env=dict(os.environ, **(env or {})),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_stubs_match_the_module(tmp_path):
    result = run(sys.executable, "-m", "mypy.stubtest", "drellintools.drellins.drellin", cwd=tmp_path)
    assert "Success" in result.stdout


def test_wheel_installs_into_a_fresh_environment(tmp_path):
    # Built from a read-only copy of the checkout: building writes nothing there.
    source = tmp_path / "checkout"
    copy_checkout(source)
    for path in [source, *source.rglob("*")]:
        path.chmod(path.stat().st_mode & ~0o222)
    wheels = tmp_path / "wheels"
    try:
        run(
            sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-deps",
            "-w", str(wheels), str(source),
        )
    finally:
        for path in [source, *source.rglob("*")]:
            path.chmod(path.stat().st_mode | 0o200)
    [wheel] = wheels.glob("drellintools-*.whl")
    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    run(str(python), "-m", "pip", "install", "--quiet", "--no-index", str(wheel))
    result = run(
        str(python), "-c",
        "import drellintools.drellins.drellin as d, pathlib;"
        "print(d.test(), d.Drellin.s_e(3, 'bit_length'));"
        "print(sorted(p.name for p in pathlib.Path(d.__file__).parent.iterdir() if p.suffix != '.so'))",
        cwd=tmp_path,
    )
    lines = result.stdout.splitlines()
    assert lines[0] == "测试函数 2"
    assert "drellin.pyi" in lines[1] and "py.typed" in lines[1]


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
    result = run(sys.executable, str(ROOT / "examples" / "demo.py"), cwd=tmp_path, env=env, timeout=120)
    out = result.stdout
    assert "Edit dialog for row 7" in out and "['下单', '退款']" in out
    assert "a_e(view, 'summary', '共 ') -> 共 2 条用例" in out
    assert "delivered to the embedded server" in out and "Message-ID: <" in out
    assert "Subject: 【德雷林测试平台】" in out and "错误函数：export" in out
