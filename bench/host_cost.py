"""What a report leaves the host paying: the time of two audited built-ins
(`id()`, `sys._getframe()`) before and after one report, best of 7 runs.

    python bench/host_cost.py"""

import os
import sys
import threading
import timeit

# An address where nothing listens: the report fails fast at the connection.
os.environ.update(DRELLIN_SMTP_HOST="127.0.0.1:9", DRELLIN_MAIL_ACCOUNT="bench@drellin.test",
                  DRELLIN_AUTH_CODE="benchbenchbenchb")

from drellintools.drellins.drellin import Drellin  # noqa: E402

x = object()


def best(stmt):
    return min(timeit.repeat(stmt, globals={"x": x, "sys": sys}, number=200000, repeat=7)) / 200000 * 1e9


def main():
    before = best("id(x)"), best("sys._getframe()")
    Drellin.s(len, ValueError(), "tb")
    for thread in threading.enumerate()[1:]:
        thread.join()
    after = best("id(x)"), best("sys._getframe()")
    print(f"id(): {before[0]:.0f} -> {after[0]:.0f} ns; sys._getframe(): {before[1]:.0f} -> {after[1]:.0f} ns "
          "(before and after one report)")


if __name__ == "__main__":
    main()
