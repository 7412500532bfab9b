import pathlib
import sys

# The suite's helpers (the loopback SMTP server, subprocess runner) are shared.
ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "reference"))  # the plain-Python reference

from smtp_server import ca, ca_file  # noqa: E402,F401  (fixtures for the mail checks)
