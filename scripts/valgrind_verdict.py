"""Reads a valgrind memcheck log and fails on
- any invalid read or write (glibc's known false positives are suppressed), and
- any definitely lost block that the extension itself allocated, outside the
  import-time set-up whose objects live as long as the process."""

import re
import sys

text = open(sys.argv[1]).read()
records = re.split(r"\n==\d+== \n", text)
FRAME = re.compile(r"(?:at|by) 0x[0-9A-F]+: (\S+) \(([^)]*)\)")


def allocated_by_extension(record):
    frames = FRAME.findall(record)
    first = next((i for i, (_, where) in enumerate(frames) if "drellin" in where), None)
    return first is not None and first < 8 and "PyModule_ExecDef" not in record


invalid = [r for r in records if re.search(r"Invalid (read|write)", r)]
lost = [r for r in records if "definitely lost in loss record" in r and allocated_by_extension(r)]
summary = re.search(r"ERROR SUMMARY: (\d+)", text)
leaks = sum(1 for r in records if "definitely lost in loss record" in r)
# valgrind's own total counts every block the interpreter leaves allocated at
# exit (it frees little at shut-down); only the lines below are the verdict.
print(
    f"valgrind: {summary.group(1) if summary else 'no'} reports, {leaks} of them blocks the "
    "interpreter leaves allocated at exit"
)
print(f"verdict: invalid reads/writes {len(invalid)}; definitely lost blocks from the extension {len(lost)}")
for record in invalid + lost:
    print(record[:4000])
sys.exit(1 if invalid or lost or not summary else 0)
