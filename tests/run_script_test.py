"""A target's run script: what it refuses before the emulator starts, its
time limit, and how it ends when it is stopped by a signal.

Usage: run_script_test.py [unittest options] -- RUN_SCRIPT [OPTIONS] PROGRAM
"""

import os
import signal
import subprocess
import sys
import time
import unittest

import velm_program as vp


class RunScript(vp.ProgramTestCase):
    def script(self, *arguments, env=None, stdin=b""):
        runner = self.command[:-1]
        result = subprocess.run(runner + list(arguments), input=stdin, capture_output=True,
                                env={**os.environ, **(env or {})}, timeout=vp.TIMEOUT_SECONDS,
                                check=False)
        return result.returncode, result.stderr.decode()

    def test_refusals_before_the_emulator_starts(self):
        program = self.command[-1]
        # An emulator that does not exist shows that none was started.
        no_emulator = {"VELM_QEMU": "/nonexistent/qemu"}
        cases = [
            ("not an ELF file", [__file__], "is not an ELF program"),
            ("a program for this host", [sys.executable], " ELF"),
            ("no program", [], "usage:"),
        ]
        if "semihosting" in self.command[0]:
            # Semihosting's command line is one string, split at blanks.
            cases += [("an argument with a blank", [program, "two words"], "holds a blank"),
                      ("an empty argument", [program, ""], "argument 1 is empty")]
        for name, arguments, message in cases:
            with self.subTest(name):
                status, err = self.script(*arguments, env=no_emulator)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
                self.assertEqual(err.count("\n"), 1, err)
        status, err = self.script(program, env={"VELM_TARGET_TIMEOUT": "soon", **no_emulator})
        self.assertEqual((status, err.count("\n")), (2, 1), err)

    def start_waiting(self, env=None):
        """The program started in a session of its own and waiting at its prompt."""
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   env={**os.environ, **(env or {})})
        self.addCleanup(self.end_session, process)
        seen = vp.read_until(process.stdout, vp.PROMPT.encode())
        self.assertTrue(seen.endswith(vp.PROMPT.encode()), seen)
        return process

    @staticmethod
    def end_session(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()

    def assert_session_ended(self, process):
        """Nothing of the run, the emulator included, is left running."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(process.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        self.fail("the emulator is still running")

    def test_a_stop_signal_ends_the_emulator_and_the_status_says_so(self):
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signo).name):
                process = self.start_waiting()
                process.send_signal(signo)
                self.assertEqual(process.wait(vp.TIMEOUT_SECONDS), 128 + signo)
                self.assert_session_ended(process)

    def test_the_emulator_dies_with_a_killed_run_script(self):
        process = self.start_waiting()
        process.kill()
        self.assertEqual(process.wait(vp.TIMEOUT_SECONDS), -signal.SIGKILL)
        self.assert_session_ended(process)

    def test_time_limit(self):
        process = self.start_waiting({"VELM_TARGET_TIMEOUT": "2"})
        self.assertEqual(process.wait(vp.TIMEOUT_SECONDS), 124)
        self.assertIn("did not finish within 2 s", process.stderr.read().decode())
        self.assert_session_ended(process)


if __name__ == "__main__":
    vp.ProgramTestCase.command = vp.program_command()
    unittest.main()
