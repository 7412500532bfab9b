"""Runs every workload as the native module, the plain Python baseline and the
floors, and prints instructions per call (callgrind) and time per call
(pyperf), with what each member costs above the C floor against its goal.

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


def callgrind(workload, implementation, calls, workdir, read):
    """`read(path)` of callgrind's profile of the calling thread over `calls` calls."""
    out = os.path.join(workdir, f"cg-{abs(hash((workload, implementation, calls)))}")
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
         sys.executable, os.path.join(HERE, "workloads.py"), workload, implementation, str(calls)],
        check=True, capture_output=True, env=dict(os.environ, PYTHONHASHSEED="0"),
    )
    files = glob.glob(out + "-*")
    main_thread = min(files, key=lambda f: int(f.rsplit("-", 1)[1]))
    try:
        return read(main_thread)
    finally:
        for f in files:
            os.remove(f)


def instructions(workload, implementation, calls, workdir):
    """Instructions that `calls` calls execute on the calling thread."""
    def total(path):
        with open(path) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))

    return callgrind(workload, implementation, calls, workdir, total)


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


# Goals, in instructions per call: what a member may cost above the C floor
# (the module's own cost: the function type's entry, the binder, the guard and
# the body's tests), and never more than plain Python, for every workload.
EXCESS_GOALS = {"s_e text": 100, "s_e None": 100, "s_e dict": 250, "a_e": 350, "v": 120}


def goal_text(name, native, plain, cfloor):
    verdicts = []
    if name in EXCESS_GOALS:
        bound = EXCESS_GOALS[name]
        verdicts.append(f"excess <= {bound}: {'met' if native - cfloor <= bound else 'NOT met'}")
    verdicts.append(f"<= plain: {'met' if native <= plain else 'NOT met'}")
    return "; ".join(verdicts)


def table(title, unit, rows):
    print(f"\n{title}")
    print(f"| workload | native {unit} | plain {unit} | floor {unit} | C floor {unit} | native/plain "
          f"| native/C floor | excess over C floor {unit} | goal |")
    print("|" + "---|" * 9)
    for name, native, plain, floor, cfloor in rows:
        c_ratio = f"{native / cfloor:.2f}" if cfloor else "n/a"
        excess = fmt(native - cfloor, unit) if cfloor else "n/a"
        goal = goal_text(name, native, plain, cfloor) if unit == "Ir" else "-"
        floor_text = fmt(floor, unit) if floor is not None else "n/a"
        print(f"| {name} | {fmt(native, unit)} | {fmt(plain, unit)} | {floor_text} | "
              f"{fmt(cfloor, unit) if cfloor else 'n/a'} | {native / plain:.2f} | {c_ratio} | "
              f"{excess} | {goal} |")


# What the two caches save: the excess over the C floor where the cache
# cannot help, less the excess where it does.
SAVINGS = {
    "the keyword-names cache (s_e with a dict)": ("s_e dict runtime keys", "s_e dict"),
    "the coroutine free list (a_e)": ("a_e kept", "a_e"),
}


def savings(rows):
    excess = {name: native - cfloor for name, native, _, _, cfloor in rows if cfloor}
    lines = [f"- {what}: {excess[without] - excess[with_]:,.0f} Ir per call"
             for what, (without, with_) in SAVINGS.items() if without in excess and with_ in excess]
    if lines:
        print("\nSaved per call (excess over the C floor without it, less with it)")
        print("\n".join(lines))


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
    savings(ir_rows)
    if time_rows:
        table("Time per call (pyperf median, indicative)", "ns", time_rows)


if __name__ == "__main__":
    main()
