"""The host's clock and --copies, deterministic parts: the clock probe's
arithmetic and its refusals over injected samples, the cycle counter's seam
(perf_event_open through ctypes) and its "not available" path, cycles per
run and runs per second per MHz, the system's clock read from a fixture
and the turbo range, the pinning plan from topology fixtures
(tests/fixtures/topology/), the copies' barrier, the validation of every
copy, the copies' summary, and the results files' refusals of malformed
new fields; with the probe's own program (its chain in the disassembly,
its usage), when given.

Usage: hostclock_test.py [unittest options] [--probe PROBE --objdump OBJDUMP]
"""

import copy
import errno
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

from velm_package import HERE
from velm import configurations, copies, hostclock, phases, processes, program, topology
from velm.results import schema
from velm.views import compare, table
from velm.cli import Usage

TOPOLOGY = os.path.join(HERE, "fixtures", "topology")
REPORTS = os.path.join(HERE, "fixtures", "reports")
PROBE = {}


def samples_at(mhz_values, additions=20_000_000):
    """The probe's output for samples at these clocks."""
    return "".join(f"{additions} {round(additions / mhz * 1000)}\n" for mhz in mhz_values)


class ProbeArithmetic(unittest.TestCase):
    def test_samples_are_additions_a_nanosecond(self):
        self.assertEqual(hostclock.parse_samples("20000000 6250000\n1000 1000\n"), [3200.0, 1000.0])
        for text, why in (("", "no sample"), ("20000000\n", "not 'ADDITIONS NANOSECONDS'"),
                          ("x 5\n", "not 'ADDITIONS"), ("20000000 0\n", "holds no time"),
                          ("1 2 3\n", "line 1")):
            with self.subTest(text=text), self.assertRaisesRegex(hostclock.Refused, why):
                hostclock.parse_samples(text)

    def test_a_probe_is_its_median_and_refused_when_it_spreads_too_wide(self):
        steady = [3200 + d for d in (-20, -10, -5, 0, 0, 5, 10, 20, 0, 3, -3, 7, -7, 1, -1)]
        # A few samples that the machine stretched do not move the median.
        stretched = steady[:12] + [1600, 1700, 2100]
        # Samples from two clocks, or a processor shared half the time.
        split = [2150] * 7 + [3780] * 8
        cases = [(steady, 3200.0, False), (stretched, None, False), (split, None, True)]
        for samples, median, refused in cases:
            with self.subTest(samples=samples):
                parsed = hostclock.parse_samples(samples_at(samples))
                if refused:
                    with self.assertRaisesRegex(hostclock.Refused, r"spread \d+\.\d% around "
                                                r"\d+ MHz, wider than 5%"):
                        hostclock.summarise(parsed)
                    continue
                figure = hostclock.summarise(parsed)
                self.assertLessEqual(figure["spread"], hostclock.MAX_SPREAD)
                self.assertEqual(figure["samples"], 15)
                if median:
                    self.assertAlmostEqual(figure["mhz"], median, delta=0.2)
        # The limit itself: the interval of the median of 15 is the 4th to the 12th.
        edge = [3000] * 4 + [3100] * 7 + [3155] * 4
        self.assertAlmostEqual(hostclock.spread(edge), 0.05, places=3)
        hostclock.summarise(edge, max_spread=0.0501)
        with self.assertRaises(hostclock.Refused):
            hostclock.summarise(edge, max_spread=0.0499)

    def test_the_clock_of_the_rounds_from_the_probes_before_and_after(self):
        def probes(*figures):
            given = iter(figures)

            def probe(cpu):
                self.assertEqual(cpu, 7)
                figure = next(given)
                if isinstance(figure, str):
                    raise hostclock.Refused(figure)
                return {"mhz": figure, "spread": 0.01, "samples": 15}
            return probe
        cases = [
            # (each probe's figure or refusal, in turn; the clock, or the refusal)
            ((3200, 3300), 3250.0),
            ((3000, 3300), 3150.0),                        # 9.5%: turbo moved it, stated
            ((3000, 3400), "medians spread 12.5%"),        # beyond MAX_DRIFT
            (("busy", 3200, 3210), 3205.0),                # a refused probe is taken again once
            (("busy", "busy", 3200), "1 of 2 probes refused .round 1, before.: busy"),
        ]
        for figures, expected in cases:
            with self.subTest(figures=figures):
                clock = hostclock.MeasuredClock(probes(*figures), 7)
                clock.take(1, "before")
                clock.take(1, "after")
                figure = clock.figure()
                self.assertEqual(figure["source"], "measured")
                self.assertEqual(len(figure["probes"]), 2)
                if isinstance(expected, str):
                    self.assertIsNone(figure["mhz"])
                    self.assertRegex(figure["refused"], expected)
                else:
                    self.assertEqual(figure["mhz"], expected)
                    self.assertIsNone(figure["refused"])
        self.assertRegex(hostclock.MeasuredClock(probes(), 0).figure()["refused"], "no clock probe")
        # Over many probes, as over a probe's samples, one far from the others
        # does not refuse the clock; a third of them do.
        for figures, refused in (((3500,) * 9 + (4200,), False),
                                 ((3500,) * 7 + (4200,) * 3, True)):
            with self.subTest(figures=figures):
                clock = hostclock.MeasuredClock(probes(*figures), 7)
                for number in range(1, 6):
                    clock.take(number, "before")
                    clock.take(number, "after")
                figure = clock.figure()
                self.assertEqual(figure["mhz"] is None, refused, figure["refused"])


class PerMhz(unittest.TestCase):
    def test_cycles_per_run_are_the_clock_over_runs_per_second(self):
        cases = [
            # (runs per second, MHz, cycles per run, runs per second per MHz)
            (64e6, 3200.0, 50.0, 20000.0),
            (36075036.0, 2596.1, 71.96, 13895.86),
            (1902.0, 1.0, 525.76, 1902.0),
        ]
        for rate, mhz, cycles, per_mhz in cases:
            with self.subTest(rate=rate, mhz=mhz):
                figures = hostclock.per_mhz_figures(rate, mhz, "measured")
                self.assertEqual(figures, {"source": "measured", "clock_mhz": round(mhz, 1),
                                           "cycles_per_run": cycles,
                                           "runs_per_second_per_mhz": per_mhz})
        self.assertIsNone(hostclock.per_mhz_figures(64e6, None, "measured"))
        self.assertIsNone(hostclock.per_mhz_figures(0, 3200, "measured"))

    def test_counted_cycles_less_the_run_of_ones(self):
        # 100 million runs at 50 cycles, a start-up and report of 2 million.
        self.assertEqual(hostclock.counted_per_run(5_002_000_050, 100_000_000, 2_000_100), 50.0)
        with self.assertRaises(ValueError):
            hostclock.counted_per_run(100, 1, 50)
        with self.assertRaisesRegex(hostclock.Refused, "give no cycles per run"):
            hostclock.counted_per_run(1000, 10, 2000)
        runs = [{"runs_per_second": 64e6, "cycles_per_run": 50.0},
                {"runs_per_second": 60e6, "cycles_per_run": 52.0},
                {"runs_per_second": 66e6, "cycles_per_run": 49.0}]
        self.assertEqual(hostclock.counted_figures(runs),
                         {"source": "counted", "clock_mhz": 3200.0, "cycles_per_run": 50.0,
                          "runs_per_second_per_mhz": 20000.0})
        # A run whose cycles were not counted gives the configuration no counted figure.
        self.assertIsNone(hostclock.counted_figures(runs + [{"runs_per_second": 64e6}]))


class FakeSyscall:
    def __init__(self, fd=-1, error=0):
        self.fd, self.error, self.calls = fd, error, []

    def __call__(self, number, attr, pid, cpu, group, flags):
        self.calls.append((number, attr, pid, cpu, group, flags))
        return self.fd, self.error


class MeasureLine(unittest.TestCase):
    def test_bench_measure_gives_the_clock_or_why_not(self):
        from velm.commands import bench_measure
        figures = {"runs_per_second": 64e6, "cpu": 0}

        def clock_of(*mhz):
            given = iter(mhz)
            clock = hostclock.MeasuredClock(lambda cpu: {"mhz": next(given), "spread": 0.01,
                                                         "samples": 41}, 0)
            clock.take(1, "before")
            clock.take(1, "after")
            return clock

        def line(run, clock, counter):
            """bench/measure's line of a host rated in `run`, its figures as
            the rated rounds leave them."""
            config = configurations.Configuration(name="host", target="host", runs=[run])
            measured = clock.figure() if clock else None
            config.host_clock = phases.host_clock_figures(config, counter, measured)
            return bench_measure.clock_line(config, measured, counter)
        # Its first line; a second warns where this machine's system reports another clock.
        self.assertEqual(line(figures, clock_of(3200, 3200), None).splitlines()[0],
                         "    clock 3,200 MHz (measured, probes before and after spread 0.0%), "
                         "50.0 cycles per run, 20,000 runs/s per MHz")
        self.assertRegex(line(figures, clock_of(3000, 3400), None),
                         "^    no clock figure: the clock probes' medians spread 12.5%")
        self.assertRegex(line(figures, None, None),
                         "^    no clock figure: no clock probe in host's build")
        counted = dict(figures, cycles_per_run=50.0)
        self.assertRegex(line(counted, None, object()),
                         r"^    clock 3,200 MHz \(counted\), 50.0 cycles per run")


class CycleCounter(unittest.TestCase):
    def test_no_hardware_counter_is_said_in_a_line(self):
        cases = [(errno.ENOENT, "no hardware cycle counter .ENOENT."),
                 (errno.EACCES, "not allowed .kernel.perf_event_paranoid. .EACCES."),
                 (errno.ENOSYS, "no perf_event_open in this kernel"),
                 (errno.EINVAL, "refused .EINVAL.")]
        for error, why in cases:
            with self.subTest(error=errno.errorcode[error]):
                syscall = FakeSyscall(-1, error)
                counter = hostclock.CycleCounter(syscall, machine="x86_64")
                self.assertRegex(counter.available(), "^perf_event_open: " + why)
                number, attr, pid, cpu, group, _ = syscall.calls[0]
                self.assertEqual((number, pid, cpu, group), (298, 0, -1, -1))
        self.assertRegex(hostclock.CycleCounter(FakeSyscall(), machine="riscv64").available(),
                         "no perf_event_open on")
        self.assertEqual(hostclock.CycleCounter(FakeSyscall(3, 0), machine="aarch64").number, 241)

    def test_the_counter_is_hardware_cycles_in_user_mode(self):
        attr = hostclock.attributes()
        self.assertEqual(len(attr), 64)
        kind, size, config = (int.from_bytes(attr[0:4], "little"),
                              int.from_bytes(attr[4:8], "little"),
                              int.from_bytes(attr[8:16], "little"))
        flags = int.from_bytes(attr[40:48], "little")
        self.assertEqual((kind, size, config), (0, 64, 0))   # PERF_TYPE_HARDWARE, CPU_CYCLES
        self.assertTrue(flags & (1 << 5) and flags & (1 << 6), "kernel and hypervisor excluded")
        self.assertFalse(flags & (1 << 4), "user mode counted")
        self.assertFalse(flags & 1, "counting from the start")

    def test_a_run_is_counted_from_before_its_input(self):
        """processes.run opens the counter on the child before it writes the
        count, and reads it when the child has ended."""
        events = []

        class Counter:
            def open(self, pid):
                events.append(("open", pid))
                return os.open(os.devnull, os.O_RDONLY)

            def count(self, fd):
                os.close(fd)
                events.append(("count",))
                return 123456
        script = "import sys; print(sys.stdin.readline().strip())"
        result = processes.run([sys.executable, "-c", script], "42\n", counter=Counter())
        self.assertEqual(result.stdout.strip(), "42")
        self.assertEqual(result.cycles, 123456)
        self.assertEqual([event[0] for event in events], ["open", "count"])
        self.assertIsNone(processes.run([sys.executable, "-c", "pass"]).cycles)

        class Refusing:
            def open(self, pid):
                raise hostclock.Refused("perf_event_open: not allowed")
        with self.assertRaisesRegex(program.Invalid, "^cannot count the cycles of .*: "
                                                     "perf_event_open: not allowed$"):
            program.run([sys.executable, "-c", "pass"], 1, counter=Refusing())
        self.assertEqual(processes.descendants(), [])

    def test_a_rated_run_with_counted_cycles_gives_its_cycles_per_run(self):
        with open(os.path.join(REPORTS, "correct.txt"), encoding="latin-1") as file:
            text = file.read()
        interval = 100000000 / 27723870.0
        finished = processes.Finished(0, text, "", interval + 0.002, interval, 5_000_000_000)
        figures = program.rated_figures(finished, 100000000, 0.002, 3,
                                        startup_cycles=2_000_000)
        self.assertEqual((figures["cycles"], figures["cycles_per_run"]), (5_000_000_000, 49.98))
        uncounted = program.rated_figures(processes.Finished(0, text, "", interval + 0.002,
                                                             interval), 100000000, 0.002, 3)
        self.assertNotIn("cycles", uncounted)


def fixture_root(name):
    return os.path.join(TOPOLOGY, name)


class SystemClock(unittest.TestCase):
    def test_what_the_system_reports_and_the_turbo_range(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "proc"))
            with open(os.path.join(root, "proc", "cpuinfo"), "w", encoding="utf-8") as file:
                file.write("processor\t: 0\ncpu MHz\t\t: 2596.096\n\n"
                           "processor\t: 1\ncpu MHz\t\t: 1800.000\n\n")
            cpufreq = os.path.join(root, "sys/devices/system/cpu/cpu1/cpufreq")
            os.makedirs(cpufreq)
            for name, khz in (("scaling_cur_freq", 1800000), ("cpuinfo_min_freq", 800000),
                              ("cpuinfo_max_freq", 4700000)):
                with open(os.path.join(cpufreq, name), "w", encoding="utf-8") as file:
                    file.write(f"{khz}\n")
            vm, laptop = hostclock.system_clock(0, root), hostclock.system_clock(1, root)
            self.assertEqual(vm, {"cpuinfo_mhz": 2596.1, "scaling_cur_mhz": None,
                                  "min_mhz": None, "max_mhz": None})
            self.assertEqual(laptop, {"cpuinfo_mhz": 1800.0, "scaling_cur_mhz": 1800.0,
                                      "min_mhz": 800.0, "max_mhz": 4700.0})
            self.assertEqual(hostclock.system_clock(9, root)["cpuinfo_mhz"], None)
        cases = [
            # (measured MHz, reported, disagrees)
            (3230, vm, False),          # a boost of 1.24 over the reported clock
            (2500, vm, False),          # within 5% below it
            (2400, vm, True),
            (5190, vm, False),
            (5200, vm, True),           # past twice it
            (4600, laptop, False),      # cpufreq's range, far above the current clock
            (5000, laptop, True),
            (700, laptop, True),
            (3000, {"cpuinfo_mhz": None, "scaling_cur_mhz": None, "min_mhz": None,
                    "max_mhz": None}, False),   # nothing to compare
        ]
        for mhz, reported, disagrees in cases:
            with self.subTest(mhz=mhz, reported=reported):
                said = hostclock.disagreement(mhz, reported)
                self.assertEqual(said is not None, disagrees, said)
                if said:
                    self.assertIn(f"{mhz} MHz, is outside", said)


class Plan(unittest.TestCase):
    def test_cpu_lists(self):
        self.assertEqual(topology.parse_list("0-3,8,10-11\n"), [0, 1, 2, 3, 8, 10, 11])
        self.assertEqual(topology.parse_list("5"), [5])
        with self.assertRaises(ValueError):
            topology.parse_list("0-x")

    def test_physical_cores_first_then_their_siblings(self):
        cases = [
            # (fixture, allowed processors, K, the plan: (cpu, sibling of))
            ("one-package-smt", range(8), 4, [(0, None), (1, None), (2, None), (3, None)]),
            ("one-package-smt", range(8), 6, [(0, None), (1, None), (2, None), (3, None),
                                              (4, 0), (5, 1)]),
            ("one-package-smt", [4, 5, 6, 7], 4, [(4, None), (5, None), (6, None), (7, None)]),
            ("two-packages-smt", range(8), 5, [(0, None), (2, None), (4, None), (6, None),
                                               (1, 0)]),
            ("two-packages-smt", [1, 2, 3, 6], 4, [(1, None), (2, None), (6, None), (3, 2)]),
            # No topology in the system: each processor a core of its own.
            ("none", [3, 1, 2], 3, [(1, None), (2, None), (3, None)]),
        ]
        for name, cpus, k, expected in cases:
            with self.subTest(name=name, cpus=list(cpus), k=k):
                cpus = list(cpus)
                found = topology.read_topology(cpus, fixture_root(name))
                plan = topology.copies_plan(cpus, found, k)
                self.assertEqual([(p["cpu"], p["smt_sibling_of"]) for p in plan], expected)
        two = topology.read_topology(range(8), fixture_root("two-packages-smt"))
        self.assertEqual(two[5], {"package": 1, "core": 0, "siblings": [4, 5]})

    def test_the_plan_says_which_copies_share_a_core(self):
        found = topology.read_topology(range(8), fixture_root("one-package-smt"))
        self.assertEqual(topology.plan_text(topology.copies_plan(list(range(8)), found, 6)),
                         "6 copies on processors 0, 1, 2, 3 (a physical core each) and "
                         "4 (SMT sibling of 0), 5 (SMT sibling of 1)")
        for k in (0, 9):
            with self.subTest(k=k), self.assertRaisesRegex(Usage, "may use 8 processors"):
                topology.copies_plan(list(range(8)), found, k)

    def test_emulated_configurations_refuse_copies(self):
        native = configurations.Configuration(name="n", target="host")
        emulated = configurations.Configuration(name="e", target="arm926", kind="emulated")
        from velm.commands import velm_matrix
        said = []
        saved = velm_matrix.say
        velm_matrix.say = said.append
        try:
            plan = velm_matrix.copies_plan("all", [native, emulated], [0, 1])
            self.assertEqual([p["cpu"] for p in plan], [0, 1])
            self.assertIn("e: --copies refused: emulated, its runs time the emulator on this "
                          "host, not the core", said)
            with self.assertRaisesRegex(Usage, "no native configuration to copy"):
                velm_matrix.copies_plan("all", [emulated], [0, 1])
            self.assertEqual(velm_matrix.copies_plan(None, [native, emulated], [0, 1]), [])
        finally:
            velm_matrix.say = saved


# A copy as the barrier sees it: it marks that it has started up, prints the
# prompt, and once it has its count says which copies had not yet started.
COPY = """
import os, sys, time
index, folder, copies = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
time.sleep(0.4 if index == 0 else 0)
open(os.path.join(folder, str(index)), "w").close()
print("Please give the number of runs through the benchmark: ", end="", flush=True)
count = sys.stdin.readline().strip()
missing = [n for n in range(copies) if not os.path.exists(os.path.join(folder, str(n)))]
print(f"count {count} missing {missing} on {sorted(os.sched_getaffinity(0))}")
"""


class Barrier(unittest.TestCase):
    def test_no_copy_gets_its_count_before_every_copy_has_printed_its_prompt(self):
        allowed = sorted(os.sched_getaffinity(0))
        cpus = (allowed * 3)[:3]
        with tempfile.TemporaryDirectory() as folder:
            commands = [[sys.executable, "-c", COPY, str(n), folder, "3"] for n in range(3)]
            finished = processes.run_together(commands, cpus, "7\n", program.PROMPT, timeout=60)
        self.assertEqual(len(finished), 3)
        for result, cpu in zip(finished, cpus):
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.endswith(f"count 7 missing [] on [{cpu}]\n"),
                            result.stdout)
            self.assertGreater(result.cpu_seconds, 0)
        self.assertEqual(processes.descendants(), [])

    def test_a_copy_that_ends_before_its_prompt_releases_the_others(self):
        allowed = sorted(os.sched_getaffinity(0))
        commands = [[sys.executable, "-c", "import sys; sys.exit(4)"],
                    [sys.executable, "-c", "print('Please give the number of runs through the "
                                           "benchmark: ', end='', flush=True); input()"]]
        finished = processes.run_together(commands, [allowed[0]] * 2, "5\n", program.PROMPT,
                                          timeout=60)
        self.assertEqual([result.returncode for result in finished], [4, 0])

    def test_copies_that_hang_are_all_killed_at_the_timeout(self):
        allowed = sorted(os.sched_getaffinity(0))
        commands = [[sys.executable, "-c", "import time; time.sleep(60)"]] * 2
        with self.assertRaises(subprocess.TimeoutExpired):
            processes.run_together(commands, [allowed[0]] * 2, "5\n", program.PROMPT, timeout=1)
        self.assertEqual(processes.descendants(), [])


def report_of(count, rate=27723870.0, wrong=False):
    """A finished copy: the correct report of `count` runs at `rate`, or one
    with a wrong value."""
    with open(os.path.join(REPORTS, "correct.txt"), encoding="latin-1") as file:
        text = file.read().replace("100000000", str(count)).replace("100000010", str(count + 10))
    text = text.replace("27723870.0", f"{rate:.1f}")
    if wrong:
        text = text.replace("  Int_Comp:          17", "  Int_Comp:          16", 1)
    interval = count / rate
    return processes.Finished(0, text, "", interval + 0.01, interval)


def too_short(count):
    """A finished copy that the program found too short to rate."""
    finished = report_of(count)
    text = finished.stdout.split("\nMicroseconds for one run")[0]
    finished.stdout = (text + "\nMeasured time too small to obtain meaningful results\n"
                       "Please increase number of runs\n\n")
    return finished


class EveryCopy(unittest.TestCase):
    def test_every_copy_is_validated_and_one_bad_copy_fails_them_all(self):
        count = 100000000
        good = program.copies_figures([report_of(count), report_of(count, 35e6)], count, 0.01,
                                      [4, 9])
        self.assertEqual([(f["cpu"], f["runs_per_second"]) for f in good],
                         [(4, 27723870.0), (9, 35e6)])
        cases = [
            # (the copies' runs, the failure)
            ([report_of(count), report_of(count, wrong=True)],
             r"^copy 2 of 2 \(processor 9\), a run of 100000000: row 10 Int_Comp: is '16'"),
            ([report_of(count), processes.Finished(1, "", "boom\n", 0.1, 0.1)],
             r"^copy 2 of 2 \(processor 9\), a run of 100000000 exited with status 1: boom"),
            # A copy whose clock the system does not confirm.
            ([report_of(count), processes.Finished(0, report_of(count).stdout, "", 0.5, 0.5)],
             r"^copy 2 of 2 \(processor 9\), a run of 100000000: the system's clock does not"),
            ([report_of(count, wrong=True), report_of(count, wrong=True)],
             r"^copy 1 of 2 .*\(and 1 more copies failed\)$"),
        ]
        for finished, failure in cases:
            with self.subTest(failure=failure):
                with self.assertRaisesRegex(program.Invalid, failure) as raised:
                    program.copies_figures(finished, count, 0.01, [4, 9])
                # The copies that did rate keep their figures.
                kept = [f["cpu"] for f in raised.exception.figures or []]
                if failure.startswith("^copy 2"):
                    self.assertIn(4, kept)

    def test_copies_short_of_the_minimum_are_run_again_longer(self):
        count = 100000000
        cases = [
            # (each attempt's copies' rates; the counts run): 100 million runs at
            # 27.7 M/s take 3.6 s; at 60 M/s 1.67 s, too short to rate.
            ([(27723870.0, 27723870.0)], [count]),
            ([(27723870.0, 60e6), (27723870.0, 27723870.0)], [count, 179996401]),
            ([(27723870.0, None), (27723870.0, 27723870.0)], [count, 2 * count]),
            ([(27723870.0, 40e6)], [count]),           # 2.5 s: past the minimum
            ([(27723870.0, 50e6), (27723870.0, 27723870.0)], [count, 150000000]),
        ]
        saved = processes.run_together
        try:
            for attempts, counts in cases:
                with self.subTest(attempts=attempts):
                    given, made = iter(attempts), []

                    def together(commands, cpus, text, ready, timeout, given=given, made=made):
                        runs = int(text)
                        made.append(runs)
                        return [report_of(runs, rate) if rate else too_short(runs)
                                for rate in next(given)]
                    processes.run_together = together
                    done, figures = program.rated_copies(["p"], count, 2.4, 0.01, [4, 9])
                    self.assertEqual(made, counts)
                    self.assertEqual((done, len(figures)), (counts[-1], 2))
            processes.run_together = lambda commands, cpus, text, *rest: [
                report_of(int(text), 60e6), report_of(int(text), 60e6 * int(text) / count)]
            with self.assertRaisesRegex(program.Invalid, "copies still took under 2.4 s"):
                program.rated_copies(["p"], count, 2.4, 0.01, [4, 9])
        finally:
            processes.run_together = saved

    def test_a_failed_copy_fails_the_configuration_in_the_rounds(self):
        saved = (program.calibrate, program.probe, program.rated_run_at_least,
                 program.rated_copies)
        made = []

        def rated(command, count, min_seconds, startup, timeout, cpu, check_clock):
            made.append((command[0], "single", cpu))
            return count, {"runs_per_second": 50.0, "count": count, "interval_seconds": 5.0}

        def copied(command, count, min_seconds, startup, cpus, timeout):
            made.append((command[0], "copies", tuple(cpus)))
            if command[0] == "bad":
                raise program.Invalid("copy 2 of 2 (processor 5), a run of 1000: no rating",
                                      [{"runs_per_second": 49.0, "cpu": 4}])
            return count, [{"runs_per_second": rate, "cpu": cpu}
                           for rate, cpu in zip((49.0, 51.0), cpus)]
        program.probe = lambda command, timeout, cpu: None
        program.calibrate = lambda *arguments, **options: 1000
        program.rated_run_at_least, program.rated_copies = rated, copied
        try:
            configs = [configurations.Configuration(name=name, target="host", command=[name],
                                                    startup_seconds=0.0) for name in ("ok", "bad")]
            for config in configs:
                config.copies = copies.new(2)
            list(phases.rate_rounds(configs, 3, random.Random(5).shuffle,
                                    lambda config, what: None, min_seconds=2.0, repeat=3,
                                    timeout=10, copies=[4, 5]))
        finally:
            (program.calibrate, program.probe, program.rated_run_at_least,
             program.rated_copies) = saved
        ok, bad = configs
        self.assertEqual((bad.failed_phase, bad.failure),
                         ("rating", "rating: copies: copy 2 of 2 (processor 5), a run of 1000: "
                                    "no rating"))
        self.assertEqual(bad.copies["rounds"][0]["aggregate_runs_per_second"], None)
        self.assertIsNone(bad.copies["summary"])
        self.assertTrue(ok.phase_ok("rating"))
        self.assertEqual([entry["aggregate_runs_per_second"] for entry in ok.copies["rounds"]],
                         [100.0] * 3)
        self.assertEqual(ok.copies["summary"]["efficiency"], 1.0)
        # The single runs on the rated processor, the copies on theirs, interleaved.
        self.assertEqual({cpu for name, mode, cpu in made if mode == "single"}, {3})
        self.assertEqual({cpu for name, mode, cpu in made if mode == "copies"}, {(4, 5)})
        ok_modes = [mode for name, mode, _ in made if name == "ok"]
        self.assertEqual(sorted(ok_modes), ["copies"] * 3 + ["single"] * 3)

    def test_the_copies_summary(self):
        rounds = copies.new(2)
        for number, (first, second) in enumerate(((48.0, 52.0), (45.0, 50.0), (50.0, 54.0)),
                                                 start=1):
            copies.add_round(rounds, number, [{"runs_per_second": first},
                                              {"runs_per_second": second}])
        rounds["rounds"].append({"round": 4, "runs": [{"runs_per_second": 1.0}],
                                 "aggregate_runs_per_second": None})
        summary = copies.summary(rounds, {"median": 52.0})
        self.assertEqual(summary["aggregate"]["median"], 100.0)     # of 100, 95 and 104
        self.assertEqual(summary["aggregate"]["n"], 3)
        self.assertEqual(summary["copy_medians"], [48.0, 52.0])
        self.assertEqual(summary["spread"], 0.08)                  # 4 over their median, 50
        self.assertEqual(summary["efficiency"], round(100 / (2 * 52), 4))
        self.assertIsNone(copies.summary(copies.new(2), {"median": 52.0}))
        self.assertIsNone(copies.summary(rounds, None)["efficiency"])


def clocked_document():
    """A results file of this schema with the host's clock and two copies."""
    with open(os.path.join(HERE, "fixtures", "results", "host-a.json"), encoding="utf-8") as file:
        document = json.load(file)
    p = document["provenance"]
    p["host_clock"] = {"source": "measured", "cpu": 3, "mhz": 3200.0, "spread": 0.02,
                       "probes": [{"round": 1, "when": "before", "mhz": 3200.0, "spread": 0.01,
                                   "samples": 15, "refused": None},
                                  {"round": 1, "when": "after", "refused": "busy",
                                   "attempts": 2}],
                       "refused": None, "counter": "perf_event_open: no hardware cycle counter",
                       "system": {"cpuinfo_mhz": 2596.1, "scaling_cur_mhz": None,
                                  "min_mhz": None, "max_mhz": None}, "disagreement": None}
    p["copies"] = {"k": 2, "plan": [{"cpu": 0, "package": 0, "core": 0, "smt_sibling_of": None},
                                    {"cpu": 8, "package": 0, "core": 0, "smt_sibling_of": 0}],
                   "topology": {"0": {"package": 0, "core": 0, "siblings": [0, 8]}}}
    config = next(c for c in document["configurations"] if c["kind"] == "native"
                  and c["status"] == "ok")
    config["host_clock"] = hostclock.per_mhz_figures(config["rating"]["median"], 3200.0,
                                                     "measured")
    run = dict(config["runs"][0])
    rounds = copies.new(2)
    copies.add_round(rounds, 1, [dict(run, cpu=0), dict(run, cpu=8)])
    rounds["summary"] = copies.summary(rounds, config["rating"])
    config["copies"] = rounds
    return document, config["name"]


class Schema(unittest.TestCase):
    def load(self, document):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "results.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(document, file)
            return schema.load_results(path)

    def test_the_new_fields_are_read_back(self):
        document, name = clocked_document()
        loaded = self.load(document)
        config = schema.loaded_configuration(next(c for c in loaded["configurations"]
                                                   if c["name"] == name))
        self.assertEqual(config.host_clock["source"], "measured")
        self.assertEqual(config.copies["k"], 2)
        cells = table.table_cells(config, config)
        self.assertRegex(cells["per_mhz"], r"^[0-9,]+ \(at 3,200 MHz, measured\)$")
        self.assertRegex(cells["cycles"], r"^[0-9.]+ \(measured clock\)$")
        text = table.markdown([config], config, loaded["provenance"], full=False)
        self.assertIn("Host clock: measured on processor 3", text)
        self.assertIn("processors 0, 8 (SMT sibling of 0): 1 on physical cores of their own, "
                      "1 on SMT siblings of those", text)

    def test_the_chart_sets_the_host_at_its_clock_and_the_modelled_cores_each_on_an_axis(self):
        from velm.views import chart
        document, name = clocked_document()
        configs = [schema.loaded_configuration(c) for c in document["configurations"]]
        arm = next(c for c in configs if c.name == "arm926:arm-none-eabi-g++:-O2")
        arm.counts = dict(arm.counts, cycles={
            "model": "arm926", "core": "ARM926EJ-S",
            "runs_per_second_per_mhz": {"low": 1901.0, "estimate": 1902.0, "high": 1915.0}})
        svg = chart.svg_chart([("", configs, configs[0])])
        # The host's figures are several times the cores': a panel each, so
        # that the cores' bands show on an axis of their own.
        host_panel = svg[svg.index('class="panel per-mhz host-mhz"'):]
        host_panel = host_panel[:host_panel.index("</g>\n<g class=\"panel")]
        model_panel = svg[svg.index('class="panel per-mhz model-mhz"'):]
        host = configs[[c.name for c in configs].index(name)]
        self.assertIn(f"<title>{name} (baseline)</title>", host_panel)
        self.assertIn(f"{host.host_clock['runs_per_second_per_mhz']:,.0f} at 3,200 MHz "
                      "(measured clock)", host_panel)
        self.assertNotIn("arm926", host_panel)
        self.assertIn("<title>arm926:arm-none-eabi-g++:-O2</title>", model_panel)
        self.assertNotIn(f"<title>{name}", model_panel)
        self.assertIn("per MHz at the host&#x27;s clock", svg.replace("'", "&#x27;"))

    def test_malformed_new_fields_are_refused_in_a_line(self):
        def native(document):
            return next(c for c in document["configurations"] if c.get("copies"))

        def emulated(document):
            return next(c for c in document["configurations"] if c["kind"] == "emulated")

        def counted(document, mhz):
            # Runs counted at 3200 MHz; the clock figures at `mhz`, which follow
            # from the rating but not from the runs' cycles.
            config = native(document)
            for run in config["runs"]:
                run["cycles_per_run"] = round(3200e6 / run["runs_per_second"], 2)
                run["cycles"] = int(run["cycles_per_run"] * run["count"]) + 10**6
            assert schema.HostClock.check(hostclock.counted_figures(config["runs"]), config,
                                          "c") is None
            config["host_clock"] = hostclock.per_mhz_figures(config["rating"]["median"], mhz,
                                                             "counted")
        cases = [
            (lambda d: d["provenance"]["host_clock"].update(source="guessed"),
             "provenance.host_clock.source is \"guessed\""),
            (lambda d: d["provenance"]["host_clock"].update(mhz=-5), "host_clock.mhz is -5"),
            (lambda d: d["provenance"]["host_clock"].update(mhz=None),
             "has no mhz and says not why"),
            (lambda d: d["provenance"]["host_clock"].update(refused="busy"),
             "has an mhz, but says it was refused"),
            (lambda d: d["provenance"]["host_clock"]["probes"][0].update(when="during"),
             "probes\\[0\\].when is \"during\""),
            (lambda d: d["provenance"]["host_clock"]["probes"][0].pop("mhz"),
             "probes\\[0\\] has no 'mhz'"),
            (lambda d: d["provenance"]["host_clock"]["system"].update(max_mhz="fast"),
             "system.max_mhz is \"fast\""),
            (lambda d: d["provenance"]["copies"].update(k=0), "provenance.copies.k is 0"),
            (lambda d: d["provenance"]["copies"]["plan"][1].update(cpu=0), "pinned twice"),
            (lambda d: d["provenance"]["copies"]["plan"][1].update(cpu=99),
             "not among provenance.cpus"),
            (lambda d: d["provenance"]["copies"]["plan"].pop(), "plan has 1 processors for k 2"),
            (lambda d: d["provenance"]["copies"]["topology"]["0"].update(siblings="0,8"),
             "topology.0.siblings is \"0,8\""),
            (lambda d: native(d)["host_clock"].update(runs_per_second_per_mhz=1.0),
             "is not 10\\^6 over cycles_per_run"),
            (lambda d: native(d)["host_clock"].update(source="estimated"),
             "host_clock.source is \"estimated\""),
            (lambda d: emulated(d).update(host_clock=native(d)["host_clock"]),
             "host_clock is given for an emulated configuration"),
            (lambda d: emulated(d).update(copies=native(d)["copies"]),
             "copies are given for an emulated configuration"),
            (lambda d: native(d).update(copies=copies.new(3)),
             "copies.k is 3, but provenance.copies is 2"),
            (lambda d: native(d)["copies"]["rounds"][0]["runs"].pop(),
             "rounds\\[0\\] has 1 runs for k 2"),
            (lambda d: native(d)["copies"]["rounds"][0]["runs"][0].update(runs_per_second=0),
             "runs\\[0\\].runs_per_second is 0"),
            (lambda d: native(d)["copies"]["summary"]["copy_medians"].pop(),
             "copy_medians has 1 figures for k 2"),
            (lambda d: native(d)["copies"]["summary"].update(efficiency=9.0),
             "summary.efficiency is 9.0, but its rounds give"),
            (lambda d: native(d)["copies"]["summary"]["aggregate"].update(median=1.0),
             "summary.aggregate.median is 1.0, but its rounds give"),
            (lambda d: native(d)["copies"]["rounds"][0].update(aggregate_runs_per_second=1.0),
             "aggregate_runs_per_second is not the sum of its copies'"),
            (lambda d: native(d)["runs"][0].update(cycles=5000),
             "runs\\[0\\] has no 'cycles_per_run'"),
            (lambda d: native(d)["runs"][0].update(cycles=-1, cycles_per_run=50.0),
             "runs\\[0\\].cycles is -1"),
            (lambda d: native(d)["copies"]["summary"].update(efficiency=float("nan")),
             "efficiency is NaN"),
            (lambda d: d["provenance"].pop("copies"),
             "copies.k is 2, but provenance.copies is null"),
            # Cycles per run are the clock over the runs per second, at a clock a core runs at.
            (lambda d: native(d)["host_clock"].update(
                cycles_per_run=native(d)["host_clock"]["cycles_per_run"] / 10,
                runs_per_second_per_mhz=native(d)["host_clock"]["runs_per_second_per_mhz"] * 10),
             "host_clock.cycles_per_run is 8.864, but its clock_mhz 3200 over the rating's "
             "3.61e\+07 runs per second gives 88.6"),
            (lambda d: native(d).update(host_clock=hostclock.per_mhz_figures(
                native(d)["rating"]["median"], 1600.0, "measured")),
             "host_clock.clock_mhz is 1600.0, but provenance.host_clock.mhz gives 3200"),
            (lambda d: native(d)["host_clock"].update(source="counted"),
             "its source is counted, but not every run's cycles were counted"),
            (lambda d: counted(d, 3520.0),
             "host_clock.clock_mhz is 3520.0, but its runs' counted cycles gives 3199.9"),
            (lambda d: d["provenance"]["host_clock"].update(mhz=1e308),
             "provenance.host_clock.mhz is 1e\+308, not a clock that a processor runs at "
             "\(0.001 to 20000 MHz\)"),
            (lambda d: d["provenance"]["host_clock"]["probes"][0].update(mhz=25000.0),
             "probes\[0\].mhz is 25000.0, not a clock"),
            (lambda d: native(d).update(host_clock={
                "source": "measured", "clock_mhz": 1e308, "cycles_per_run": 1e300,
                "runs_per_second_per_mhz": 1e-294}),
             "host_clock.clock_mhz is 1e\+308, not a clock"),
            (lambda d: native(d).update(host_clock=hostclock.per_mhz_figures(
                native(d)["rating"]["median"], 0.0001, "measured")),
             "host_clock.clock_mhz is 0.0, not a finite number above 0"),
            (lambda d: native(d)["runs"][0].update(cycles=5000, cycles_per_run=50.0),
             "runs\[0\].cycles_per_run is 50.0, more than its 5000 cycles for 200000000 runs "
             "give"),
            (lambda d: native(d)["runs"][0].update(cycles=10**20, cycles_per_run=1e9),
             "runs\[0\]: the clock of its cycles per run and runs per second is 3.6e\+16, not "
             "a clock"),
            # The copies' summary, every figure of it, is what their rounds give.
            (lambda d: native(d).update(status="FAILED", reason="rating: refused",
                                        failed_phase="rating", phases=dict(
                                            native(d)["phases"], rating={"status": "FAILED",
                                                                         "detail": "refused"})),
             "copies.summary is given for a configuration that FAILED"),
            (lambda d: native(d)["copies"]["rounds"][0].update(aggregate_runs_per_second=None),
             "copies.summary is given without a whole round"),
            (lambda d: native(d)["copies"]["summary"]["copy_medians"].__setitem__(0, 1.0),
             "summary.copy_medians\[0\] is 1.0, but its rounds give 36000000.0"),
            (lambda d: native(d)["copies"]["summary"]["aggregate"].update(n=7),
             "summary.aggregate.n is 7, but its rounds give 1"),
            (lambda d: native(d)["copies"]["summary"].update(spread=0.5),
             "summary.spread is 0.5, but its rounds give 0.0"),
            (lambda d: native(d)["copies"]["rounds"][0]["runs"][1].update(cpu_seconds=1.0),
             "rounds\[0\].runs\[1\]: the system's clock does not confirm the rating"),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                document, _ = clocked_document()
                change(document)
                with self.assertRaisesRegex(Usage, "is not a velm-matrix results file: .*"
                                            + message):
                    self.load(document)

    def test_compare_sets_k_copies_only_against_k_copies(self):
        document, name = clocked_document()
        same = compare.compare_configurations(document, copy.deepcopy(document))
        row = next(r for r in same if r["name"] == f"{name}, 2 copies at once (aggregate)")
        self.assertEqual(row["ratio"][0], 1.0)
        single = copy.deepcopy(document)
        single["provenance"]["copies"] = None
        for config in single["configurations"]:
            config["copies"] = None
        for old, new in ((document, single), (single, document)):
            rows = compare.compare_configurations(old, new)
            row = next(r for r in rows if r["name"] == f"{name}, copies at once (aggregate)")
            self.assertIsNone(row["ratio"])
            self.assertRegex(row["note"], r"^not compared: (2 copies|1 copy) at once in the old "
                                          r"results, (1|2) in the new$")
            self.assertTrue(any("at once" in w
                                for w in compare.provenance_warnings(old, new)))
            # The single copy's figures still compare.
            self.assertIsNotNone(next(r for r in rows if r["name"] == name)["ratio"])


@unittest.skipUnless(os.environ.get("VELM_TEST_PROBE"), "needs the clock probe (CTest sets it)")
class ProbeProgram(unittest.TestCase):
    def test_the_chain_stands_in_the_machine_code(self):
        """A run of 1000 dependent register additions into one register,
        inside the probe's chain: nothing folded, vectorised or unrolled away."""
        dump = subprocess.run([os.environ["VELM_TEST_OBJDUMP"], "-d", "--no-show-raw-insn",
                               os.environ["VELM_TEST_PROBE"]], capture_output=True, text=True,
                              check=True).stdout
        add = re.compile(r"^\s*[0-9a-f]+:\s+addq?\s+(%\w+),\s*(%\w+)$|"
                         r"^\s*[0-9a-f]+:\s+add\s+(x\d+), (x\d+), (x\d+)$")
        longest, run, last = 0, 0, None
        for line in dump.splitlines():
            match = add.match(line)
            if match:
                x86 = match.group(1) is not None
                target = match.group(2) if x86 else match.group(3)
                dependent = x86 or match.group(4) == target
                run = run + 1 if dependent and target == last else (1 if dependent else 0)
                last = target
                longest = max(longest, run)
            else:
                run, last = 0, None
        self.assertGreaterEqual(longest, 1000, "no chain of 1000 dependent additions")

    def test_its_output_and_usage(self):
        probe = os.environ["VELM_TEST_PROBE"]
        result = subprocess.run([probe, "3", "1000"], capture_output=True, text=True,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(hostclock.parse_samples(result.stdout)), 3)
        self.assertTrue(all(line.startswith("1000 ") for line in result.stdout.splitlines()))
        for arguments in (["0"], ["x"], ["3", "999"], ["1", "2", "3"]):
            with self.subTest(arguments=arguments):
                refused = subprocess.run([probe, *arguments], capture_output=True, text=True,
                                         check=False)
                self.assertEqual((refused.returncode, refused.stdout), (2, ""))
                self.assertTrue(refused.stderr.startswith("usage: velm_clock_probe"))


if __name__ == "__main__":
    unittest.main()
