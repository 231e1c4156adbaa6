"""Runs the Python package's tests with pytest; exit status 77 (skipped) when
pytest or numpy is missing."""
import sys

try:
    import numpy  # noqa: F401
    import pytest
except ImportError as error:
    print(f"skipped: {error.name} is not installed for {sys.executable}")
    sys.exit(77)

status = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
# The engine's fatal faults end the process, some with status 0: success is
# this line, which only a finished run prints.
if status == 0:
    print("qorvex python tests: all passed")
sys.exit(status)
