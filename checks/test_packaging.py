"""The module built from source as a user builds it: a wheel from a read-only
checkout into a fresh environment, and the plain CMake build the development
page shows, run as pasted. Each compiles the whole module."""

import os
import pathlib
import subprocess
import sys
import venv

from support import copy_checkout, run_shell, shell_block

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*cmd, cwd=None, timeout=600):
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=dict(os.environ))
    assert result.returncode == 0, result.stdout + result.stderr
    return result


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


def test_the_plain_cmake_build_runs_as_shown(tmp_path):
    copy_checkout(tmp_path)
    block = shell_block((ROOT / "docs" / "development.md").read_text(), "cmake -S . -B build/dev")
    # CMake reports as it goes; the last line is the module's own.
    assert run_shell(block, tmp_path).splitlines()[-1] == "测试函数"
