"""Counting a native program by valgrind's callgrind: its profile of one
run count, read into the instructions and calls of the counted functions."""

import os
import tempfile

from . import stores
from .counts import gather
from . import feed
from .symbols import function_name


def parse_callgrind(text, executed=None):
    """Reads a callgrind profile written with --compress-strings=no and
    --compress-pos=no: (total instructions, own instructions by function,
    calls by callee). A cost line right after 'calls=' is the inclusive
    cost of those calls and belongs to the callee. With `executed` (a dict)
    and a profile of instructions (--dump-instr=yes --dump-line=no), each
    function's executions of each address: executed[function][address]."""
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
                if executed is not None and fields and fields[0].startswith("0x"):
                    at = executed.setdefault(function, {})
                    address = int(fields[0], 16)
                    at[address] = at.get(address, 0) + cost
    return total, own, calls


def counts(command, count, valgrind="valgrind", timeout=None, objdump="objdump"):
    """The Counts of `count` runs of `command` under callgrind, with the
    stores of the counted functions (the program's disassembly by `objdump`
    gives which of their instructions store; the profile how often each ran)."""
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        profile = os.path.join(folder, "callgrind.out")
        feed.run_to_count([valgrind, "--tool=callgrind", f"--callgrind-out-file={profile}",
                           "--compress-strings=no", "--compress-pos=no", "--dump-instr=yes",
                           "--dump-line=no"] + command, count, timeout=timeout)
        executed = {}
        with open(profile, encoding="utf-8", errors="replace") as file:
            total, own, calls = parse_callgrind(file.read(), executed)
    addresses = stores.counted_stores(command[-1], objdump)
    stored = {name: sum(times for address, times in at.items() if address in addresses)
              for name, at in executed.items()}
    return gather(total, own, calls, stored)
