#!/usr/bin/env python3
"""Counts the calls and instructions of one run of a built velm program (see velm/counting.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm import counting  # noqa: E402
from velm.cli import run_command  # noqa: E402

if __name__ == "__main__":
    sys.exit(run_command("velm_count.py", counting.main, sys.argv[1:]))
