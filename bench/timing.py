"""pyperf worker for one workload and implementation (see run.py)."""

import os
import sys

import pyperf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from workloads import join_threads, timing_loop  # noqa: E402


def time_calls(loops, loop):
    join_threads()
    start = pyperf.perf_counter()
    loop(loops)
    return pyperf.perf_counter() - start


def add_cmdline_args(cmd, args):
    cmd.extend([args.workload, args.implementation])


runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
runner.argparser.add_argument("workload")
runner.argparser.add_argument("implementation")
args = runner.parse_args()
loop = timing_loop(args.workload, args.implementation)
loop(1)
runner.bench_time_func(f"{args.workload} [{args.implementation}]", time_calls, loop)
