"""Prints the line numbers of the named functions of a C++ file (all its lines
when none is named): from a definition that starts at the left margin to the
closing brace there. Used to aim mutation testing at chosen code."""

import re
import sys


def function_lines(path, names):
    lines = open(path, encoding="utf-8").read().splitlines()
    if not names:
        return list(range(1, len(lines) + 1))
    wanted, inside = [], False
    pattern = re.compile(r"^\S.*\b(" + "|".join(map(re.escape, names)) + r")\(")
    for number, line in enumerate(lines, 1):
        if not inside and pattern.match(line) and not line.rstrip().endswith(";"):
            inside = True
        if inside:
            wanted.append(number)
            if line == "}":
                inside = False
    return wanted


if __name__ == "__main__":
    found = function_lines(sys.argv[1], sys.argv[2:])
    if not found:
        sys.exit(f"none of {sys.argv[2:]} is defined in {sys.argv[1]}")
    print("\n".join(map(str, found)))
