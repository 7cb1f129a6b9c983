"""Runs a velm program (natively, or through an emulator or valgrind) and
builds the exact text its dialogue and report must show."""

import os
import re
import select
import subprocess
import sys
import time
import unittest

import velm_package  # noqa: F401 (puts the package on the path)

# A program under an emulator may take a while to start.
TIMEOUT_SECONDS = float(os.environ.get("VELM_TEST_TIMEOUT", "120"))

BANNER = (
    "\n"
    "Velmorain Benchmark, Version 2.1 (Language: C)\n"
    "\n"
    "Program compiled without 'register' attribute\n"
    "\n"
)
PROMPT = "Please give the number of runs through the benchmark: "
TOO_SMALL = (
    "Measured time too small to obtain meaningful results\n"
    "Please increase number of runs\n"
    "\n"
)
# Stands for the address that the two Ptr_Comp rows print.
ADDRESS = "<address>"

SOME = "VELMORAIN PROGRAM, SOME STRING"
FIRST = "VELMORAIN PROGRAM, 1'ST STRING"
SECOND = "VELMORAIN PROGRAM, 2'ND STRING"


def report(count):
    """The final-value report after `count` runs (none when count <= 0)."""
    ran = count >= 1
    glob = ("5", "1", "A", "B", "7") if ran else ("0", "0", "\0", "\0", "0")
    rows = [
        ("Int_Glob:", glob[0], "5"),
        ("Bool_Glob:", glob[1], "1"),
        ("Ch_1_Glob:", glob[2], "A"),
        ("Ch_2_Glob:", glob[3], "B"),
        ("Arr_1_Glob[8]:", glob[4], "7"),
        ("Arr_2_Glob[8][7]:", str(10 + max(count, 0)), "Number_Of_Runs + 10"),
        ("Ptr_Glob->", None, None),
        ("  Ptr_Comp:", ADDRESS, "(implementation-dependent)"),
        ("  Discr:", "0", "0"),
        ("  Enum_Comp:", "2", "2"),
        ("  Int_Comp:", "17" if ran else "40", "17"),
        ("  Str_Comp:", SOME, SOME),
        ("Next_Ptr_Glob->", None, None),
        ("  Ptr_Comp:", ADDRESS if ran else "0", "(implementation-dependent), same as above"),
        ("  Discr:", "0", "0"),
        ("  Enum_Comp:", "1" if ran else "0", "1"),
        ("  Int_Comp:", "18" if ran else "0", "18"),
        ("  Str_Comp:", SOME if ran else "", SOME),
        ("Int_1_Loc:", "5" if ran else "0", "5"),
        ("Int_2_Loc:", "13" if ran else "0", "13"),
        ("Int_3_Loc:", "7" if ran else "0", "7"),
        ("Enum_Loc:", "1" if ran else "0", "1"),
        ("Str_1_Loc:", FIRST, FIRST),
        ("Str_2_Loc:", SECOND if ran else "", SECOND),
    ]
    text = "Final values of the variables used in the benchmark:\n\n"
    for label, value, expected in rows:
        if value is None:
            text += label + "\n"
            continue
        text += f"{label:<21}{value}\n"
        text += f"{'        should be:':<21}{expected}\n"
    return text + "\n"


def dialogue(count):
    """Everything up to the report for a count that the program accepts."""
    return (BANNER + PROMPT + "\n" + f"Execution starts, {count} runs through Velmorain\n"
            + "Execution ends\n\n")


def take_option(name):
    """The value given to option `name` on the command line, which is taken
    out of it (None when the option is not given)."""
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    value = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return value


def program_command():
    """The command under test: everything after '--' on the command line."""
    if "--" not in sys.argv:
        sys.exit(f"usage: {sys.argv[0]} [unittest options] -- PROGRAM [ARGS...]")
    split = sys.argv.index("--")
    command = sys.argv[split + 1:]
    del sys.argv[split:]
    return command


def read_until(stream, expected):
    """What `stream` delivers until it ends with `expected`, ends, or the
    time runs out, without waiting on a read that may never return."""
    seen = b""
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while not seen.endswith(expected) and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def run(command, stdin_text):
    return subprocess.run(command, input=stdin_text.encode("latin-1"), capture_output=True,
                          timeout=TIMEOUT_SECONDS, check=False)


class ProgramTestCase(unittest.TestCase):
    command = []
    maxDiff = None

    def run_program(self, stdin_text):
        result = run(self.command, stdin_text)
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def assert_report_text(self, actual, expected):
        """Compares exactly, the two Ptr_Comp addresses aside, which must agree."""
        pattern = re.escape(expected).replace(re.escape(ADDRESS), r"(-?[0-9]+)")
        match = re.fullmatch(pattern, actual, re.DOTALL)
        if match is None:
            # Show a readable difference, the address rows as printed.
            self.assertEqual(actual, expected)
        addresses = match.groups()
        if addresses:
            self.assertEqual(len(set(addresses)), 1, f"Ptr_Comp rows differ: {addresses}")
            self.assertNotEqual(addresses[0], "0", "Ptr_Comp is null")
