import pathlib
import sys

# The suite's helpers (the loopback SMTP server, subprocess runner) are shared.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from smtp_server import ca, ca_file  # noqa: E402,F401  (fixtures for the mail checks)
