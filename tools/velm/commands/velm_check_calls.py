"""Checks a built velm program's machine code for the benchmark's call structure.

The check is velm.callcheck's; this is its command.

Usage: velm-check-calls [--objdump OBJDUMP] PROGRAM
Exit status 0 when the structure holds, 1 with one line per fault otherwise,
2 when the program cannot be disassembled.
"""

import sys

from ..callcheck import Undisassembled, program_faults
from ..cli import Parser, Usage
from ..targets import program_description
from ..workload import ROUTINES


def main(argv):
    parser = Parser(prog="velm-check-calls", description=__doc__.split("\n\n")[0])
    parser.add_argument("--objdump", help="objdump of the program's toolchain (default: the "
                                          "one that the program's build names, else objdump)")
    parser.add_argument("program", help="the built velm program")
    try:
        args = parser.parse_args(argv)
    except Usage as error:
        print(f"velm-check-calls: {error}", file=sys.stderr)
        return 2
    objdump = args.objdump or program_description(args.program).get("objdump") or "objdump"
    try:
        faults = program_faults(args.program, objdump)
    except Undisassembled as error:
        print(f"velm-check-calls: {error}", file=sys.stderr)
        return 2
    for fault in faults:
        print(f"velm-check-calls: {args.program}: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(f"{args.program}: all {len(ROUTINES)} routines present, uncloned, called where the "
          "workload calls them and storing what it writes")
    return 0
