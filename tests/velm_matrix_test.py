"""velm-matrix and bench/measure (velm.commands.velm_matrix and
bench_measure, and the program module they rate through): the report parser
and validator on fixtures, the calibration and the clock check on simulated
programs, the table and the results files, the rated rounds, refused input;
and end to end: a smoke run, the clock check against a lazy program and a
clock at half its rate, a slow start-up, colliding runs, signals, an
emulated configuration and standard output closed or full, bench/measure's
refusals and failures.

The end-to-end groups take the programs from the environment (CTest sets
it): VELM_TEST_COMPILER, VELM_TEST_PROGRAM, VELM_TEST_HOLLOW, VELM_TEST_LAZY,
VELM_TEST_HALF_RATE_CLOCK; a group of them is chosen with -k NAME.

Usage: velm_matrix_test.py [unittest options] [--smoke COMPILER HOLLOW_PROGRAM PROGRAM]
"""

import contextlib
import dataclasses
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from velm_package import HERE, ROOT, write_executable
from velm import program
from velm import counts
from velm import symbols
from velm import feed
from velm.running import serial_board

from velm import configurations, formats, phases, processes
from velm import targets as presets
from velm.commands import bench_measure
from velm.results import schema
from velm.views import results_folder, table
from velm.cli import Usage

MATRIX = os.path.join(ROOT, "tools", "velm-matrix")
MEASURE = os.path.join(ROOT, "bench", "measure")
SLOW_START = os.path.join(HERE, "fixtures", "slow_start.py")

FIXTURES = os.path.join(HERE, "fixtures", "reports")
SMOKE = {key: os.environ[variable] for key, variable in (
    ("compiler", "VELM_TEST_COMPILER"), ("hollow", "VELM_TEST_HOLLOW"),
    ("program", "VELM_TEST_PROGRAM"), ("lazy", "VELM_TEST_LAZY"),
    ("half_rate_clock", "VELM_TEST_HALF_RATE_CLOCK")) if os.environ.get(variable)}


def idlest_processors(count, seconds=0.2):
    """The `count` processors, of those this process may use, that were the
    idlest over `seconds` by /proc/stat (the highest first on a tie); all of
    them where it cannot be read."""
    allowed = sorted(os.sched_getaffinity(0))

    def idle():
        with open("/proc/stat", encoding="ascii") as file:
            return {int(fields[0][3:]): int(fields[4]) + int(fields[5])
                    for fields in (line.split() for line in file)
                    if fields and fields[0].startswith("cpu") and fields[0] != "cpu"}
    try:
        before = idle()
        time.sleep(seconds)
        after = idle()
    except (OSError, ValueError, IndexError):
        return allowed
    ranked = sorted(allowed, key=lambda cpu: (after.get(cpu, 0) - before.get(cpu, 0), cpu),
                    reverse=True)
    return sorted(ranked[:count])


# A rated run is pinned to the highest processor that its tool may use. Run
# by CTest, side by side with the other tests that rate and with other work,
# each of these tests takes the idlest processor (two for the copies) for its
# own, rather than all of them rating on the same one.
if SMOKE:
    os.sched_setaffinity(0, idlest_processors(
        2 if os.environ.get("VELM_MATRIX_GROUP") == "Copies" else 1))


def needs(*keys):
    missing = [key for key in keys if key not in SMOKE]
    return unittest.skipIf(missing, f"needs the programs of CTest's environment: {missing}")


def matrix(*arguments, timeout=900, **options):
    result = subprocess.run([sys.executable, MATRIX, *arguments], capture_output=True,
                            text=True, timeout=timeout, check=False, **options)
    assert "Traceback" not in result.stderr, result.stderr
    return result


def results_provenance():
    """A whole provenance of this schema, of the results fixture's."""
    with open(os.path.join(HERE, "fixtures", "results", "host-a-busy.json"),
              encoding="utf-8") as file:
        return json.load(file)["provenance"]


def document_of(out):
    with open(os.path.join(out, "results.json"), encoding="utf-8") as file:
        return json.load(file)


def by_name(document):
    return {c["name"]: c for c in document["configurations"]}


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="latin-1") as file:
        return program.parse_report(file.read())


class Validation(unittest.TestCase):
    def test_correct_report_has_no_fault_and_a_rating(self):
        report = fixture("correct.txt")
        self.assertEqual(program.validate(report, 100000000), [])
        self.assertEqual(report.count, 100000000)
        self.assertEqual(len(report.rows), len(program.VALUE_LABELS))
        self.assertEqual(report.microseconds, 0.0)
        self.assertGreater(report.per_second, 0)

    def test_faults(self):
        cases = [
            ("wrong_row.txt", 100000000, ["row 10 Int_Comp: is '16', expected '17'"]),
            ("correct.txt", 99999999, ["start line shows 100000000 runs, not 99999999",
                                       "Arr_2_Glob[8][7]: is 100000010, expected 100000009"]),
            ("too_small.txt", 100, ["measured time too small for a rating"]),
            ("truncated.txt", 100000000, ["report has 13 of 22 value rows"]),
            # The value and its "should be" line both wrong: velm's table tells.
            ("both_wrong.txt", 100000000, ["row 1 Int_Glob: says it should be '6', not '5'",
                                           "row 1 Int_Glob: is '6', expected '5'"]),
        ]
        for name, count, faults in cases:
            with self.subTest(name):
                self.assertEqual(program.validate(fixture(name), count), faults)

    def test_every_row_is_checked_against_the_table(self):
        correct = fixture("correct.txt")
        for number, (label, value, expected) in enumerate(correct.rows):
            if label in ("Arr_2_Glob[8][7]:", "Ptr_Comp:"):
                continue
            with self.subTest(label=label, row=number + 1):
                report = fixture("correct.txt")
                report.rows[number] = (label, value + "x", expected + "x")
                self.assertEqual(len(program.validate(report, 100000000)), 2)

    def test_a_report_without_a_rating_is_valid_where_none_is_asked(self):
        report = fixture("too_small.txt")
        self.assertEqual(program.validate(report, 100, rated=False), [])

    def test_the_two_rating_lines_are_one_rating(self):
        # (microseconds line, runs-per-second line, the fault or None): the
        # microseconds must be 10^6 over the runs per second as printed with
        # one decimal from single precision, and each line comes once.
        with open(os.path.join(FIXTURES, "correct.txt"), encoding="latin-1") as file:
            correct = file.read()
        head = correct[:correct.index("Microseconds for one run")]
        disagree = "the rating's lines disagree"
        twice = "not one of each"
        cases = [
            ("40.0", "25000.0", None),
            ("40.0", "25001.2", None),          # 39.998: within the printed decimal
            ("40.0", "24969.4", None),          # 40.049: the last that prints as 40.0
            ("40.0", "24968.0", disagree),      # 40.051
            ("40.1", "25000.0", disagree),
            ("39.9", "25000.0", disagree),
            ("999.9", "25000.0", disagree),
            ("0.0", "25000.0", disagree),
            ("0.0", "27723870.0", None),        # a fast host: 0.036 prints as 0.0
            ("0.1", "27723870.0", disagree),   # 0.036 prints as 0.0, never 0.1
            ("1000000.0", "1.0", None),
            ("999999.9", "1.0", None),
            ("500000.0", "1.0", disagree),
            ("3125.0", "320.0", None),
            ("3125.1", "320.0", None),          # 320.0 is 319.95 to 320.05: 3124.5 to 3125.5
            ("3126.0", "320.0", disagree),
            ("-40.0", "25000.0", "microseconds for one run"),
            ("40.0", "-25000.0", "runs per second"),
            ("40.0", "0.0", "runs per second"),
            ("nan", "nan", "runs per second"),
        ]
        for microseconds, per_second, fault in cases:
            with self.subTest(microseconds=microseconds, per_second=per_second):
                text = (head + f"Microseconds for one run through Velmorain: {microseconds:>6} \n"
                        f"Velmorains per Second:                      {per_second:>6} \n\n")
                faults = program.validate(program.parse_report(text), 100000000)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertIn(fault, faults[0])
        rating = correct[correct.index("Microseconds for one run"):]
        per_second_line = rating.splitlines(keepends=True)[1]
        for name, text in (
                ("two runs-per-second lines", head + rating + per_second_line),
                ("a second rating", head + rating + rating),
                ("the rating and the too-small message", head + rating + "Measured time too "
                 "small to obtain meaningful results\nPlease increase number of runs\n")):
            with self.subTest(name):
                faults = program.validate(program.parse_report(text), 100000000)
                self.assertEqual(len(faults), 1, faults)
        self.assertIn(twice, program.validate(program.parse_report(head + rating + per_second_line),
                                         100000000)[0])

    def test_differing_addresses_are_a_fault(self):
        report = fixture("correct.txt")
        report.rows[11] = ("Ptr_Comp:", "12345", "(implementation-dependent), same as above")
        faults = program.validate(report, 100000000)
        self.assertEqual(len(faults), 1)
        self.assertIn("the two Ptr_Comp rows differ", faults[0])


def simulated(runs_per_second, startup_seconds, clock_factor=1.0, never_rates=False):
    """A program as calibration sees it: a probe of `count` runs takes
    count / runs_per_second of loop, which its clock reads `clock_factor`
    times as long, after a start-up of `startup_seconds` that only the
    system's processor time holds. Records the probes' counts."""
    probes = []

    def run_count(count):
        probes.append(count)
        loop = count / runs_per_second
        interval = loop * clock_factor
        rated = interval >= program.PROGRAM_MINIMUM_SECONDS and not never_rates
        return program.Probe(interval if rated else None, startup_seconds + loop)
    return run_count, probes


class Calibration(unittest.TestCase):
    def test_count_for(self):
        cases = [
            # (min seconds, probe count, probe seconds, max count, count)
            ((5, 1000, 0.5, program.MAX_RUNS), 12500),          # 5 s with a quarter to spare
            ((5, 10**8, 0.25, program.MAX_RUNS), program.MAX_RUNS),  # never past the largest count
            ((5, 1000, 0.0, program.MAX_RUNS), program.MAX_RUNS),    # a probe too short to time
            ((2, 10, 100.0, program.MAX_RUNS), 1),              # at least one run
            ((5, 1000, 0.5, 5000), 5000),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments):
                self.assertEqual(program.count_for(*arguments), expected)

    def test_count_for_refuses_an_empty_probe(self):
        with self.assertRaises(ValueError):
            program.count_for(5, 0, 1.0)

    def test_the_count_comes_from_the_programs_interval_whatever_the_start_up(self):
        # (runs per second, start-up s): natively, under an emulator's start-up,
        # and at the rates where a tenfold step overshoots most.
        for rate in (1e3, 1.7e5, 5.1e6, 3.6e7, 2e8):
            for startup in (0.0, 0.3, 0.5, 2.0):
                for min_seconds in (2, 5):
                    with self.subTest(rate=rate, startup=startup, min_seconds=min_seconds):
                        run_count, probes = simulated(rate, startup)
                        count = program.calibrate(run_count, min_seconds, startup_seconds=startup)
                        self.assertGreaterEqual(count / rate, min_seconds)
                        self.assertLessEqual(count / rate, min_seconds * program.MARGIN * 1.001)
                        # No probe far past what the program needs to rate.
                        self.assertLessEqual(max(probes) / rate, 2 * program.PROBE_SECONDS)
                        self.assertLessEqual(len(probes), 8)

    def test_a_start_up_misjudged_by_the_system_still_ends_in_a_rating(self):
        # Start-up estimated high: the loop looks free; estimated low: it looks long.
        for estimate in (0.0, 0.9):
            with self.subTest(estimate=estimate):
                run_count, _ = simulated(1e6, 0.5)
                count = program.calibrate(run_count, 2, startup_seconds=estimate)
                self.assertGreaterEqual(count / 1e6, 2)

    def test_a_slow_clock_grows_the_count_until_the_program_rates(self):
        run_count, probes = simulated(1e6, 0.0, clock_factor=0.5)
        count = program.calibrate(run_count, 2, startup_seconds=0.0)
        self.assertGreaterEqual(count / 1e6 * 0.5, 2)

    def test_a_program_that_never_rates_is_refused(self):
        run_count, probes = simulated(1e6, 0.0, never_rates=True)
        with self.assertRaisesRegex(program.Invalid, "too short to rate, but the system counted"):
            program.calibrate(run_count, 2, startup_seconds=0.0)
        self.assertLess(max(probes) / 1e6, 100)
        # At the largest count it may make, calibration stops there.
        run_count, probes = simulated(1e6, 0.0, never_rates=True)
        with self.assertRaisesRegex(program.Invalid, "even 1000 runs were too short"):
            program.calibrate(run_count, 2, startup_seconds=0.0, max_count=1000)
        self.assertEqual(probes, [1000])


class RatedRunAtLeast(unittest.TestCase):
    """A rated run that falls short of the minimum is made again, longer."""

    def test_short_runs_are_made_again_at_a_larger_count(self):
        cases = [
            # (what the runs give, in turn: None for too short to rate, else the
            #  interval; the counts run)
            ([5.5], [1000]),
            ([5.0], [1000]),                   # the minimum itself is enough
            ([None, 5.5], [1000, 2000]),
            ([4.0, 6.1], [1000, 1563]),        # grown from its interval, a quarter past
            ([None, None, 4.0, 5.2], [1000, 2000, 4000, 6250]),
        ]
        saved = program.rated_run
        try:
            for outcomes, counts in cases:
                with self.subTest(outcomes=outcomes):
                    made = []
                    given = iter(outcomes)

                    def rated(command, count, startup, timeout, cpu, check_clock, made=made,
                              given=given):
                        made.append(count)
                        interval = next(given)
                        return None if interval is None else {"interval_seconds": interval}
                    program.rated_run = rated
                    count, figures = program.rated_run_at_least(["p"], 1000, 5, 0.0)
                    self.assertEqual(made, counts)
                    self.assertEqual((count, figures["interval_seconds"]),
                                     (counts[-1], outcomes[-1]))
            program.rated_run = lambda command, count, *rest: {"interval_seconds": 1.0}
            with self.assertRaisesRegex(program.Invalid, "still took under 5 s"):
                program.rated_run_at_least(["p"], 1000, 5, 0.0)
        finally:
            program.rated_run = saved


class ClockCheck(unittest.TestCase):
    def test_the_interval_against_the_systems_processor_time(self):
        cases = [
            # (processor time, start-up, interval reported, refused)
            (5.0, 0.0, 5.0, False),
            (5.5, 0.5, 5.0, False),     # the start-up is not the program's interval
            (5.0, 0.0, 5.74, False),    # within 10% of the counted time and 0.25 s
            (5.0, 0.0, 5.75, False),    # at the limit itself
            (5.0, 0.0, 5.76, True),
            (5.0, 0.0, 4.26, False),
            (5.0, 0.0, 4.25, False),
            (5.0, 0.0, 4.24, True),
            (0.2, 0.0, 0.5, True),      # a short run: 10% of its own time and the slack
            (0.005, 0.001, 5.0, True),  # a lazy program's claim
            (10.0, 0.0, 5.0, True),     # a clock at half its declared rate
        ]
        for cpu, startup, interval, refused in cases:
            with self.subTest(cpu=cpu, startup=startup, interval=interval):
                fault = program.clock_fault({"cpu_seconds": cpu, "startup_seconds": startup,
                                        "interval_seconds": interval, "count": 1000})
                self.assertEqual(fault is not None, refused, fault)
                if refused:
                    self.assertIn(f"reported {interval:.3f} s for 1000 runs", fault)
                    self.assertIn(f"counted {cpu - startup:.3f} s", fault)


def made_configuration(name, kind="native", rates=(), instructions=223.0, failed=None,
                       **fields):
    config = configurations.Configuration(name=name, target="host", kind=kind, **fields)
    config.runs = [{"runs_per_second": rate, "count": 10**8, "interval_seconds": 10**8 / rate}
                   for rate in rates]
    if instructions is not None:
        config.counts = {"instructions_per_run": instructions,
                         "calls_per_run": dict(counts.CALLS_PER_RUN)}
        config.size = {"workload_code_bytes": 2739, "text": 7776, "data": 696, "bss": 10344}
    for phase in configurations.PHASES:
        config.set_phase(phase, "ok")
    if failed:
        phase, detail = failed
        config.set_phase(phase, "FAILED", detail)
    return config


class Table(unittest.TestCase):
    def test_figures_obtained_show_beside_a_failure(self):
        base = made_configuration("base", rates=[100] * 5)
        for phase in ("call_structure", "calls", "report", "rating"):
            with self.subTest(phase=phase):
                broken = made_configuration("broken", instructions=111.5, failed=(phase, "why"))
                cells = table.table_cells(broken, base)
                self.assertEqual(cells["status"], f"FAILED: {phase}: why")
                self.assertEqual(cells["instructions"], "111.50")
                self.assertEqual(cells["instructions_ratio"], "0.500")
                # Bytes thousands separated, as every other figure.
                self.assertEqual(cells["workload"], "2,739")
                self.assertEqual(cells["sections"], "7,776 / 696 / 10,344")
                self.assertEqual(cells["calls"], "not as specified" if phase == "calls"
                                 else "as specified")

    def test_a_failed_phase_is_named_by_the_first_that_failed(self):
        config = made_configuration("c")
        config.set_phase("report", "FAILED", "later")
        config.set_phase("calls", "FAILED", "earlier")
        config.set_phase("rating", "FAILED", "last")
        self.assertEqual((config.failed_phase, config.failure), ("calls", "calls: earlier"))

    def test_one_run_has_no_interval_and_no_faster_or_slower_label(self):
        base = made_configuration("base", rates=[100])
        other = made_configuration("other", rates=[150])
        for low_high in ("as summed", None):
            with self.subTest(low_high=low_high):
                if low_high is None:
                    # A summary that gives a single run no interval at all.
                    other.rating = lambda: {"median": 150, "low": None, "high": None,
                                            "coverage": None, "n": 1}
                cells = table.table_cells(other, base)
                self.assertEqual(cells["interval"], "")
                self.assertEqual(cells["time_vs_baseline"], "1.500")
                self.assertEqual(cells["per_second"], "150")

    def test_intervals_apart_with_several_runs_are_labelled(self):
        base = made_configuration("base", rates=[100, 101, 102])
        faster = made_configuration("faster", rates=[150, 151, 152])
        self.assertEqual(table.table_cells(faster, base)["time_vs_baseline"], "1.495, faster")
        self.assertEqual(table.table_cells(base, base)["time_vs_baseline"], "1.000, baseline")

    def test_an_emulated_configuration_counted_and_not_timed(self):
        base = made_configuration("base", rates=[100] * 5)
        emulated = made_configuration("arm", kind="emulated", instructions=356.16)
        emulated.set_phase("rating", "skipped", "emulated: counted, not timed")
        cells = table.table_cells(emulated, base)
        self.assertEqual((cells["status"], cells["per_second"], cells["instructions"]),
                         ("ok", "not timed", "356.16"))


class Rounds(unittest.TestCase):
    """The rated runs: each configuration once a round, in an order shuffled
    each round by the seed, every run pinned to the processor given."""

    def setUp(self):
        self.calls = []
        self.clock_checked = []
        self.saved = (program.calibrate, program.probe, program.rated_run_at_least)
        program.probe = lambda command, timeout, cpu: None
        program.calibrate = lambda *arguments, **options: 1000

        def rated(command, count, min_seconds, startup, timeout, cpu, check_clock):
            self.calls.append((command[0], cpu))
            self.clock_checked.append(check_clock)
            if command[0] == "refused" and len(self.calls) > 3:
                raise program.Invalid("the system's clock does not confirm the rating",
                                 {"runs_per_second": 1.0, "count": count})
            return count, {"runs_per_second": 10.0, "count": count, "interval_seconds": 100.0}
        program.rated_run_at_least = rated

    def tearDown(self):
        program.calibrate, program.probe, program.rated_run_at_least = self.saved

    def rounds(self, names, seed, repeat=4, kind="native"):
        configs = [configurations.Configuration(name=name, target="host", command=[name],
                                                kind=kind, startup_seconds=0.0)
                   for name in names]
        list(phases.rate_rounds(configs, 3, random.Random(seed).shuffle,
                                lambda config, what: None, min_seconds=2.0, repeat=repeat,
                                timeout=10))
        return configs

    def test_each_configuration_once_a_round_in_shuffled_orders_pinned(self):
        names = ["a", "b", "c", "d", "e"]
        configs = self.rounds(names, seed=7)
        orders = [[name for name, _ in self.calls[i:i + 5]] for i in range(0, 20, 5)]
        self.assertTrue(all(sorted(order) == names for order in orders), orders)
        self.assertGreater(len({tuple(order) for order in orders}), 1, orders)
        self.assertEqual({cpu for _, cpu in self.calls}, {3})
        self.assertTrue(all([run["round"] for run in c.runs] == [1, 2, 3, 4] for c in configs))
        self.assertTrue(all(c.phase_ok("rating") for c in configs))
        first = orders
        self.calls.clear()
        self.rounds(names, seed=7)
        self.assertEqual([[name for name, _ in self.calls[i:i + 5]] for i in range(0, 20, 5)],
                         first, "the same seed, the same orders")

    def test_the_clock_is_checked_but_on_a_real_board(self):
        cases = [("native", "", True), ("native", "probe-runner", True),
                 ("emulated", "", True), ("emulated", "probe-runner", False)]
        saved = os.environ.get("VELM_TARGET_RUNNER")
        try:
            for kind, runner, checked in cases:
                with self.subTest(kind=kind, runner=runner):
                    os.environ["VELM_TARGET_RUNNER"] = runner
                    self.clock_checked.clear()
                    self.rounds(["a"], seed=1, repeat=1, kind=kind)
                    self.assertEqual(self.clock_checked, [checked])
        finally:
            if saved is None:
                os.environ.pop("VELM_TARGET_RUNNER", None)
            else:
                os.environ["VELM_TARGET_RUNNER"] = saved

    def test_a_refused_run_ends_the_configurations_rounds_and_stays_in_its_runs(self):
        configs = self.rounds(["ok", "refused"], seed=1, repeat=3)
        refused = configs[1]
        self.assertEqual(refused.failed_phase, "rating")
        self.assertIn("does not confirm", refused.failure)
        self.assertEqual(refused.runs[-1]["runs_per_second"], 1.0)
        self.assertEqual([name for name, _ in self.calls].count("refused"), len(refused.runs))
        self.assertEqual(len(configs[0].runs), 3)


class Results(unittest.TestCase):
    def test_schema_3_document(self):
        config = made_configuration("c", rates=[100, 101, 102], failed=("size", "no nm"))
        document = schema.ResultsFile.to_json([config], config, {"host_processor": "cpu"})
        self.assertEqual(document["schema_version"], schema.SCHEMA_VERSION)
        written = document["configurations"][0]
        self.assertEqual(list(written["phases"]), list(configurations.PHASES))
        self.assertEqual((written["status"], written["failed_phase"], written["reason"]),
                         ("FAILED", "size", "size: no nm"))
        self.assertEqual(written["counts"]["instructions_per_run"], 223.0)
        self.assertIn("timed", written)

    def test_default_folders_are_never_shared(self):
        with tempfile.TemporaryDirectory() as parent:
            made = []
            threads = [threading.Thread(target=lambda: made.append(
                results_folder.new_folder(parent, "2026-01-01-000000"))) for _ in range(12)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(len(set(made)), 12)
            self.assertEqual(len(os.listdir(parent)), 12)
            self.assertIn(os.path.join(parent, "2026-01-01-000000"), made)

    def test_a_folder_is_removed_only_when_this_run_made_it_and_all_in_it(self):
        with tempfile.TemporaryDirectory() as parent:
            cases = [
                # (created by the run, another file in it, removed)
                (True, False, True),
                (True, True, False),
                (False, False, False),
            ]
            for created, foreign, removed in cases:
                with self.subTest(created=created, foreign=foreign):
                    path = os.path.join(parent, f"out-{created}-{foreign}")
                    os.mkdir(path)
                    out = results_folder.Output(path, created)
                    for name in results_folder.folder_files():
                        open(os.path.join(path, name), "w", encoding="utf-8").close()
                    out.written.update(results_folder.folder_files())
                    if foreign:
                        open(os.path.join(path, "other-run.json"), "w",
                             encoding="utf-8").close()
                    self.assertEqual(out.remove_if_own(), removed)
                    self.assertEqual(os.path.exists(path), not removed)
                    out.close()

    def test_a_folder_being_written_is_refused_to_another_run(self):
        with tempfile.TemporaryDirectory() as path:
            first = results_folder.Output(path, False)
            with self.assertRaisesRegex(Usage, "being written by another run"):
                results_folder.Output(path, False)
            first.close()
            results_folder.Output(path, False).close()


class Workload(unittest.TestCase):
    """The workload's facts are one module's, and every tool reads them there."""

    def test_every_tool_reads_the_one_module(self):
        from velm import callcheck, workload
        self.assertIs(counts.CALLS_PER_RUN, workload.CALLS_PER_RUN)
        self.assertIs(serial_board.ROUTINES, workload.ROUTINES)
        self.assertIs(program.EXPECTED_VALUES, workload.EXPECTED_VALUES)
        self.assertEqual(program.MAX_RUNS, workload.MAX_RUNS)
        self.assertIs(callcheck.DIVISION_ROUTINES, workload.DIVISION_ROUTINES)
        self.assertIs(symbols.SIGNED_DIVISION, workload.DIVISION_ROUTINES)
        self.assertEqual(set(callcheck.EXPECTED_CALLS), set(workload.CALLERS))
        self.assertEqual(callcheck.EXPECTED_CALLS["main"] - {callcheck.DIVISION},
                         workload.CALLERS["main"] - {workload.DIVISION})
        # Each routine called by someone as often as a run calls it.
        called = {callee for callees in workload.CALLERS.values() for callee in callees}
        self.assertEqual(called - {workload.DIVISION}, set(workload.CALLS_PER_RUN))

    @needs("program")
    def test_the_division_is_the_signed_routine_s_alone(self):
        from velm import callcheck
        text = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", SMOKE["program"]],
                              capture_output=True, text=True, check=True).stdout
        main = text.index("<main>:")
        divide = re.compile(r"\tidiv\s+\S+")
        self.assertTrue(divide.search(text, main), "main divides by idiv on this host")

        def calling(routine):
            found = divide.search(text, main)
            return text[:found.start()] + f"\tcall   ffffff0 <{routine}>" + text[found.end():]
        for routine, faults in (("__divsi3", []), ("__aeabi_idiv", []),
                                ("__udivsi3", ["main does no integer division (its loop divides "
                                               "once a run)"]),
                                ("__aeabi_uidiv", ["main does no integer division (its loop "
                                                   "divides once a run)"]),
                                ("__divdi3", ["main does no integer division (its loop divides "
                                              "once a run)"])):
            with self.subTest(routine):
                self.assertEqual(callcheck.check(calling(routine)), faults)


class FailureLines(unittest.TestCase):
    """A failure shows the line that says why, and keeps the whole standard
    error in the results folder."""

    def test_the_line_that_says_why(self):
        cases = [
            # (standard error, the line shown)
            ("==11201== Callgrind, a call-graph generating cache profiler\n"
             "velm: the number of runs must be a decimal integer\n==11201==\n"
             "==11201== Events    : Ir\n==11201== I refs: 257,718\n",
             "velm: the number of runs must be a decimal integer"),
            ("==12==ASan runtime does not come first in initial library list; you should "
             "either link runtime to your application\n==12== I refs: 0\n",
             "==12==ASan runtime does not come first in initial library list; you should "
             "either link runtime to your application"),
            ("qemu: fatal: Lockup: can't escalate 3 to HardFault (current priority -1)\n"
             "R00=00000000 R01=00000001\nPSR=40000003 -Z-- T handler\n",
             "qemu: fatal: Lockup: can't escalate 3 to HardFault (current priority -1)"),
            ("run-semihosted: build/x.elf is built for an M-profile core\n",
             "run-semihosted: build/x.elf is built for an M-profile core"),
            ("==7== Invalid read of size 4\n==7==    at 0x1: main\n==7== I refs: 5\n",
             "==7== Invalid read of size 4"),
            ("one\nthe last line\n\n", "the last line"),
            ("", None),
        ]
        for stderr, line in cases:
            with self.subTest(line=line):
                self.assertEqual(processes.why(stderr), line)

    def test_counting_and_a_run_keep_the_whole_standard_error(self):
        noisy = ["sh", "-c", "echo 'velm: out of memory' >&2; for i in 1 2 3; do "
                 "echo \"==9== I refs: $i\" >&2; done; exit 3", "velm"]
        with self.assertRaises(counts.CountingFailed) as counted:
            feed.run_to_count(noisy, 100)
        self.assertEqual(str(counted.exception),
                         "100 runs exited with status 3: velm: out of memory")
        self.assertIn("==9== I refs: 3", counted.exception.stderr)
        with self.assertRaises(program.Invalid) as ran:
            program.check_report(noisy)
        self.assertEqual(str(ran.exception), "a run of 1 exited with status 3: velm: out of memory")
        self.assertEqual(ran.exception.stderr.count("I refs"), 3)
        # In the results folder, named by results.json and results.md.
        config = configurations.Configuration(name="host:g++:-O2", target="host",
                                              provenance={"target": "host", "compiler": "g++",
                                                          "flags": "-O2"})
        config.command = noisy
        phases.phase(config, "report", phases.check_report, config, 60)
        self.assertEqual(config.phases["report"]["detail"],
                         "a run of 1 exited with status 3: velm: out of memory")
        with tempfile.TemporaryDirectory() as folder:
            out = results_folder.Output(folder, created=False)
            out.write([config], None, results_provenance())
            out.close()
            document = document_of(folder)
            files = document["configurations"][0]["stderr_files"]
            self.assertEqual(list(files), ["report"])
            with open(os.path.join(folder, files["report"]), encoding="utf-8") as file:
                self.assertEqual(file.read(), ran.exception.stderr)
            with open(os.path.join(folder, "results.md"), encoding="utf-8") as file:
                self.assertIn(f"the whole standard error of its failed report: "
                              f"`{files['report']}`", file.read())
            schema.load_results(os.path.join(folder, "results.json"))


class Choice(unittest.TestCase):
    def test_programs_alone_are_rated_against_the_hosts_o2_build(self):
        targets = configurations.rated_targets()
        configs = configurations.chosen_configurations([], [f"mine={sys.executable}"], targets)
        host = targets["host"].compiler
        self.assertEqual([c.name for c in configs], [f"host:{host}:-O2", "mine"])
        self.assertIs(table.baseline_of(configs, None), configs[0])

    def test_the_default_set_names_what_it_skipped_and_why(self):
        from velm import targets
        rated = dict(configurations.rated_targets())
        m4 = rated["cortex-m4"]
        rated["cortex-m4"] = dataclasses.replace(
            m4, cache=dict(m4.cache, CMAKE_CXX_COMPILER="/nonexistent/arm-none-eabi-g++"))
        rated["aarch64-linux"] = dataclasses.replace(
            rated["aarch64-linux"], cache=dict(rated["aarch64-linux"].cache,
                                               VELM_QEMU="qemu-nowhere-aarch64"))
        self.assertIsInstance(m4, targets.Target)
        skipped = []
        configs = configurations.chosen_configurations([], [], rated, skipped)
        names = [c.name for c in configs]
        self.assertNotIn("cortex-m4:/nonexistent/arm-none-eabi-g++:-O2", names)
        self.assertIn(("cortex-m4:/nonexistent/arm-none-eabi-g++:-O2",
                       "/nonexistent/arm-none-eabi-g++ not installed (scripts/install-deps "
                       "cortex-m4)"), skipped)
        self.assertIn("qemu-nowhere-aarch64 not installed (scripts/install-deps aarch64-linux)",
                      dict(skipped).values())
        # Every rated target is chosen or named as skipped, with GCC, and
        # with Clang beside it where its preset asks for that.
        emulated = [t for t in rated.values() if t.emulated]
        chosen_or_skipped = [c.name for c in configs if c.kind == "emulated"] + \
            [name for name, _ in skipped if not name.startswith("host:")]
        for target in emulated:
            with self.subTest(target.name):
                ours = [name for name in chosen_or_skipped if name.startswith(target.name + ":")]
                compilers = [name.split(":")[1] for name in ours]
                self.assertEqual(len(ours), 2 if target.clang else 1, ours)
                self.assertEqual(len([c for c in compilers if "clang" in c]),
                                 1 if target.clang else 0, ours)
        self.assertEqual({t.name for t in emulated if t.clang},
                         {"arm926", "cortex-m0", "cortex-m4"})

    def test_bench_measure_adds_clang_beside_gcc_where_the_preset_asks(self):
        clang = configurations.clang_compiler()
        if not clang:
            self.skipTest("no clang++ installed")
        targets = configurations.rated_targets()
        plan = bench_measure.Plan(presets=(), min_seconds=5.0, skip_build=False, no_rates=True,
                                   time_emulated=False, jobs=1, timeout=10,
                                   build_root="/nonexistent")
        chosen = [targets[name] for name in ("host", "arm926", "cortex-m3", "cortex-m4")]
        configs = bench_measure.measured_configurations(chosen, plan)
        self.assertEqual([c.name for c in configs],
                         ["host", "arm926", "cortex-m3", "cortex-m4", f"arm926:{clang}:-O2",
                          f"cortex-m4:{clang}:-O2"])
        for config in configs[4:]:
            with self.subTest(config.name):
                # Built in a folder of its own with Clang, as velm-matrix builds it.
                self.assertEqual((config.compiler, config.flags, config.build_dir),
                                 (clang, "-O2", None))
                self.assertEqual(config.kind, "emulated")
        # Taken as built (--skip-build): those never built are left out, said.
        skipped = []
        plan = dataclasses.replace(plan, skip_build=True)
        configs = bench_measure.measured_configurations(chosen, plan, skipped)
        self.assertEqual([c.name for c in configs], ["host", "arm926", "cortex-m3", "cortex-m4"])
        self.assertEqual([name for name, _ in skipped],
                         [f"arm926:{clang}:-O2", f"cortex-m4:{clang}:-O2"])

    def test_a_compiler_that_cannot_build_for_the_target_is_refused(self):
        targets = configurations.rated_targets()
        needed = ("g++", "clang++", "arm-none-eabi-g++", "aarch64-linux-gnu-g++")
        if not all(shutil.which(name) for name in needed):
            self.skipTest(f"needs {', '.join(needed)}")
        machine = subprocess.run(["g++", "-dumpmachine"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        with tempfile.TemporaryDirectory() as folder:
            # A Clang whose backends hold no ARM.
            x86_clang = os.path.join(folder, "clang++")
            write_executable(x86_clang, "#!/bin/sh\necho '  Registered Targets:'\n"
                                        "echo '    x86    - 32-bit X86: Pentium-Pro and above'\n"
                                        "echo '    x86-64 - 64-bit X86: EM64T and AMD64'\n")
            cases = [
                # (configuration, what its refusal says; None: accepted)
                ("cortex-m4:g++:-O2", f"builds for {machine}, not for cortex-m4 (arm-none-eabi)"),
                ("aarch64-linux:arm-none-eabi-g++:-O2",
                 "builds for arm-none-eabi, not for aarch64-linux (aarch64-linux-gnu): name "
                 "aarch64-linux-gnu-g++ or a clang++"),
                ("host:aarch64-linux-gnu-g++:-O2", f"not for host ({machine})"),
                (f"arm926:{x86_clang}:-O2", "has no backend for arm926 (arm-none-eabi)"),
                (f"host:{x86_clang}:-O2", None),
                ("cortex-m4:clang++:-O2", None),
                ("aarch64-linux:clang++:-O2", None),
                ("cortex-m4:arm-none-eabi-g++:-O2", None),
                ("aarch64-linux:aarch64-linux-gnu-g++:-O2", None),
            ]
            for text, refusal in cases:
                with self.subTest(text):
                    if refusal is None:
                        configurations.parse_configuration(text, targets)
                        continue
                    with self.assertRaises(Usage) as raised:
                        configurations.parse_configuration(text, targets)
                    self.assertIn(refusal, str(raised.exception))
            # The command says it in one line, before it builds anything.
            out, build = os.path.join(folder, "out"), os.path.join(folder, "build")
            result = matrix("cortex-m4:g++:-O2", "--out", out, "--build-dir", build)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertIn("builds for", result.stderr)
            self.assertFalse(os.path.exists(build) or os.path.exists(out))

    def test_a_configure_failure_shows_the_compilers_own_error(self):
        output = ("-- The CXX compiler identification is GNU 12.2.0\n"
                  "CMake Error at /usr/share/cmake-3.25/Modules/CMakeTestCXXCompiler.cmake:63 "
                  "(message):\n  The C++ compiler\n\n    \"/usr/bin/g++\"\n\n  is not able to "
                  "compile a simple test program.\n\n  It fails with the following output:\n"
                  "    Change Dir: /tmp/x/CMakeFiles/CMakeScratch/TryCompile-1\n"
                  "    g++: error: unrecognized command-line option '-mthumb'\n"
                  "    gmake[1]: *** [CMakeFiles/cmTC.dir/build.make:78: x.obj] Error 1\n")
        self.assertEqual(phases.first_error(output),
                         "g++: error: unrecognized command-line option '-mthumb'")
        self.assertEqual(phases.first_error("src/velm_1.cpp:3:1: error: 'x' does not name a "
                                            "type\nmake: *** Error 1"),
                         "src/velm_1.cpp:3:1: error: 'x' does not name a type")


class RefusedInput(unittest.TestCase):
    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as folder:
            full = os.path.join(folder, "full")
            os.mkdir(full)
            open(os.path.join(full, "results.json"), "w", encoding="utf-8").close()
            fresh = os.path.join(folder, "fresh")
            cases = [
                ["--min-seconds", "nan"], ["--min-seconds", "inf"], ["--min-seconds", "1e308"],
                ["--timeout", "nan"], ["--out", __file__], ["--out", full],
                ["host:g++:-O2 `touch x`"], ["host:g++:-O2;ls"], ["nowhere:g++:-O2"],
                ["host:g++"], ["--baseline", "7", "host:g++:-O2"],
                ["--jobs", "0"], ["--seed", "x"], ["--repeat", "0"],
                ["--copies", "0"], ["--copies", "x"], ["--copies", "-1"],
                ["--copies", "100000", "--out", fresh],
                # Found before any folder is made.
                ["host:g+:-O2", "--out", fresh], ["host:g++:-O2\n-O3", "--out", fresh],
                ["host:g++:-O2\t", "--out", fresh], ["host:g++:-O2\x01", "--out", fresh],
                ["host:g++:-O2\x7f", "--out", fresh], ["host:g++\n:-O2", "--out", fresh],
                ["--program", "a\nb=/bin/true", "--out", fresh],
                ["--program", f"missing={folder}/none", "--out", fresh],
                ["--out", ""], ["--repeat", "10001"],
            ]
            for arguments in cases:
                with self.subTest(arguments):
                    if not arguments[0].startswith(("host", "nowhere", "--baseline",
                                                    "--program")):
                        arguments = ["host:g++:-O2"] + arguments
                    result = matrix(*arguments, "--build-dir", os.path.join(folder, "build"),
                                    cwd=folder)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                    self.assertFalse(os.path.exists(fresh))
            self.assertEqual(os.listdir(full), ["results.json"])
            self.assertFalse(os.path.exists(os.path.join(folder, "build")))

    def test_a_misspelt_command_is_named_and_help_says_what_is_taken(self):
        result = matrix("comapre", "old.json", "new.json")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         "velm-matrix: unknown command 'comapre' (did you mean compare?)\n")
        # --min-seconds: what its help says is what it takes.
        helped = matrix("--help")
        self.assertIn("above 0 and at most 3600 (default 5); below 2, the shortest the program "
                      "rates, it is taken as 2", " ".join(helped.stdout.split()))
        refused = matrix("host:g++:-O2", "--min-seconds", "3601")
        self.assertIn("must be a number above 0 and at most 3600", refused.stderr)
        # Its lines fit 160 columns; every preset is a known target (a rated
        # one) or named among those left out, each once.
        self.assertLessEqual(max(map(len, helped.stdout.splitlines())), 160)
        said = " ".join(helped.stdout.split())
        known = said.split("known targets (the rated presets of CMakePresets.json): ")[1]
        known, left = known.split(" left out: ")
        left = left.split(" also: ")[0]
        named = re.findall(r"[a-z0-9]+(?:-[a-z0-9]+)*(?=[,;) ]|$)", known + " " + left)
        for preset in presets.targets():
            with self.subTest(preset=preset.name):
                self.assertEqual(named.count(preset.name), 1, said)
                self.assertEqual(preset.name in known.split(", "), preset.rated, said)

    def test_progress_lines_of_configurations_side_by_side_stay_whole(self):
        from velm.commands import velm_matrix
        lines = [f"[{n}/40] host:g++:-O{n}: " + "counting " * 30 for n in range(40)]
        written = io.StringIO()
        with contextlib.redirect_stderr(written):
            threads = [threading.Thread(target=velm_matrix.say, args=(line,)) for line in lines]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(sorted(written.getvalue().splitlines()),
                         sorted(f"velm-matrix: {line}" for line in lines))

    def test_a_missing_emulator_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as folder:
            compiler = shutil.which("arm-none-eabi-g++")
            if not compiler:
                self.skipTest("arm-none-eabi-g++ not installed")
            bin_dir = os.path.join(folder, "bin")
            os.mkdir(bin_dir)
            os.symlink(compiler, os.path.join(bin_dir, "arm-none-eabi-g++"))
            environment = {key: value for key, value in os.environ.items()
                           if key != "VELM_TARGET_RUNNER"}
            environment["PATH"] = bin_dir
            result = matrix("arm926:arm-none-eabi-g++:-O2", "--out", os.path.join(folder, "o"),
                            env=environment)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertRegex(result.stderr, r"^velm-matrix: emulator 'qemu-system-arm' of "
                                            r"'arm926:arm-none-eabi-g\+\+:-O2' not found")
            self.assertFalse(os.path.exists(os.path.join(folder, "o")))

    def test_flags_that_differ_in_punctuation_get_folders_of_their_own(self):
        self.assertNotEqual(configurations.build_folder("/b", "host:g++:-DX=-O3"),
                            configurations.build_folder("/b", "host:g++:-DX -O3"))


def matrix_on_a_terminal(*arguments, columns=160, timeout=900):
    """velm-matrix with its standard error on a pseudo-terminal of
    `columns` columns: (exit status, standard output, what the terminal got)."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    process = subprocess.Popen([sys.executable, MATRIX, *arguments], stdout=subprocess.PIPE,
                               stderr=slave, text=True)
    os.close(slave)
    shown = []

    def read():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:         # the last writer closed it
                return
            if not chunk:
                return
            shown.append(chunk)
    reader = threading.Thread(target=read)
    reader.start()
    try:
        stdout, _ = process.communicate(timeout=timeout)
    finally:
        reader.join(timeout=10)
        os.close(master)
    terminal = b"".join(shown).decode(errors="replace")
    assert "Traceback" not in terminal, terminal
    return process.returncode, stdout, terminal


def full_rows(out):
    """The rows of results.md's full table."""
    with open(os.path.join(out, "results.md"), encoding="utf-8") as file:
        return [line for line in file.read().splitlines() if line.startswith("| ")]


def summary_row(stdout, name):
    """A configuration's row of the terminal's table, checked to fit 160 columns."""
    lines = stdout.splitlines()
    assert max(map(len, lines)) <= 160, stdout
    return next(line for line in lines if line.startswith(f"{name} "))


def progress_phases(stderr):
    """The order of the progress lines: (what, line number)."""
    order = []
    for number, line in enumerate(stderr.splitlines()):
        if ": building" in line or ": counting" in line or ": checking the program" in line:
            order.append(("static", number))
        elif ": calibrating" in line or ": round " in line:
            order.append(("timed", number))
    return order


@needs("compiler", "hollow", "program")
class Smoke(unittest.TestCase):
    def test_one_host_configuration_and_a_hollow_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            result = matrix(config, "--program", f"hollow={SMOKE['hollow']}",
                            "--min-seconds", "2", "--repeat", "1", "--out", out,
                            "--build-dir", os.path.join(scratch, "build"), "--seed", "12345",
                            "--jobs", "2")
            self.assertEqual(result.returncode, 1, result.stderr)
            rows = full_rows(out)
            # The terminal's table: what is compared, in 160 columns.
            self.assertRegex(summary_row(result.stdout, config),
                             r"^\S+ \(baseline\) +native +[0-9,.]+ .* [0-9.]+ [kMG]? +"
                             r"1\.000 baseline +ok$")
            self.assertRegex(summary_row(result.stdout, "hollow"),
                             r"^hollow +native .* FAILED \(call_structure\)$")
            self.assertIn("hollow: FAILED: call_structure: main does not call", result.stdout)
            self.assertIn(os.path.join(out, "results.md"), result.stdout)
            # One run: no interval and no faster or slower label.
            # A native build has no cycle model: its cycles per run and per MHz
            # are at the host's clock, or empty where the clock gave no figure.
            self.assertRegex(rows[1], rf"^\| {re.escape(config)} \(baseline\) \| native \| "
                                      r"[0-9.]+ \| 1\.000 \| (|[0-9.]+ \((measured|counted) "
                                      r"clock\)) \|  \| (|[0-9,]+ \(at [0-9,]+ MHz, "
                                      r"(measured|counted)\)) \| as specified \| "
                                      r"\d{1,3}(,\d{3})* \| \d{1,3}(,\d{3})* / \d{1,3}(,\d{3})* / "
                                      r"\d{1,3}(,\d{3})* \| [0-9,]+ \|  \| 1\.000, baseline \| "
                                      r"ok \|$")
            self.assertRegex(rows[2], r"^\| hollow \| native \| .*\| [0-9,]+ \| "
                                      r"[0-9,]+ / [0-9,]+ / [0-9,]+ \| .*"
                                      "FAILED: call_structure: main does not call")
            self.assertIn("round 1 of 1", result.stderr)
            self.assertIn("warning: with --repeat 1 no difference can be significant",
                          result.stderr)
            self.assertNotIn("velm_1.cpp", result.stdout)       # results.md's alone
            order = progress_phases(result.stderr)
            first_timed = next(n for what, n in order if what == "timed")
            self.assertTrue(all(n < first_timed for what, n in order if what == "static"),
                            "builds, checks and counts all come before the timed runs")

            document = document_of(out)
            self.assertEqual(document["schema_version"], schema.SCHEMA_VERSION)
            rated, hollow = document["configurations"]
            self.assertEqual(rated["status"], "ok")
            self.assertEqual(len(rated["runs"]), 1)
            run = rated["runs"][0]
            self.assertGreaterEqual(run["interval_seconds"], 2.0)
            self.assertEqual(run["interval_seconds"],
                             round(run["count"] / run["runs_per_second"], 4))
            self.assertEqual(run["cpu"], document["provenance"]["pinned_cpu"])
            self.assertEqual(run["round"], 1)
            self.assertGreater(run["cpu_seconds"], run["startup_seconds"])
            self.assertEqual(rated["counts"]["calls_per_run"], counts.CALLS_PER_RUN)
            self.assertGreater(rated["size"]["workload_code_bytes"], 0)
            self.assertTrue(all(p["status"] == "ok" for p in rated["phases"].values()))
            units = sorted(os.path.basename(unit) for unit in rated["compile_commands"])
            self.assertEqual(units, ["clock.cpp", "console.cpp", "velm_1.cpp", "velm_2.cpp"])
            self.assertTrue(all("-O2" in c for c in rated["compile_commands"].values()))
            self.assertTrue(rated["compiler_version"])
            self.assertEqual((hollow["status"], hollow["failed_phase"]),
                             ("FAILED", "call_structure"))
            self.assertEqual(hollow["phases"]["rating"]["status"], "skipped")
            self.assertIsNotNone(hollow["size"])
            # Its figures show beside its failure (a sanitizer's build cannot be counted).
            if hollow["phases"]["instructions"]["status"] == "ok":
                # Counted exactly: as many decimals as the count has, 83 not 83.00.
                instructions = hollow["counts"]["instructions_per_run"]
                self.assertIn(f"| hollow | native | {formats.instructions(instructions)} | ",
                              rows[2])
                self.assertIn("| not as specified |", rows[2])
            else:
                self.assertIn("counting:", hollow["phases"]["instructions"]["detail"])
            provenance = document["provenance"]
            for key in ("host_processor", "date", "commit", "os", "kernel", "logical_processors",
                        "source_hash"):
                self.assertTrue(provenance[key], key)
            self.assertEqual(provenance["cpus"], sorted(os.sched_getaffinity(0)))
            self.assertGreaterEqual(provenance["rated_seconds"], 2.0)
            self.assertGreaterEqual(provenance["seconds_taken"], provenance["rated_seconds"])
            self.assertEqual((provenance["seed"], provenance["jobs"]), (12345, 2))
            self.assertEqual(provenance["pinned_cpu"], max(provenance["cpus"]))
            with open(os.path.join(out, "results.md"), encoding="utf-8") as file:
                written = file.read()
            self.assertIn("velm_1.cpp", written)
            with open(os.path.join(out, "chart.svg"), encoding="utf-8") as file:
                self.assertIn("(baseline)", file.read())
            # What velm-matrix wrote, compare and report read: the file is the interface.
            results_file = os.path.join(out, "results.json")
            compared = matrix("compare", results_file, results_file)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertIn(config, compared.stdout)
            reported = matrix("report", "--out", os.path.join(scratch, "report"),
                              results_file, results_file)
            self.assertEqual(reported.returncode, 0, reported.stderr)
            self.assertIn("hollow", reported.stdout)

    def test_a_configure_failure_names_the_compilers_error(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            # A compiler of the target's triple that compiles nothing.
            broken = os.path.join(scratch, "arm-none-eabi-g++")
            write_executable(
                broken,
                "#!/bin/sh\n[ \"$1\" = -dumpmachine ] && echo arm-none-eabi && exit 0\n"
                "echo \"arm-none-eabi-g++: error: unrecognized command-line option "
                "'-mthumb'\" >&2\nexit 1\n")
            config = f"cortex-m4:{broken}:-O2"
            result = matrix(config, "--out", out, "--build-dir", os.path.join(scratch, "build"))
            self.assertEqual(result.returncode, 1, result.stderr)
            reason = by_name(document_of(out))[config]["reason"]
            self.assertRegex(reason, r"^build: configure failed: .*error: ")
            self.assertNotIn("CMake Error", reason)

    def test_interrupted_run_keeps_the_configurations_that_got_so_far(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            process = subprocess.Popen(
                [sys.executable, MATRIX, config, "--program", f"second={SMOKE['program']}",
                 "--min-seconds", "2", "--repeat", "3", "--out", out,
                 "--build-dir", os.path.join(scratch, "build")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 300
            while process.poll() is None and time.monotonic() < deadline:
                if os.path.exists(os.path.join(out, "results.json")) and \
                        len(document_of(out)["configurations"]) == 2:
                    break
                time.sleep(0.1)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 130, err)
            self.assertNotIn("Traceback", err)
            names = [c["name"] for c in document_of(out)["configurations"]]
            self.assertEqual(names, [config, "second"])
            # Interrupted, not FAILED, with the runs of the rounds that ended;
            # compare cannot decide on them, and says so.
            for each in document_of(out)["configurations"]:
                with self.subTest(each["name"]):
                    if each["status"] == "FAILED":
                        # A phase before the rating failed (a sanitizer's build
                        # under callgrind): that, not the signal, is its status.
                        self.assertNotEqual(each["failed_phase"], "rating", each["reason"])
                        continue
                    self.assertEqual(each["status"], "interrupted")
                    match = re.fullmatch(r"stopped by signal 2 after (\d) of 3 rounds",
                                         each["reason"])
                    self.assertTrue(match, each["reason"])
                    self.assertEqual(each["phases"]["rating"]["status"], "interrupted")
                    self.assertTrue(all(run["round"] <= int(match.group(1))
                                        for run in each["runs"]))
            path = os.path.join(out, "results.json")
            compared = subprocess.run([sys.executable, MATRIX, "compare", "--fail-on-slowdown",
                                       "3", path, path], capture_output=True, text=True,
                                      check=False, timeout=120)
            self.assertEqual(compared.returncode, 2, compared.stderr)
            self.assertIn(f"{config}: cannot decide: its rated runs were interrupted in the old "
                          "and the new results", compared.stderr)



class MeasureCycles(unittest.TestCase):
    def test_cycles_of_a_modelled_core_and_none_for_the_others(self):
        band = counts.Band(450.5, 525.65, 600.0)
        own = {name: counts.Band(1.0, 2.0, 3.0) for name in counts.COUNTED}
        modelled = counts.Counts(250.0, dict.fromkeys(counts.COUNTED, 1.0), dict(counts.CALLS_PER_RUN),
                             counts.Cycles("cortex-m3", "Cortex-M3", "zero-wait-state memory",
                                       band, own, 0))
        native = counts.Counts(223.0, dict.fromkeys(counts.COUNTED, 1.0), dict(counts.CALLS_PER_RUN))
        printed = io.StringIO()
        # The longest name a default run measures, beside a short one.
        longest = "cortex-m0plus:clang++-19:-O2"
        with contextlib.redirect_stdout(printed):
            bench_measure.print_cycles({"cortex-m3": modelled, longest: modelled,
                                        "host": native})
        lines = printed.getvalue().splitlines()
        # By function, then the whole run: each name whole in both tables.
        by_function, row = [line for line in lines if line.startswith("cortex-m3 ")]
        self.assertEqual(by_function.split()[1:], ["2.0"] * len(counts.COUNTED) + ["525.65"])
        self.assertEqual(len([line for line in lines if line.startswith(longest + " ")]), 2)
        # The total with its band, cycles per instruction, and 10^6 / cycles
        # with the band the other way round.
        # The cycles at the precision of their sums: 525.65, not 525.6.
        self.assertEqual(row.split()[-9:], ["525.65", "450.5", "to", "600", "2.103", "1,902",
                                            "(1,667", "to", "2,220)"])
        self.assertLessEqual(max(map(len, lines)), 160)
        self.assertIn("  Cortex-M3: zero-wait-state memory", lines)
        self.assertIn("No cycle model: host (instructions only)", lines)


class MeasureView(unittest.TestCase):
    """bench/measure prints what velm-matrix's phases found of its presets."""

    def test_the_phases_figures_are_printed_and_a_failure_says_why(self):
        own = dict.fromkeys(counts.COUNTED, 1.0)
        wrong = configurations.Configuration(
            name="cortex-m3", target="cortex-m3", kind="emulated", bare_metal=True,
            counted=counts.Counts(250.0, own, dict(counts.CALLS_PER_RUN, Func_1=2)),
            size={"workload_code_bytes": 2000, "text": 30684, "data": 480, "bss": 11080})
        wrong.set_phase("calls", "FAILED", "Func_1 is called 2 times a run, not 3")
        # A later phase failed: the figures obtained stay.
        wrong.set_phase("report", "FAILED", "no rating")
        native = configurations.Configuration(
            name="host", target="host", counted=counts.Counts(223.0, own, dict(counts.CALLS_PER_RUN)),
            size={"workload_code_bytes": 2739, "text": 7776, "data": 696, "bss": 10344})
        broken = configurations.Configuration(name="host-clang", target="host-clang")
        for phase in ("calls", "instructions"):
            broken.set_phase(phase, "FAILED", "counting: 100 runs exited with status 3")
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            bench_measure.report_static([wrong, native, broken])
        lines = printed.getvalue().splitlines()
        rows = {line.split()[0]: line for line in lines[2:4]}
        self.assertEqual(list(rows), ["cortex-m3", "host"])
        # Its total against the plain C build's, and what is left outside the functions.
        self.assertTrue(rows["cortex-m3"].endswith(" 237.00   250.00  321: -22.1% OUTSIDE"),
                        rows["cortex-m3"])
        self.assertTrue(rows["host"].endswith(" 210.00   223.00  224: -0.4%"), rows["host"])
        # The column and its mark said.
        self.assertEqual(" ".join(" ".join(lines[4:6]).split()), "plain C: the instructions "
                         "per run of a plain C build of the same workload (-O2, the same compiler "
                         "and C library, counted the same way) and the total's difference from "
                         "it; OUTSIDE: more than 2% away")
        self.assertLessEqual(max(map(len, lines)), 160)
        self.assertIn("  cortex-m3: WRONG WORK: Func_1 is called 2 times a run, not 3", lines)
        # The sizes of the bare-metal images alone.
        self.assertEqual(lines[-2:], ["Bare-metal images (newlib-nano with printf's float support)",
                                      "  cortex-m3 text  30,684 bytes, data    480, bss  11,080"])
        self.assertEqual(bench_measure.reason(broken), "counting: 100 runs exited with status 3")
        self.assertEqual(bench_measure.reason(wrong),
                         "calls: Func_1 is called 2 times a run, not 3")

    def test_what_it_leaves_out_and_what_it_starts_fit_160_columns(self):
        from velm import targets as presets_module
        # Many presets with long names: each line wrapped, every name kept.
        many = [dataclasses.replace(target, name=f"{target.name}-with-a-long-name")
                for target in presets_module.targets()] * 3
        lines = bench_measure.left_out_lines(many)
        self.assertLessEqual(max(len("bench/measure: " + line) for line in lines), 160)
        said = " ".join(" ".join(lines).split())
        for target in many:
            self.assertEqual(target.name in said, not target.rated, target.name)
        plan = bench_measure.Plan(presets=(), min_seconds=5.0, skip_build=False, no_rates=True,
                                  time_emulated=False, jobs=4, timeout=60, build_root="/b")
        for names, expected in (
                (["host"], "building and counting host, 1 at a time ..."),
                ([target.name for target in many],
                 f"building and counting {len(many)} configurations, 4 at a time ...")):
            with self.subTest(configurations=len(names)):
                configs = [configurations.Configuration(name=name, target=name)
                           for name in names]
                self.assertEqual(bench_measure.starting_status(configs, plan), expected)

    def test_the_command_lines_parse_into_frozen_plans(self):
        from velm.commands import velm_matrix
        with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stderr(io.StringIO()):
            here = os.getcwd()
            os.chdir(folder)
            try:
                plan = bench_measure.parse(["--skip-build", "--min-seconds", "1",
                                             "--build-root", "builds", "host"])
                root = os.path.join(os.getcwd(), "builds")
            finally:
                os.chdir(here)
        self.assertEqual(plan, bench_measure.Plan(
            presets=("host",), min_seconds=2.0, skip_build=True, no_rates=False,
            time_emulated=False, jobs=len(os.sched_getaffinity(0)), timeout=1800,
            build_root=root))
        # A preset named twice is measured once, in the order first named.
        with contextlib.redirect_stderr(io.StringIO()):
            twice = bench_measure.parse(["--skip-build", "host", "cortex-m3", "host"])
        self.assertEqual(twice.presets, ("host", "cortex-m3"))
        matrix_plan = velm_matrix.parse(["host:g++:-O2", "--repeat", "3", "--copies", "all"])
        self.assertEqual((matrix_plan.configurations, matrix_plan.repeat, matrix_plan.copies,
                          matrix_plan.min_seconds), (("host:g++:-O2",), 3, "all", 5.0))
        for each in (plan, matrix_plan):
            with self.subTest(type(each).__module__):
                with self.assertRaises(AttributeError):
                    each.min_second      # misspelt
                with self.assertRaises(dataclasses.FrozenInstanceError):
                    each.min_seconds = 1.0


class CommandOutput(unittest.TestCase):
    def test_lost_output_is_said_under_the_command_s_own_name(self):
        code = ("import sys; sys.path.insert(0, sys.argv[1]); "
                "from velm.cli import run_command, write_output; "
                "sys.exit(run_command('velm-board', lambda argv: 0 if write_output('figures') "
                "else 1, []))")
        for redirection in (">/dev/full", ">&-"):
            with self.subTest(redirection):
                result = subprocess.run(["sh", "-c", f'exec "$0" -c "$1" "$2" {redirection}',
                                         sys.executable, code, os.path.join(ROOT, "tools")],
                                        capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, r"^velm-board: cannot write to standard "
                                                r"output: [^\n]+\n$")


def group(name):
    """An end-to-end group that runs as a CTest test of its own."""
    return unittest.skipUnless(os.environ.get("VELM_MATRIX_GROUP") == name,
                               f"runs with VELM_MATRIX_GROUP={name} "
                               f"(CTest's matrix_{name.lower()})")


def slow_start_program(folder, program):
    """A program path whose start-up burns half a second, then execs `program`."""
    path = os.path.join(folder, "slow-start")
    write_executable(
        path,
        f"#!/bin/sh\nexec '{sys.executable}' '{SLOW_START}' '{program}' \"$@\"\n")
    return path


@group("Clock")
@needs("lazy", "half_rate_clock", "program")
class ClockEndToEnd(unittest.TestCase):
    def test_a_lazy_build_and_a_slow_clock_are_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            result = matrix("--program", f"lazy={SMOKE['lazy']}",
                            "--program", f"half={SMOKE['half_rate_clock']}",
                            "--min-seconds", "2", "--repeat", "2",
                            "--out", out, "--build-dir", os.path.join(scratch, "build"))
            self.assertEqual(result.returncode, 1, result.stderr)
            document = document_of(out)
            configs = by_name(document)
            baseline = configurations.host_baseline(configurations.rated_targets())
            self.assertEqual(list(configs), [baseline, "lazy", "half"])
            self.assertEqual(document["baseline"], baseline)
            self.assertEqual(configs[baseline]["status"], "ok", configs[baseline]["reason"])
            self.assertEqual(sorted(run["round"] for run in configs[baseline]["runs"]), [1, 2])
            for name, low, high in (("lazy", 10, None), ("half", 0.4, 0.6)):
                with self.subTest(name):
                    config = configs[name]
                    self.assertEqual((config["status"], config["failed_phase"]),
                                     ("FAILED", "rating"))
                    self.assertRegex(config["reason"], r"^rating: the system's clock does not "
                                     r"confirm the rating: the program reported [0-9.]+ s for "
                                     r"\d+ runs, the system counted [0-9.]+ s")
                    self.assertIsNone(config["rating"])
                    # Every figure obtained before the rating stays.
                    self.assertEqual(config["counts"]["calls_per_run"], counts.CALLS_PER_RUN)
                    self.assertEqual(config["phases"]["report"]["status"], "ok")
                    refused = config["runs"][-1]
                    counted = refused["cpu_seconds"] - refused["startup_seconds"]
                    if high is None:
                        self.assertGreater(refused["interval_seconds"], low * counted)
                    else:
                        self.assertTrue(low < refused["interval_seconds"] / counted < high,
                                        refused)
                    row = next(line for line in full_rows(out) if line.startswith(f"| {name} |"))
                    self.assertIn("FAILED: rating: the system's clock does not confirm", row)
                    self.assertRegex(row, r"^\| \w+ \| native \| [0-9.]+ \|")
                    self.assertRegex(summary_row(result.stdout, name),
                                     r" native +[0-9,.]+ .* FAILED \(rating\)$")


@group("SlowStartUp")
@needs("program")
class SlowStartUp(unittest.TestCase):
    def test_a_start_up_of_half_a_second_is_rated_ten_times_in_a_row(self):
        command = [sys.executable, SLOW_START, SMOKE["program"]]
        cpu = max(os.sched_getaffinity(0))
        for attempt in range(1, 11):
            with self.subTest(attempt=attempt):
                startup = program.check_report(command)
                self.assertGreaterEqual(startup, 0.5)
                count = program.calibrate(program.probe(command, cpu=cpu), 2, startup)
                _, figures = program.rated_run_at_least(command, count, 2, startup, cpu=cpu)
                self.assertGreaterEqual(figures["interval_seconds"], 2)


@group("Collisions")
@needs("compiler")
class Collisions(unittest.TestCase):
    def test_concurrent_runs_share_neither_a_build_nor_a_results_folder(self):
        with tempfile.TemporaryDirectory() as scratch:
            build = os.path.join(scratch, "build")
            config = f"host:{SMOKE['compiler']}:-O2"
            outs = [os.path.join(scratch, f"out{n}") for n in (1, 2)]
            runs = [subprocess.Popen([sys.executable, MATRIX, config, "--min-seconds", "2",
                                      "--repeat", "1", "--out", out, "--build-dir", build],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for out in outs]
            deadline = time.monotonic() + 60
            while not os.path.exists(outs[0]) and time.monotonic() < deadline:
                time.sleep(0.02)
            intruder = matrix(config, "--force", "--out", outs[0], "--build-dir", build)
            self.assertEqual(intruder.returncode, 2, intruder.stderr)
            self.assertIn("being written by another run", intruder.stderr)
            for run, out in zip(runs, outs):
                _, err = run.communicate(timeout=600)
                self.assertEqual(run.returncode, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(by_name(document_of(out))[config]["status"], "ok")
            self.assertEqual(by_name(document_of(outs[0]))[config]["build_dir"],
                             by_name(document_of(outs[1]))[config]["build_dir"])


    def test_a_run_waits_for_the_build_folder_that_another_holds(self):
        with tempfile.TemporaryDirectory() as scratch:
            build = os.path.join(scratch, "build")
            config = f"host:{SMOKE['compiler']}:-O2"
            folder = configurations.build_folder(build, config)
            with configurations.locked_folder(folder):
                run = subprocess.Popen([sys.executable, MATRIX, config, "--min-seconds", "2",
                                        "--repeat", "1", "--out", os.path.join(scratch, "out"),
                                        "--build-dir", build],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                waiting = ""
                while "waiting for another run's build" not in waiting:
                    line = run.stderr.readline()
                    self.assertTrue(line, "the run ended without waiting")
                    waiting += line
                time.sleep(0.5)
                self.assertFalse(os.path.exists(os.path.join(folder, "CMakeCache.txt")),
                                 "nothing is built in a folder that another run holds")
            _, err = run.communicate(timeout=600)
            self.assertEqual(run.returncode, 0, err)


BUILD_PROCESSES = {"cc1plus", "cc1", "g++", "c++", "clang++", "clang", "make", "gmake", "as",
                   "ld", "collect2", "cmake"}


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="latin-1") as file:
            return file.read().strip()
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="latin-1") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# A stop signal that arrives while the main thread starts a thread (a
# timer, a reader, a worker of the pool): held until the start is over, then
# raised; an exception raised inside Thread.start would leave the thread
# half started and Python printing its traceback.
SIGNAL_IN_THREAD_START = """
import signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from velm import processes
processes.stop_on_signals()

class Waiting(threading.Event):
    def wait(self, timeout=None):
        signal.raise_signal(signal.SIGINT)
        return super().wait(timeout)

thread = threading.Thread(target=lambda: None)
thread._started = Waiting()
try:
    thread.start()
    time.sleep(5)
    print("not interrupted")
except processes.Interrupted as error:
    # Said once, at the end: the signal may come at any point after the
    # start, a print's text and its line break included.
    print("interrupted", error.signo, "after the start" if thread._started.is_set() else
          "inside it")
thread.join()
"""


class SignalsInThreadStart(unittest.TestCase):
    def test_a_signal_while_a_thread_starts_is_raised_once_it_has_started(self):
        result = subprocess.run([sys.executable, "-c", SIGNAL_IN_THREAD_START,
                                 os.path.join(ROOT, "tools")],
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "interrupted 2 after the start\n", ""))


@group("Signals")
@needs("compiler")
class Signals(unittest.TestCase):
    def test_a_signal_during_a_build_ends_every_process_of_the_run(self):
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name), tempfile.TemporaryDirectory() as scratch:
                out = os.path.join(scratch, "out")
                process = subprocess.Popen(
                    [sys.executable, MATRIX, f"host:{SMOKE['compiler']}:-O2", "--out", out,
                     "--build-dir", os.path.join(scratch, "build"), "--jobs", "1"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                seen = set()
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and process.poll() is None:
                    found = processes.descendants(process.pid)
                    seen.update(found)
                    if any(command_name(pid) in BUILD_PROCESSES - {"cmake"} for pid in found):
                        break
                    time.sleep(0.01)
                self.assertTrue(seen, "the build started no process")
                process.send_signal(signo)
                _, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 128 + signo, err)
                self.assertNotIn("Traceback", err)
                # Ended before the run exits, not left to end by themselves:
                # the build that they were making never finished.
                self.assertEqual([(pid, command_name(pid)) for pid in seen if alive(pid)], [])
                built = [name for name in os.listdir(os.path.join(scratch, "build"))
                         if os.path.exists(os.path.join(scratch, "build", name, "velm"))]
                self.assertEqual(built, [])
                self.assertFalse(os.path.exists(out), "a folder of nothing finished is removed")


ARM926 = "arm926:arm-none-eabi-g++:-O2"


@group("Arm926")
class Arm926(unittest.TestCase):
    """One emulated configuration through velm-matrix: counted, not timed."""

    @classmethod
    def setUpClass(cls):
        if not (shutil.which("arm-none-eabi-g++") and shutil.which("qemu-system-arm")):
            raise unittest.SkipTest("arm-none-eabi-g++ or qemu-system-arm not installed")
        cls.scratch = tempfile.mkdtemp(prefix="velm-arm926-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_matrix(self, out, shell_redirection=None, arguments=()):
        arguments = [sys.executable, MATRIX, ARM926, "--out", out, *arguments,
                     "--build-dir", os.path.join(self.scratch, "build")]
        if shell_redirection:
            arguments = ["sh", "-c", f'exec "$@" {shell_redirection}', "sh"] + arguments
        result = subprocess.run(arguments, capture_output=True, text=True, timeout=900,
                                check=False)
        self.assertNotIn("Traceback", result.stderr)
        return result

    def test_counted_not_timed(self):
        out = os.path.join(self.scratch, "out")
        result = self.run_matrix(out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex("\n".join(full_rows(out)),
                         rf"\| {re.escape(ARM926)} \(baseline\) \| emulated \| "
                         r"[0-9.]+ \| 1\.000 \| [0-9.]+ \([0-9.]+ to [0-9.]+\) \| "
                         r"1\.000 \| [0-9,]+ \([0-9,]+ to [0-9,]+\) \| "
                         r"as specified \| \d{1,3}(,\d{3})* \| "
                         r"\d{1,3}(,\d{3})* / \d{1,3}(,\d{3})* / \d{1,3}(,\d{3})* \| "
                         r"not timed \|  \|  \| ok \|")
        self.assertRegex(summary_row(result.stdout, ARM926),
                         r" emulated +[0-9.]+ +[0-9.]+ \([0-9.]+–[0-9.]+\) +[0-9,]+ +not timed +"
                         r"ok$")
        self.assertNotIn("calibrating", result.stderr)
        config = by_name(document_of(out))[ARM926]
        self.assertEqual((config["kind"], config["timed"], config["runs"], config["rating"]),
                         ("emulated", False, [], None))
        self.assertEqual(config["phases"]["rating"]["status"], "skipped")
        self.assertTrue(all(config["phases"][name]["status"] == "ok"
                            for name in configurations.PHASES[:-1]))
        # The ARM926EJ-S has no divide instruction: main's division is the
        # library's routine, called once a run.
        self.assertEqual(config["counts"]["calls_per_run"],
                         dict(counts.CALLS_PER_RUN, **{counts.DIVISION: 1}))
        self.assertTrue(config["emulator_version"])
        # What its instructions are: ARM's, of its build attributes.
        self.assertEqual(config["instruction_set"], "ARMv5TE")
        # The ARM926EJ-S has a cycle model: its estimate, inside its band, in
        # the file, and runs per second per MHz in the chart.
        cycles = config["counts"]["cycles"]
        self.assertEqual(cycles["model"], "arm926")
        band = cycles["cycles"]
        self.assertLessEqual(band["low"], band["estimate"])
        self.assertLessEqual(band["estimate"], band["high"])
        self.assertAlmostEqual(cycles["runs_per_second_per_mhz"]["estimate"],
                               1e6 / band["estimate"], places=3)
        # Stored, and shown in the table, at the precision of the sums: a
        # run's whole and half cycles over 200 runs (525.65, never 525.6).
        for end in ("low", "estimate", "high"):
            self.assertEqual(round(band[end], 4), band[end])
        self.assertIn(f"| {formats.cycles(band['estimate'])} ({formats.cycles(band['low'])} to "
                      f"{formats.cycles(band['high'])}) |", "\n".join(full_rows(out)))
        self.assertIn(f" {formats.cycles(band['estimate'])} ({formats.cycles(band['low'])}–"
                      f"{formats.cycles(band['high'])}) ", summary_row(result.stdout, ARM926))
        with open(os.path.join(out, "chart.svg"), encoding="utf-8") as file:
            chart = file.read()
        self.assertIn('class="panel per-mhz model-mhz"', chart)
        self.assertIn("runs per second per MHz, estimated", chart)

    def test_timed_when_asked(self):
        out = os.path.join(self.scratch, "out-timed")
        result = self.run_matrix(out, arguments=["--time-emulated", "--min-seconds", "2",
                                                 "--repeat", "1"])
        self.assertEqual(result.returncode, 0, result.stderr)
        config = by_name(document_of(out))[ARM926]
        self.assertEqual((config["status"], config["timed"], len(config["runs"])),
                         ("ok", True, 1), config["reason"])
        run = config["runs"][0]
        # The emulator's start-up, counted by the system, is not the program's interval.
        self.assertGreater(run["startup_seconds"], 0.05)
        self.assertIsNone(program.clock_fault(run))
        self.assertRegex("\n".join(full_rows(out)),
                         r"\| [0-9,.]+ \(emulator's speed\) \|  \| not comparable \|")
        self.assertRegex(summary_row(result.stdout, ARM926), r" [0-9.]+ [kM]? +not comparable +ok$")

    @needs("program")
    def test_bench_measure_rates_the_native_builds_only_unless_asked(self):
        out = os.path.join(self.scratch, "out-for-measure")
        self.assertEqual(self.run_matrix(out).returncode, 0)
        root = os.path.join(self.scratch, "presets")
        os.makedirs(root, exist_ok=True)
        for name, folder in (("host", os.path.dirname(SMOKE["program"])),
                             ("arm926", by_name(document_of(out))[ARM926]["build_dir"])):
            if not os.path.exists(os.path.join(root, name)):
                os.symlink(folder, os.path.join(root, name))
        for extra, emulated_rated in (([], False), (["--time-emulated"], True)):
            with self.subTest(extra=extra):
                result = measure("--skip-build", "--build-root", root, "--min-seconds", "2",
                                 *extra, "host", "arm926")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLessEqual(max(map(len, result.stdout.splitlines())), 160)
                self.assertRegex(result.stdout,
                                 r"\n  host +[0-9.]+ [kMG]? runs/s  \([0-9,]+ runs; native\)")
                self.assertEqual(bool(re.search(r"\n  arm926 +[0-9.]+ [kMG]? runs/s  "
                                                r"\([0-9,]+ runs; "
                                                r"emulated", result.stdout)), emulated_rated)
                self.assertEqual("not timed (emulated; --time-emulated times them): arm926"
                                 in result.stdout, not emulated_rated)

    def test_standard_output_closed_or_full(self):
        for how, redirection in (("closed", ">&-"), ("full", ">/dev/full")):
            with self.subTest(how):
                out = os.path.join(self.scratch, f"out-{how}")
                result = self.run_matrix(out, redirection)
                self.assertEqual(result.returncode, 1, result.stderr)
                errors = [line for line in result.stderr.splitlines()
                          if "cannot write the table" in line]
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertEqual(by_name(document_of(out))[ARM926]["status"], "ok")
                self.assertTrue(os.path.exists(os.path.join(out, "results.md")))


def measure(*arguments, timeout=900):
    result = subprocess.run([sys.executable, MEASURE, *arguments], capture_output=True,
                            text=True, timeout=timeout, check=False)
    assert "Traceback" not in result.stderr, result.stderr
    return result


@group("Measure")
class Measure(unittest.TestCase):
    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as empty:
            cases = [["--min-seconds", "0"], ["--min-seconds", "nan"], ["--min-seconds", "-1"],
                     ["--min-seconds", "inf"], ["--jobs", "0"], ["nowhere"],
                     ["--skip-build", "--build-root", empty, "host"],
                     ["--build-root", os.devnull, "host"],
                     ["--build-root", os.path.join(os.devnull, "x"), "host"],
                     ["--skip-build", "stm32f4"], ["--build-root", "", "host"],
                     ["host", "sanitize"]]
            # What some of them say, by the arguments.
            said = {("--skip-build", "stm32f4"): "measure it with tools/velm-board stm32f4",
                    ("--build-root", "", "host"): "bench/measure: --build-root names no folder",
                    ("host", "sanitize"): "bench/measure: sanitize is not rated: "}
            for arguments in cases:
                with self.subTest(arguments):
                    result = measure(*arguments)
                    if tuple(arguments) in said:
                        self.assertIn(said[tuple(arguments)], result.stderr)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_lost_output_nothing_to_measure_and_a_relative_build_root(self):
        with tempfile.TemporaryDirectory() as root:
            # A build root relative to where the command runs, outside the
            # repository: built there, and found there.
            name = f"builds-{os.getpid()}"
            built = subprocess.run([sys.executable, MEASURE, "--no-rates", "--build-root", name,
                                    "host"], cwd=root, capture_output=True, text=True,
                                   timeout=600, check=False)
            self.assertEqual(built.returncode, 0, built.stderr)
            self.assertRegex(built.stdout, r"\nhost +\d")
            # One preset: one at a time, whatever the processors.
            self.assertIn("building and counting host, 1 at a time ...\n", built.stderr)
            self.assertTrue(os.path.isfile(os.path.join(root, name, "host", "velm-target.json")))
            self.assertFalse(os.path.exists(os.path.join(ROOT, name)))
            arguments = [sys.executable, MEASURE, "--skip-build", "--no-rates", "--build-root",
                         name, "host"]
            # Its standard output closed: the figures are lost, and it says so.
            closed = subprocess.run(arguments, cwd=root, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True, timeout=300,
                                    check=False, preexec_fn=lambda: os.close(1))
            self.assertEqual(closed.returncode, 1, closed.stderr)
            self.assertTrue(closed.stderr.endswith(
                "bench/measure: cannot write to standard output: it is closed\n"), closed.stderr)
            # Every target skipped, its tools not found: no empty heading, one line.
            skipped = subprocess.run(arguments, cwd=root, capture_output=True, text=True,
                                     timeout=300, check=False,
                                     env=dict(os.environ, PATH=os.path.join(root, "none")))
            self.assertEqual(skipped.returncode, 1, skipped.stderr)
            self.assertEqual(skipped.stdout, "")
            self.assertEqual(skipped.stderr.splitlines()[-1],
                             "bench/measure: nothing to measure: every target was skipped, its "
                             "tools not installed")
            # The default set says what it leaves out: the unrated builds and the boards.
            default = subprocess.run([sys.executable, MEASURE, "--no-rates"], cwd=root,
                                     capture_output=True, text=True, timeout=300, check=False,
                                     env=dict(os.environ, PATH=os.path.join(root, "none")))
            self.assertLessEqual(max(map(len, default.stderr.splitlines())), 160)
            said = " ".join(default.stderr.replace("\nbench/measure: ", " ").split())
            unrated = re.search(r"not measured here \(not rated\): (.*?)(?: not |$)", said)
            boards = re.search(r"not measured here \(boards: tools/velm-board PRESET\): "
                               r"(.*?)(?: bench| not |$)", said)
            self.assertIsNotNone(unrated, default.stderr)
            self.assertIsNotNone(boards, default.stderr)
            self.assertTrue(unrated.group(1).startswith("sanitize, "), unrated.group(1))
            self.assertIn("cortex-m4-clang", unrated.group(1).split(", "))
            for board in ("stm32f4", "microbit", "hifive1"):
                self.assertIn(board, boards.group(1).split(", "))

    def test_a_build_folder_whose_compiler_is_gone_is_configured_afresh(self):
        with tempfile.TemporaryDirectory() as root:
            # Built with a g++ first found on the PATH, which then goes away.
            tools = os.path.join(root, "bin")
            os.mkdir(tools)
            wrapper = os.path.join(tools, "g++")
            real = shutil.which("g++")
            write_executable(wrapper, f"#!/bin/sh\nexec {real} \"$@\"\n")
            arguments = ["--no-rates", "--build-root", os.path.join(root, "build"), "host"]
            first = subprocess.run([sys.executable, MEASURE, *arguments], capture_output=True,
                                   text=True, timeout=600, check=False,
                                   env=dict(os.environ, PATH=tools + os.pathsep
                                            + os.environ["PATH"]))
            self.assertEqual(first.returncode, 0, first.stderr)
            cache = phases.read_cache(os.path.join(root, "build", "host"))
            self.assertEqual(cache["CMAKE_CXX_COMPILER"], wrapper)
            os.remove(wrapper)
            self.assertTrue(phases.stale_cache(os.path.join(root, "build", "host")))
            again = measure(*arguments)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertFalse(phases.stale_cache(os.path.join(root, "build", "host")))

    def test_a_count_capped_at_the_largest_says_so(self):
        root = os.path.join(ROOT, "no-build")
        plan = bench_measure.Plan(presets=("host",), min_seconds=60.0, skip_build=True,
                                   no_rates=False, time_emulated=False, jobs=1, timeout=10,
                                   build_root=root)
        config = configurations.Configuration(name="host", target="host", command=["velm"],
                                              startup_seconds=0.0, timed=True,
                                              build_dir=os.path.join(root, "host"))
        largest = program.MAX_RUNS
        figures = {"runs_per_second": largest / 32.1, "interval_seconds": 32.1}
        saved = (program.calibrate, program.probe, program.rated_run_at_least)
        program.calibrate = lambda *_, **__: largest
        program.probe = lambda *_, **__: None
        program.rated_run_at_least = lambda *_, **__: (largest, figures)
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()):
                bench_measure.rate([config], plan, {})
        finally:
            program.calibrate, program.probe, program.rated_run_at_least = saved
        self.assertIn(f"({largest:,} runs; native; the largest count reached 32.1 s, not the "
                      "60 s asked)", printed.getvalue())

    @needs("program")
    def test_a_failing_target_is_one_line_and_the_others_go_on(self):
        with open(os.path.join(os.path.dirname(SMOKE["program"]), "velm-target.json"),
                  encoding="utf-8") as file:
            described = json.load(file)
        if not shutil.which("clang++"):
            self.skipTest("clang++ not installed")
        with tempfile.TemporaryDirectory() as root:
            broken = os.path.join(root, "broken")
            write_executable(broken, "#!/bin/sh\necho 'no such luck' >&2\nexit 3\n")
            # host-clang's program is the real one (its machine code passes the
            # call structure's check) but its runs go through `broken`.
            for name, runner in (("host", []), ("host-clang", [broken])):
                os.mkdir(os.path.join(root, name))
                with open(os.path.join(root, name, "velm-target.json"), "w",
                          encoding="utf-8") as file:
                    json.dump({**described, "emulator": runner}, file)
            result = measure("--skip-build", "--no-rates", "--build-root", root,
                             "host-clang", "host")
            self.assertEqual(result.returncode, 1, result.stderr)
            failed = [line for line in result.stderr.splitlines() if "FAILED" in line]
            self.assertEqual(len(failed), 2, result.stderr)
            for line in failed:
                self.assertTrue(line.startswith("bench/measure: host-clang: FAILED: counting: 100 "
                                                "runs exited with status 3"), line)
            self.assertRegex(result.stdout, r"\nhost +37\.00 ")

@group("Copies")
@needs("compiler")
class CopiesEndToEnd(unittest.TestCase):
    """Two copies at once, each pinned, validated and recorded; no figure
    of speed is asserted."""

    def test_two_copies_at_once(self):
        from velm import topology
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two processors")
        plan = [p["cpu"] for p in topology.copies_plan(cpus, topology.read_topology(cpus), 2)]
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out")
            config = f"host:{SMOKE['compiler']}:-O2"
            # On a terminal: the progress is one line that each step replaces,
            # cut to the terminal's width; what stays (the plan) a line of its own.
            status, stdout, terminal = matrix_on_a_terminal(
                config, "--copies", "2", "--min-seconds", "2", "--repeat", "1", "--out", out,
                "--build-dir", os.path.join(scratch, "build"), columns=120)
            result = subprocess.CompletedProcess([], status, stdout, terminal)
            self.assertEqual(result.returncode, 0, terminal)
            self.assertRegex(terminal, r"(^|\n|\x1b\[K)velm-matrix: --copies: 2 copies on "
                                       r"processors .*\r\n")
            statuses = re.findall(r"\r([^\r\n\x1b]*)\x1b\[K", terminal)
            self.assertTrue(any(f"[1/1] {config}: building" in line for line in statuses))
            self.assertTrue(any(f"{config}: round 1 of 1: 2 copies at once" in line
                                for line in statuses), terminal)
            self.assertLessEqual(max(map(len, statuses)), 119)
            self.assertGreater(terminal.count("\x1b[K"), 5)
            document = document_of(out)
            provenance = document["provenance"]
            self.assertEqual([p["cpu"] for p in provenance["copies"]["plan"]], plan)
            self.assertEqual(sorted(map(int, provenance["copies"]["topology"])), cpus)
            rated = by_name(document)[config]
            self.assertEqual(rated["status"], "ok", rated["reason"])
            (entry,) = rated["copies"]["rounds"]
            self.assertEqual([run["cpu"] for run in entry["runs"]], plan)
            # The copies run one count (grown apart from the single copy's where
            # they fell short of the minimum), each confirmed by the system's clock.
            self.assertEqual(len({run["count"] for run in entry["runs"]}), 1)
            for run in entry["runs"]:
                self.assertGreaterEqual(run["interval_seconds"], 2.0)
                self.assertIsNone(program.clock_fault(run))
            if entry.get("refused"):
                # On a busy machine a copy may wait for its processor: the
                # round is refused and said so, and there is no aggregate.
                self.assertRegex(entry["refused"], r"^copy \d of 2 \(processor \d+\), a run of "
                                                   r"\d+: its (processor was not its own|interval)")
                self.assertIn(f"velm-matrix: warning: {config}: the copies' round 1 refused: "
                              + entry["refused"], result.stderr)
                self.assertIsNone(entry["aggregate_runs_per_second"])
                self.assertIsNone(rated["copies"]["summary"])
                # results.md's copies table says so; the terminal's row has no aggregate.
                self.assertRegex("\n".join(full_rows(out)),
                                 rf"\| {re.escape(config)} \| 2 \| .*\| ok; 1 of "
                                 r"1 rounds refused: copy ")
                self.assertRegex(result.stdout, rf"\n{re.escape(config)} +2 +ok")
                return
            for run in entry["runs"]:
                self.assertIsNone(program.crowding_fault(run))
            self.assertEqual(entry["aggregate_runs_per_second"],
                             round(sum(run["count"] for run in entry["runs"])
                                   / max(run["wall_seconds"] for run in entry["runs"]), 1))
            summary = rated["copies"]["summary"]
            self.assertEqual(len(summary["copy_medians"]), 2)
            self.assertAlmostEqual(summary["efficiency"], summary["aggregate"]["median"]
                                   / (2 * rated["rating"]["median"]), places=3)
            self.assertRegex("\n".join(full_rows(out)),
                             rf"\| {re.escape(config)} \| 2 \| [0-9,]+ \| ")
            self.assertRegex(result.stdout, rf"\n{re.escape(config)} +2 +[0-9.]+ [kMG]? ")
            # The host's clock: a figure, or why there is none.
            clock = provenance["host_clock"]
            self.assertEqual(clock["cpu"], provenance["pinned_cpu"])
            if clock["mhz"]:
                self.assertEqual(rated["host_clock"]["cycles_per_run"],
                                 round(clock["mhz"] * 1e6 / rated["rating"]["median"], 2))
            else:
                self.assertTrue(clock["refused"])
                self.assertIsNone(rated["host_clock"])
            self.assertEqual(len(clock["probes"]), 2 if clock["source"] == "measured" else 0)
            results_file = os.path.join(out, "results.json")
            compared = matrix("compare", results_file, results_file)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertIn(f"{config}, 2 copies at once (aggregate)", compared.stdout)
            reported = matrix("report", "--out", os.path.join(scratch, "report"), results_file)
            self.assertEqual(reported.returncode, 0, reported.stderr)
            with open(os.path.join(scratch, "report", "report.md"), encoding="utf-8") as file:
                self.assertIn(f"{config}, 2 copies at once (aggregate)", file.read())
            self.assertRegex(reported.stdout, rf"\n{re.escape(config)} +2 +[0-9.]+ [kMG]? ")


if __name__ == "__main__":
    if "--smoke" in sys.argv:
        at = sys.argv.index("--smoke")
        SMOKE.update(compiler=sys.argv[at + 1], hollow=sys.argv[at + 2], program=sys.argv[at + 3])
        del sys.argv[at:at + 4]
    unittest.main()
