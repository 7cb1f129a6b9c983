"""velm-matrix: the report parser and validator on fixtures, the calibration
arithmetic, and one end-to-end smoke run.

Usage: matrix_test.py [unittest options] [--smoke COMPILER HOLLOW_PROGRAM]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import velm_bench as vb  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures", "reports")
SMOKE = {}


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="latin-1") as file:
        return vb.parse_report(file.read())


class Validation(unittest.TestCase):
    def test_correct_report_has_no_fault_and_a_rating(self):
        report = fixture("correct.txt")
        self.assertEqual(vb.validate(report, 100000000), [])
        self.assertEqual(report.count, 100000000)
        self.assertEqual(len(report.rows), len(vb.VALUE_LABELS))
        self.assertEqual(report.microseconds, 0.0)
        self.assertGreater(report.per_second, 0)

    def test_faults(self):
        cases = [
            ("wrong_row.txt", 100000000, ["row 10 Int_Comp: is '16', expected '17'"]),
            ("correct.txt", 99999999, ["start line shows 100000000 runs, not 99999999",
                                       "Arr_2_Glob[8][7]: is 100000010, expected 100000009"]),
            ("too_small.txt", 100, ["measured time too small for a rating"]),
            ("truncated.txt", 100000000, ["report has 13 of 22 value rows"]),
        ]
        for name, count, faults in cases:
            with self.subTest(name):
                self.assertEqual(vb.validate(fixture(name), count), faults)

    def test_differing_addresses_are_a_fault(self):
        report = fixture("correct.txt")
        report.rows[11] = ("Ptr_Comp:", "12345", "(implementation-dependent), same as above")
        faults = vb.validate(report, 100000000)
        self.assertEqual(len(faults), 1)
        self.assertIn("the two Ptr_Comp rows differ", faults[0])


class Calibration(unittest.TestCase):
    def test_count_for(self):
        cases = [
            # (min seconds, probe count, probe seconds, max count, count)
            ((5, 1000, 0.5, vb.MAX_RUNS), 12500),          # 5 s with a quarter to spare
            ((5, 10**8, 0.25, vb.MAX_RUNS), vb.MAX_RUNS),  # never past the largest count
            ((5, 1000, 0.0, vb.MAX_RUNS), vb.MAX_RUNS),    # a probe too short to time
            ((2, 10, 100.0, vb.MAX_RUNS), 1),              # at least one run
            ((5, 1000, 0.5, 5000), 5000),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments):
                self.assertEqual(vb.count_for(*arguments), expected)

    def test_count_for_refuses_an_empty_probe(self):
        with self.assertRaises(ValueError):
            vb.count_for(5, 0, 1.0)


class Smoke(unittest.TestCase):
    def setUp(self):
        if not SMOKE:
            self.skipTest("needs --smoke COMPILER HOLLOW_PROGRAM")

    def test_one_host_configuration_and_a_hollow_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            result = subprocess.run(
                [sys.executable, os.path.join(ROOT, "tools", "velm-matrix"), config,
                 "--program", f"hollow={SMOKE['hollow']}", "--min-seconds", "2", "--repeat", "1",
                 "--out", out, "--build-dir", os.path.join(scratch, "build")],
                capture_output=True, text=True, timeout=600, check=False)
            self.assertEqual(result.returncode, 1, result.stderr)
            rows = [line for line in result.stdout.splitlines() if line.startswith("| ")]
            self.assertRegex(rows[1], rf"^\| {re.escape(config)} \(baseline\) \| [0-9.]+ .* \| 1\.000 \| \d+ \| ok \|$")
            self.assertRegex(rows[2], r"^\| hollow .*FAILED: call structure: main does not call")
            self.assertIn("run 1 of 1", result.stderr)

            with open(os.path.join(out, "results.json"), encoding="utf-8") as file:
                results = json.load(file)
            rated, hollow = results["configurations"]
            self.assertEqual(rated["status"], "ok")
            self.assertEqual(len(rated["runs"]), 1)
            self.assertGreaterEqual(rated["count"] / rated["runs"][0]["runs_per_second"], 2.0)
            self.assertIn("-O2", rated["compile_command"])
            self.assertTrue(rated["compiler_version"])
            self.assertEqual(hollow["status"], "FAILED")
            for key in ("host_processor", "date", "commit"):
                self.assertTrue(results["provenance"][key])
            with open(os.path.join(out, "results.md"), encoding="utf-8") as file:
                self.assertEqual(file.read(), result.stdout)
            with open(os.path.join(out, "chart.svg"), encoding="utf-8") as file:
                self.assertIn("(baseline)", file.read())

            compared = subprocess.run(
                [sys.executable, os.path.join(ROOT, "tools", "velm-matrix"), "compare",
                 os.path.join(out, "results.json"), os.path.join(out, "results.json")],
                capture_output=True, text=True, check=False)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertRegex(compared.stdout, rf"\| {re.escape(config)} \| [0-9.]+ \| [0-9.]+ \| 1\.000 \|")
            self.assertIn("| hollow | FAILED | FAILED |  |", compared.stdout)


if __name__ == "__main__":
    if "--smoke" in sys.argv:
        at = sys.argv.index("--smoke")
        SMOKE.update(compiler=sys.argv[at + 1], hollow=sys.argv[at + 2])
        del sys.argv[at:at + 3]
    unittest.main()
