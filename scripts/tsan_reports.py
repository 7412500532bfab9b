"""Reads ThreadSanitizer's report files (log_path=DIR/report) of a run made
without suppressions and tells which reports touch the module: a report
whose accesses have a frame of the module among their top three frames
(its own code, or a C API function it called inline or directly). Those
must be none; the others are the interpreter's own races, which its
suppressions file covers. Prints a count of each and the module's reports
whole; exits 1 if there is any.

    python scripts/tsan_reports.py DIR
"""

import pathlib
import re
import sys

FRAME = re.compile(r"^\s+#(\d+) .*?\((.*?)\+0x[0-9a-f]+\)$")


def reports(folder):
    for path in sorted(pathlib.Path(folder).glob("report*")):
        text = path.read_text(errors="replace")
        for block in text.split("==================\n"):
            if "WARNING: ThreadSanitizer" in block:
                yield block


def touches_module(report):
    for line in report.splitlines():
        match = FRAME.match(line)
        if match and int(match.group(1)) < 3 and "drellin" in pathlib.Path(match.group(2)).name:
            return True
    return False


def main(folder):
    found = list(reports(folder))
    ours = [report for report in found if touches_module(report)]
    print(f"ThreadSanitizer without suppressions: {len(found)} reports, "
          f"{len(ours)} with a frame of the module among the top three")
    for report in ours:
        print(report)
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
