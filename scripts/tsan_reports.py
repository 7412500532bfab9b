"""Reads ThreadSanitizer's report files (log_path=DIR/report) of a run made
without suppressions and tells which reports touch the module: a report
whose accesses have a frame of the module among their top five frames (its
own code, or C API functions it called inline or directly). Those must be
none, but for the races of CPython's own code listed in REVIEWED, which
plain Python meets the same way; the others are the interpreter's own races,
counted by the function at their top. Prints the counts and the module's
reports whole; exits 1 if there is any.

    python scripts/tsan_reports.py DIR
"""

import collections
import pathlib
import re
import sys

# (top function of one access, top function of the other): races inside
# CPython's functions that the module calls as plain Python's code calls
# their twins, each read in full once.
REVIEWED = {
    # Assigning a class's __bases__ rewrites its slots (tp_getattro) while
    # another thread's method lookup reads them; plain Python's getattr reads
    # the same slot (PyObject_GetAttr) and races the same way.
    ("_PyObject_GetMethod", "update_one_slot"),
}

FRAME = re.compile(r"^\s+#(\d+) .*?\((.*?)\+0x[0-9a-f]+\)$")


def reports(folder):
    for path in sorted(pathlib.Path(folder).glob("report*")):
        text = path.read_text(errors="replace")
        for block in text.split("==================\n"):
            if "WARNING: ThreadSanitizer" in block:
                yield block


def access_tops(report):
    """The top function of each of the report's two accesses."""
    tops, expect = [], False
    for line in report.splitlines():
        if re.match(r"^\s+(Read|Write|Atomic|Previous)", line):
            expect = True
        elif expect:
            match = re.match(r"^\s+#0 (\S+)", line)
            if match:
                tops.append(match.group(1))
            expect = False
    return tuple(tops[:2])


def reviewed(report):
    tops = access_tops(report)
    return tops in REVIEWED or tuple(reversed(tops)) in REVIEWED


def touches_module(report):
    for line in report.splitlines():
        match = FRAME.match(line)
        if match and int(match.group(1)) < 5 and "drellin" in pathlib.Path(match.group(2)).name:
            return True
    return False


def main(folder):
    found = list(reports(folder))
    ours = [report for report in found if touches_module(report) and not reviewed(report)]
    near = [report for report in found if touches_module(report)]
    print(f"ThreadSanitizer without suppressions: {len(found)} reports; {len(near)} with a frame "
          f"of the module among the top five, {len(near) - len(ours)} of them reviewed as "
          f"CPython's own races, {len(ours)} the module's")
    tops = collections.Counter(" / ".join(access_tops(report)) for report in found if report not in ours)
    for function, count in tops.most_common():
        print(f"  CPython's own, at {function}: {count}")
    for report in ours:
        print(report)
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
