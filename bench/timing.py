"""pyperf worker for one workload and implementation (see run.py)."""

import os
import sys

import pyperf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from workloads import join_threads, make  # noqa: E402


def time_calls(loops, call):
    join_threads()
    start = pyperf.perf_counter()
    for done in range(loops):
        call()
        if done % 10 == 9:
            join_threads()
    join_threads()
    return pyperf.perf_counter() - start


def add_cmdline_args(cmd, args):
    cmd.extend([args.workload, args.implementation])


runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
runner.argparser.add_argument("workload")
runner.argparser.add_argument("implementation")
args = runner.parse_args()
call = make(args.workload, args.implementation)
call()
runner.bench_time_func(f"{args.workload} [{args.implementation}]", time_calls, call)
