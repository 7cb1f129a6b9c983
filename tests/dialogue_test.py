"""The whole program through standard input and output: the dialogue, the
exact report, the refused inputs and the exit status.

Usage: dialogue_test.py [unittest options] -- PROGRAM [ARGS...]
"""

import os
import re
import subprocess
import unittest

import velm_program

# (standard input, runs the program makes)
ACCEPTED = [
    ("1\n", 1),
    ("100\n", 100),
    ("0\n", 0),
    ("-3\n", -3),
    ("  42\n", 42),
    ("+7\n", 7),
    ("\n\t 5", 5),            # line ends and tabs first, no line end after
    ("12abc\n", 12),          # the read stops at the first non-digit
    ("-2147483648\n", -2147483648),
]

REFUSED = [
    "",
    "\n  \n",
    "abc\n",
    "-\n",
    "+ 5\n",
    "2147483638\n",            # would carry Arr_2_Glob[8][7] past the largest int
    "2147483648\n",
    "99999999999999999999\n",
    "-2147483649\n",
]


class Dialogue(velm_program.ProgramTestCase):
    def test_accepted_counts_print_the_exact_report(self):
        for stdin_text, count in ACCEPTED:
            with self.subTest(stdin=stdin_text):
                status, out, err = self.run_program(stdin_text)
                self.assertEqual(err, "")
                self.assertEqual(status, 0)
                self.assert_report_text(out, velm_program.dialogue(count) + velm_program.report(count) + velm_program.TOO_SMALL)

    def test_refused_input_stops_with_a_message(self):
        for stdin_text in REFUSED:
            with self.subTest(stdin=stdin_text):
                status, out, err = self.run_program(stdin_text)
                self.assertEqual(status, 1)
                self.assertEqual(out, velm_program.BANNER + velm_program.PROMPT)
                self.assertEqual(err, "velm: the number of runs must be a decimal integer "
                                      "from -2147483648 to 2147483637\n")

    def test_allocation_failure_stops_with_a_message(self):
        preload = os.environ.get("VELM_TEST_NO_CALLOC")
        if not preload:
            self.skipTest("needs VELM_TEST_NO_CALLOC, a library whose calloc fails")
        result = subprocess.run(self.command, input=b"1\n", capture_output=True, check=False,
                                timeout=velm_program.TIMEOUT_SECONDS, env={**os.environ, "LD_PRELOAD": preload})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"velm: out of memory for the benchmark's two records\n")

    def test_largest_count_starts(self):
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            process.stdin.write(b"2147483637\n")
            process.stdin.flush()
            expected = (velm_program.BANNER + velm_program.PROMPT + "\n"
                        + "Execution starts, 2147483637 runs through Velmorain\n").encode()
            seen = velm_program.read_until(process.stdout, expected)
            self.assertEqual(seen.decode(), expected.decode())
        finally:
            # Asked to stop, a run script also stops its emulator.
            process.terminate()
            try:
                process.wait(velm_program.TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                stream.close()

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        def closed_output():
            os.close(1)
        cases = [("a full device", {"stdout": open("/dev/full", "wb")}),
                 ("a closed output", {"stdout": None, "preexec_fn": closed_output})]
        for name, streams in cases:
            with self.subTest(name):
                result = subprocess.run(self.command, input=b"1\n", stderr=subprocess.PIPE,
                                        timeout=velm_program.TIMEOUT_SECONDS, check=False, **streams)
                if streams["stdout"]:
                    streams["stdout"].close()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"velm: cannot write the report to standard output\n")

    def rated_and_used_seconds(self, count):
        """The seconds that the program's rating gives `count` runs (None when
        it gives none) and the processor time that the kernel counted for
        the run: the program's, or under a run script the script's and its
        emulator's, which the script waits for."""
        before = os.times()
        status, out, _ = self.run_program(f"{count}\n")
        after = os.times()
        self.assertEqual(status, 0)
        used = (after.children_user + after.children_system
                - before.children_user - before.children_system)
        rating = re.search(r"^Velmorains per Second: +(\S+) $", out, re.M)
        return (count / float(rating.group(1)) if rating else None), used

    def test_rating_agrees_with_the_processor_time_the_system_counts(self):
        """The port's clock and tick rate, checked against the kernel's
        account of the same processes: coarse bounds, for a clock that is off
        by a factor. What the program or its emulator spends on starting and
        ending is measured by a run of no runs and taken off. (A difference
        of two long runs would cancel it as well, but the speed of a loaded
        machine varies more from run to run than that difference.)"""
        if os.environ.get("VELM_TARGET_RUNNER"):
            self.skipTest("run on another machine, whose processor time this is not")
        _, without_runs = self.rated_and_used_seconds(0)
        count, rated = 100_000, None
        for _ in range(6):
            rated, used = self.rated_and_used_seconds(count)
            if rated is not None and rated >= 2.2:
                break
            # Aim at 2.6 seconds of runs, whatever the start-up costs.
            count = min(2147483637, int(count * 2.6 / max(rated or used - without_runs, 0.05)))
        self.assertIsNotNone(rated, "no rating after six tries")
        used_by_runs = used - without_runs
        message = (f"{count} runs rated {rated:.2f} s, used {used:.2f} s, of which "
                   f"{without_runs:.2f} s without runs")
        self.assertGreater(used_by_runs, 1.0, message)
        self.assertGreater(rated / used_by_runs, 0.7, message)
        self.assertLess(rated / used_by_runs, 1.4, message)

    def test_prompt_stands_before_the_read_waits(self):
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            seen = velm_program.read_until(process.stdout, (velm_program.BANNER + velm_program.PROMPT).encode())
            self.assertEqual(seen.decode(), velm_program.BANNER + velm_program.PROMPT,
                             "the prompt did not reach the pipe while the program waited")
            out, err = process.communicate(b"1\n", timeout=velm_program.TIMEOUT_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(err, b"")
        self.assertEqual(process.returncode, 0)
        self.assert_report_text((seen + out).decode(),
                                velm_program.dialogue(1) + velm_program.report(1) + velm_program.TOO_SMALL)

if __name__ == "__main__":
    velm_program.ProgramTestCase.command = velm_program.program_command()
    unittest.main()
