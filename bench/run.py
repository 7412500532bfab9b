"""Runs every workload as the native module, the plain Python baseline and the
floor, and prints instructions per call (callgrind) and time per call (pyperf).

    python bench/run.py [--no-time] [WORKLOAD ...]
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from workloads import IMPLEMENTATIONS, WORKLOADS, make  # noqa: E402


def instructions(workload, implementation, calls, workdir):
    """Instructions that `calls` calls execute on the calling thread."""
    out = os.path.join(workdir, f"cg-{abs(hash((workload, implementation, calls)))}")
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
         sys.executable, os.path.join(HERE, "workloads.py"), workload, implementation, str(calls)],
        check=True, capture_output=True, env=dict(os.environ, PYTHONHASHSEED="0"),
    )
    files = glob.glob(out + "-*")
    main_thread = min(files, key=lambda f: int(f.rsplit("-", 1)[1]))
    with open(main_thread) as f:
        total = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    for f in files:
        os.remove(f)
    return total


def per_call_instructions(workload, implementation, workdir):
    calls = WORKLOADS[workload]
    with_calls = instructions(workload, implementation, calls, workdir)
    without = instructions(workload, implementation, 0, workdir)
    return (with_calls - without) / calls


def per_call_seconds(workload, implementation, workdir):
    out = os.path.join(workdir, "time.json")
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(
        [sys.executable, os.path.join(HERE, "timing.py"), "--fast", "--quiet", "-o", out,
         workload, implementation],
        check=True, capture_output=True,
    )
    import pyperf

    return pyperf.Benchmark.load(out).median()


# What each workload must reach: (the figure, its bound). "C floor" is the
# module's own cost, native / cfloor; "plain" is native / plain Python.
TARGETS = {
    "s_e text": ("C floor", 1.10),
    "s_e None": ("C floor", 1.10),
    "s_e dict": ("C floor", 1.15),
    "a_e": ("C floor", 1.15),
    "v": ("C floor", 1.25),
    "put_save_data": ("plain", 1.05),
    "add_from_data": ("plain", 1.00),
    "edit_form_data": ("plain", 1.00),
}


def table(title, unit, rows):
    print(f"\n{title}")
    print(f"| workload | native {unit} | plain {unit} | floor {unit} | C floor {unit} | native/plain "
          "| (native-floor)/(plain-floor) | native/C floor | target |")
    print("|" + "---|" * 9)
    for name, native, plain, floor, cfloor in rows:
        ratio = native / plain
        if floor is None:
            above, floor_text = "n/a", "n/a"
        else:
            above = f"{(native - floor) / (plain - floor):.2f}" if plain != floor else "n/a"
            floor_text = fmt(floor, unit)
        c_ratio = native / cfloor if cfloor else None
        target = "-"
        if name in TARGETS:
            what, bound = TARGETS[name]
            value = c_ratio if what == "C floor" else ratio
            target = f"{what} <= {bound:.2f}: {'met' if value <= bound else 'NOT met'}"
        print(f"| {name} | {fmt(native, unit)} | {fmt(plain, unit)} | {floor_text} | "
              f"{fmt(cfloor, unit) if cfloor else 'n/a'} | {ratio:.2f} | {above} | "
              f"{f'{c_ratio:.2f}' if c_ratio else 'n/a'} | {target} |")


def fmt(value, unit):
    return f"{value:,.0f}" if unit == "Ir" else f"{value * 1e9:,.0f}"


def workload_name(text):
    """A workload by its name, written with spaces or with underscores (s_e_text)."""
    by_word = {name.replace(" ", "_"): name for name in WORKLOADS}
    name = text if text in WORKLOADS else by_word.get(text)
    if name is None:
        raise argparse.ArgumentTypeError(f"no workload {text!r}; choose from {', '.join(sorted(by_word))}")
    return name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-time", action="store_true", help="instructions only")
    parser.add_argument("workloads", nargs="*", type=workload_name, default=list(WORKLOADS),
                        help="workloads to measure (default: all)")
    args = parser.parse_args()
    ir_rows, time_rows = [], []
    with tempfile.TemporaryDirectory() as workdir:
        for name in args.workloads:
            present = [i for i in IMPLEMENTATIONS if make(name, i) is not None]
            ir = {i: per_call_instructions(name, i, workdir) for i in present}
            ir_rows.append((name, ir["native"], ir["plain"], ir.get("floor"), ir.get("cfloor")))
            print(f"measured {name}: " + ", ".join(f"{i} {v:,.0f} Ir" for i, v in ir.items()),
                  file=sys.stderr)
            if not args.no_time:
                seconds = {i: per_call_seconds(name, i, workdir) for i in present}
                time_rows.append(
                    (name, seconds["native"], seconds["plain"], seconds.get("floor"), seconds.get("cfloor"))
                )
    table("Instructions per call (callgrind, calling thread)", "Ir", ir_rows)
    if time_rows:
        table("Time per call (pyperf median, indicative)", "ns", time_rows)


if __name__ == "__main__":
    main()
