"""velm-matrix: the report parser and validator on fixtures, the calibration
arithmetic, the statistics, compare's gate on made-up results, refused
input, an interrupted run, and one end-to-end smoke run.

Usage: matrix_test.py [unittest options] [--smoke COMPILER HOLLOW_PROGRAM PROGRAM]
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
from velm import program as vb  # noqa: E402
from velm import counting as vc  # noqa: E402
from velm import stats as vs  # noqa: E402

from velm import configurations, phases, results  # noqa: E402

MATRIX = os.path.join(ROOT, "tools", "velm-matrix")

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


class CallsPerRun(unittest.TestCase):
    def test_a_run_that_does_less_work_fails_whatever_its_report(self):
        config = configurations.Configuration(name="short", target="host", program="/bin/true",
                                  command=["/bin/true"])
        calls = dict(vc.CALLS_PER_RUN, Func_1=2)
        counted = vc.Counts(220.0, dict.fromkeys(vc.COUNTED, 1.0), calls)
        original = vc.native_per_run
        vc.native_per_run = lambda command, **options: counted
        try:
            with self.assertRaises(configurations.Unusable) as raised:
                phases.count(config, timeout=10)
        finally:
            vc.native_per_run = original
        self.assertEqual(str(raised.exception),
                         "calls per run: Func_1 is called 2 times a run, not 3")


class Statistics(unittest.TestCase):
    def test_median_intervals(self):
        cases = [
            # (samples, low, high, coverage)
            ([5, 1, 3, 2, 4], 1, 5, 0.9375),            # five: the whole range, 93.8%
            (list(range(10)), 1, 8, 0.978515625),       # ten: second smallest to second largest
            (list(range(20)), 5, 14, 0.9586105346679688),
            ([7.0], 7.0, 7.0, 0.0),
        ]
        for samples, low, high, coverage in cases:
            with self.subTest(samples):
                self.assertEqual(vs.median_interval(samples), (low, high, coverage))

    def test_verdicts(self):
        cases = [
            # (old, new, p-value, verdict)
            ([10, 11, 12, 13, 14], [20, 21, 22, 23, 24], 2 / 252, "faster"),
            ([20, 21, 22, 23, 24], [10, 11, 12, 13, 14], 2 / 252, "slower"),
            ([10, 11, 12, 13, 14], [10.5, 11.5, 12.5, 13.5, 14.5], 0.6904761904761905,
             "no significant change"),
            ([1, 2, 3, 4], [1, 2, 3, 4], 1.0, "no significant change"),
            ([1, 2, 3], [1, 2, 3], 1.0, "cannot decide: 3 runs against 3"),
            # Three against three can never reach 5%: the best is 2/20.
            ([1, 2, 3], [7, 8, 9], 0.1, "cannot decide: 3 runs against 3"),
        ]
        for old, new, p, verdict in cases:
            with self.subTest(old=old, new=new):
                self.assertAlmostEqual(vs.mann_whitney_p(old, new), p)
                self.assertEqual(vs.verdict(old, new), verdict)

    def test_intervals_apart_and_ratio(self):
        low = {"median": 10, "low": 9, "high": 11}
        high = {"median": 20, "low": 19, "high": 21}
        overlapping = {"median": 11, "low": 10, "high": 12}
        self.assertEqual(vs.intervals_apart(low, high), -1)
        self.assertEqual(vs.intervals_apart(high, low), 1)
        self.assertEqual(vs.intervals_apart(low, overlapping), 0)
        self.assertEqual(vs.ratio_interval(low, high), (2.0, 19 / 11, 21 / 9))
        self.assertIsNone(vs.ratio_interval({"median": 0, "low": 0, "high": 0}, high))
        self.assertIsNone(vs.ratio_interval(None, high))


class RefusedInput(unittest.TestCase):
    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as folder:
            full = os.path.join(folder, "full")
            os.mkdir(full)
            open(os.path.join(full, "results.json"), "w", encoding="utf-8").close()
            cases = [
                ["--min-seconds", "nan"], ["--min-seconds", "inf"], ["--min-seconds", "1e308"],
                ["--timeout", "nan"], ["--out", __file__], ["--out", full],
                ["host:g++:-O2 `touch x`"], ["host:g++:-O2;ls"], ["nowhere:g++:-O2"],
                ["host:g++"], ["--baseline", "7", "host:g++:-O2"],
            ]
            for arguments in cases:
                with self.subTest(arguments):
                    if not arguments[0].startswith("host") and "--baseline" not in arguments \
                            and not arguments[0].startswith("nowhere"):
                        arguments = ["host:g++:-O2"] + arguments
                    result = subprocess.run([sys.executable, MATRIX, *arguments,
                                             "--build-dir", os.path.join(folder, "build")],
                                            capture_output=True, text=True, check=False,
                                            cwd=folder)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
            self.assertEqual(os.listdir(full), ["results.json"])

    def test_flags_that_differ_in_punctuation_get_folders_of_their_own(self):
        self.assertNotEqual(configurations.build_folder("/b", "host:g++:-DX=-O3"),
                            configurations.build_folder("/b", "host:g++:-DX -O3"))


class Smoke(unittest.TestCase):
    def setUp(self):
        if not SMOKE:
            self.skipTest("needs --smoke COMPILER HOLLOW_PROGRAM PROGRAM")

    def test_one_host_configuration_and_a_hollow_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            result = subprocess.run(
                [sys.executable, MATRIX, config, "--program", f"hollow={SMOKE['hollow']}",
                 "--min-seconds", "2", "--repeat", "1", "--out", out,
                 "--build-dir", os.path.join(scratch, "build")],
                capture_output=True, text=True, timeout=600, check=False)
            self.assertEqual(result.returncode, 1, result.stderr)
            rows = [line for line in result.stdout.splitlines() if line.startswith("| ")]
            self.assertRegex(rows[1], rf"^\| {re.escape(config)} \(baseline\) \| native \| "
                                      r"[0-9.]+ \| 1\.000 \| as specified \| \d+ \| \d+ / \d+ / \d+ \| "
                                      r"[0-9.]+ \| [0-9.]+ to [0-9.]+ \| 1\.000, baseline \| ok \|$")
            self.assertRegex(rows[2], r"^\| hollow \| native .*FAILED: call structure: main "
                                      "does not call")
            self.assertIn("run 1 of 1", result.stderr)
            self.assertNotIn("compile command", result.stdout)

            with open(os.path.join(out, "results.json"), encoding="utf-8") as file:
                document = json.load(file)
            self.assertEqual(document["schema_version"], results.SCHEMA_VERSION)
            rated, hollow = document["configurations"]
            self.assertEqual(rated["status"], "ok")
            self.assertEqual(len(rated["runs"]), 1)
            self.assertGreaterEqual(rated["count"] / rated["runs"][0]["runs_per_second"], 2.0)
            self.assertEqual(rated["counts"]["calls_per_run"], vc.CALLS_PER_RUN)
            self.assertGreater(rated["size"]["workload_code_bytes"], 0)
            units = sorted(os.path.basename(unit) for unit in rated["compile_commands"])
            self.assertEqual(units, ["clock.cpp", "console.cpp", "velm_1.cpp", "velm_2.cpp"])
            self.assertTrue(all("-O2" in c for c in rated["compile_commands"].values()))
            self.assertTrue(rated["compiler_version"])
            self.assertEqual(hollow["status"], "FAILED")
            for key in ("host_processor", "date", "commit", "os", "kernel", "logical_processors",
                        "source_hash"):
                self.assertTrue(document["provenance"][key], key)
            with open(os.path.join(out, "results.md"), encoding="utf-8") as file:
                written = file.read()
            self.assertTrue(written.startswith(result.stdout.rstrip("\n")))
            self.assertIn("velm_1.cpp", written)
            with open(os.path.join(out, "chart.svg"), encoding="utf-8") as file:
                self.assertIn("(baseline)", file.read())

            compared = subprocess.run(
                [sys.executable, MATRIX, "compare", os.path.join(out, "results.json"),
                 os.path.join(out, "results.json")], capture_output=True, text=True, check=False)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertRegex(compared.stdout,
                             rf"\| {re.escape(config)} \| 1\.000 \| 1\.000 to 1\.000 \| "
                             r"no significant change \| \+0\.00 \| \+0 / \+0 \|")
            reported = subprocess.run(
                [sys.executable, MATRIX, "report", "--out", os.path.join(scratch, "report"),
                 os.path.join(out, "results.json"), os.path.join(out, "results.json")],
                capture_output=True, text=True, check=False)
            self.assertEqual(reported.returncode, 0, reported.stderr)
            self.assertEqual(reported.stdout.count(f" | {config} (baseline) | native | "), 2)

    def test_interrupted_run_keeps_the_finished_configurations(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            process = subprocess.Popen(
                [sys.executable, MATRIX, config, "--program", f"second={SMOKE['program']}",
                 "--min-seconds", "2", "--repeat", "1", "--out", out,
                 "--build-dir", os.path.join(scratch, "build")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            results = os.path.join(out, "results.json")
            deadline = time.monotonic() + 300
            while not os.path.exists(results) and time.monotonic() < deadline \
                    and process.poll() is None:
                time.sleep(0.1)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 130, err)
            self.assertNotIn("Traceback", err)
            with open(results, encoding="utf-8") as file:
                names = [c["name"] for c in json.load(file)["configurations"]]
            self.assertEqual(names, [config])


if __name__ == "__main__":
    if "--smoke" in sys.argv:
        at = sys.argv.index("--smoke")
        SMOKE.update(compiler=sys.argv[at + 1], hollow=sys.argv[at + 2], program=sys.argv[at + 3])
        del sys.argv[at:at + 4]
    unittest.main()
