"""The Cortex-M start-up, on a board whose RAM holds a pattern before the
core starts, as a real board's RAM holds what it held: the start-up fixture
must find .data copied, .bss zeroed, its constructor run and, on a core with
one, the floating-point unit on. The emulator's generic loader writes the
pattern over the RAM from .data to the top of the stack. The start-up also
hands main the command line's arguments, and ends the run when the core
faults rather than hang.

Usage: startup_test.py [unittest options] --nm NM -- RUN_SCRIPT [OPTIONS] FIXTURE.elf
"""

import os
import subprocess
import tempfile
import unittest

import velm_program

NM = None
PATTERN_WORD = "a5a5a5a5"


def symbol_addresses(nm, program, names):
    listing = subprocess.run([nm, program], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] in names:
            found[fields[2]] = int(fields[0], 16)
    missing = set(names) - set(found)
    if missing:
        raise AssertionError(f"{program} has no symbol {', '.join(sorted(missing))}")
    return found


class StartUp(unittest.TestCase):
    command = []

    def test_start_up_on_a_ram_that_holds_a_pattern(self):
        program = self.command[-1]
        addresses = symbol_addresses(NM, program, ("__data_start", "__stack_top"))
        start, top = addresses["__data_start"], addresses["__stack_top"]
        with tempfile.NamedTemporaryFile(prefix="velm-ram-pattern-", suffix=".bin") as pattern:
            pattern.write(bytes.fromhex(PATTERN_WORD) * ((top - start) // 4))
            pattern.flush()
            loader = f"-device loader,file={pattern.name},addr={start:#x},force-raw=on"
            result = subprocess.run(self.command, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=velm_program.TIMEOUT_SECONDS, check=False,
                                    env={**os.environ, "VELM_QEMU_OPTIONS": loader})
        self.assertIn(f"RAM before the start: {PATTERN_WORD}\n", result.stdout,
                      "the pattern did not reach the board's RAM: " + result.stderr)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        self.assertTrue(result.stdout.endswith("0 faults\n"), result.stdout)

    def test_main_gets_the_arguments(self):
        result = subprocess.run(self.command + ["first", "sec,ond"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=velm_program.TIMEOUT_SECONDS,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(result.stdout.startswith("argument 1: first\nargument 2: sec,ond\n"),
                        result.stdout)

    def test_a_fault_ends_the_run(self):
        result = subprocess.run(self.command + ["fault"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=velm_program.TIMEOUT_SECONDS,
                                check=False, env={**os.environ, "VELM_TARGET_TIMEOUT": "30"})
        self.assertEqual((result.returncode, result.stdout), (1, "faulting\n"), result.stderr)


if __name__ == "__main__":
    NM = velm_program.take_option("--nm")
    StartUp.command = velm_program.program_command()
    unittest.main()
