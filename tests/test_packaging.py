"""The module as a user installs and meets it: stubs, wheel, demo."""

import os
import pathlib
import subprocess
import sys
import venv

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
    wheels = tmp_path / "wheels"
    run(
        sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-deps",
        "-w", str(wheels), str(ROOT),
    )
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


def test_demo_runs_end_to_end(tmp_path):
    env = {k: "" for k in ("DRELLIN_SMTP_HOST", "DRELLIN_MAIL_ACCOUNT", "DRELLIN_AUTH_CODE")}
    result = run(sys.executable, str(ROOT / "examples" / "demo.py"), cwd=tmp_path, env=env, timeout=120)
    out = result.stdout
    assert "Edit dialog for row 7" in out and "['下单', '退款']" in out
    assert "a_e(view, 'summary', '共 ') -> 共 2 条用例" in out
    assert "Subject: 【德雷林测试平台】" in out and "错误函数：export" in out
