"""Counting a native program by valgrind's callgrind: its profile of one
run count, read into the instructions and calls of the counted functions."""

import os
import tempfile

from .counts import gather
from . import feed
from .symbols import function_name


def parse_callgrind(text):
    """Reads a callgrind profile written with --compress-strings=no and
    --compress-pos=no: (total instructions, own instructions by function,
    calls by callee). A cost line right after 'calls=' is the inclusive
    cost of those calls and belongs to the callee."""
    total = 0
    own = {}
    calls = {}
    function = None
    callee = None
    inclusive_next = False
    for line in text.splitlines():
        if line.startswith("fn="):
            function = function_name(line[3:])
            callee = None
        elif line.startswith("cfn="):
            callee = function_name(line[4:])
        elif line.startswith("calls="):
            calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
            inclusive_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            if inclusive_next:
                inclusive_next = False
            elif function is not None:
                own[function] = own.get(function, 0) + cost
                total += cost
    return total, own, calls


def counts(command, count, valgrind="valgrind", timeout=None):
    """The Counts of `count` runs of `command` under callgrind."""
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        profile = os.path.join(folder, "callgrind.out")
        feed.run_to_count([valgrind, "--tool=callgrind", f"--callgrind-out-file={profile}",
                           "--compress-strings=no", "--compress-pos=no"] + command, count,
                          timeout=timeout)
        with open(profile, encoding="utf-8", errors="replace") as file:
            return gather(*parse_callgrind(file.read()))
