"""The call-structure check on the program's own disassembly: it holds as
built, and fails when the driver's loop no longer divides (a division folded
to a constant leaves the report right but the work smaller).

Usage: call_structure_test.py [unittest options] -- OBJDUMP PROGRAM
"""

import os
import subprocess
import unittest

import velm_program

from velm_package import TOOLS
from velm import callcheck

OBJDUMP = PROGRAM = None


def disassembly():
    return subprocess.run([OBJDUMP, "-d", "-C", "--no-show-raw-insn", PROGRAM],
                          capture_output=True, text=True, check=True).stdout


def without_main_division(text):
    """The disassembly with main's integer division (instruction or call) left out."""
    kept, in_main, removed = [], False, 0
    for line in text.splitlines():
        function = callcheck.FUNCTION_RE.match(line)
        if function:
            in_main = callcheck.base_name(function.group("name"))[0] == "main"
        instruction = callcheck.INSTRUCTION_RE.match(line)
        if in_main and instruction:
            mnemonic = instruction.group("mnemonic")
            target = callcheck.TARGET_RE.search(instruction.group("operands"))
            called = callcheck.base_name(target.group("target"))[0] if target else ""
            if callcheck.DIVIDE_RE.match(mnemonic) or called in callcheck.DIVISION_ROUTINES:
                removed += 1
                continue
        kept.append(line)
    return "\n".join(kept), removed


class Division(unittest.TestCase):
    def test_program_as_built_holds(self):
        self.assertEqual(callcheck.check(disassembly()), [])

    def test_main_without_its_division_fails(self):
        text, removed = without_main_division(disassembly())
        self.assertGreaterEqual(removed, 1, "no integer division found in main")
        self.assertIn("main does no integer division (its loop divides once a run)",
                      callcheck.check(text))

    def test_a_verdict_that_cannot_be_delivered_is_not_a_pass(self):
        command = os.path.join(TOOLS, "velm-check-calls")
        for redirection in (">/dev/full", ">&-"):
            with self.subTest(redirection):
                result = subprocess.run(["sh", "-c", f'exec "$0" "$@" {redirection}', command,
                                         "--objdump", OBJDUMP, PROGRAM],
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, r"^velm-check-calls: cannot write to standard "
                                                r"output: [^\n]+\n$")

    def test_the_build_names_its_objdump(self):
        # The program's path alone: its build's objdump, not the host's.
        result = subprocess.run([os.path.join(TOOLS, "velm-check-calls"), PROGRAM],
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("routines present, uncloned and called where the workload calls them",
                      result.stdout)

    def test_divide_mnemonics(self):
        for mnemonic, integer in (("idiv", True), ("idivl", True), ("div", True),
                                  ("divq", True), ("sdiv", True), ("udiv", True),
                                  ("divw", True), ("divuw", True), ("divss", False),
                                  ("divsd", False), ("fdiv", False), ("vdiv.f32", False),
                                  ("fdiv.s", False), ("sdiv.w", False)):
            with self.subTest(mnemonic=mnemonic):
                self.assertEqual(bool(callcheck.DIVIDE_RE.match(mnemonic)), integer)


if __name__ == "__main__":
    OBJDUMP, PROGRAM = velm_program.program_command()
    unittest.main()
