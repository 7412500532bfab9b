"""Where a member's instructions over the C floor go: each function's own
instructions per call (callgrind, the calling thread), the member's less the
C floor's, for one workload.

    python bench/where.py WORKLOAD [--top N]

A function with a positive difference is one the member runs more of (its
own code, or the interpreter's on its behalf); a negative one, less. The
module should be a Release build with symbols (`-g`), found first on
PYTHONPATH, so that its functions are named: `make where WORKLOAD=...`."""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import callgrind  # noqa: E402
from workloads import WORKLOADS  # noqa: E402


def self_instructions(workload, implementation, calls, workdir):
    """Each function's own instructions over `calls` calls, on the calling thread."""
    def by_function(path):
        annotated = subprocess.run(
            ["callgrind_annotate", "--auto=no", "--threshold=100", path],
            check=True, capture_output=True, text=True,
        ).stdout
        counts = collections.Counter()
        # "   1,234 ( 0.5%)  file:function [object]": a function's own instructions.
        for line in annotated.splitlines():
            match = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?):(.+?)(?:'\d+)?(?: \[.*\])?$", line)
            if match:
                counts[match.group(3)] += int(match.group(1).replace(",", ""))
        return counts

    return callgrind(workload, implementation, calls, workdir, by_function)


def per_call(workload, implementation, workdir):
    calls = WORKLOADS[workload]
    with_calls = self_instructions(workload, implementation, calls, workdir)
    without = self_instructions(workload, implementation, 0, workdir)
    return {f: (with_calls[f] - without[f]) / calls for f in with_calls.keys() | without.keys()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("workload", choices=sorted(WORKLOADS))
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        native = per_call(args.workload, "native", workdir)
        cfloor = per_call(args.workload, "cfloor", workdir)
    rows = []
    for function in native.keys() | cfloor.keys():
        n, c = native.get(function, 0.0), cfloor.get(function, 0.0)
        if abs(n - c) >= 0.5:
            rows.append((n - c, n, c, function))
    rows.sort(reverse=True)
    total = sum(r[0] for r in rows)
    print(f"`{args.workload}`: {total:+,.0f} instructions per call over the C floor "
          f"(functions differing by at least half an instruction)\n")
    print("| function | member | C floor | difference |")
    print("|---|---|---|---|")
    shown = rows[: args.top] + [r for r in rows[args.top:] if r[0] <= -20]
    for diff, n, c, function in shown:
        print(f"| `{function[:70]}` | {n:,.1f} | {c:,.1f} | {diff:+,.1f} |")
    rest = sum(r[0] for r in rows if r not in shown)
    print(f"| the other {len(rows) - len(shown)} functions | | | {rest:+,.1f} |")


if __name__ == "__main__":
    main()
