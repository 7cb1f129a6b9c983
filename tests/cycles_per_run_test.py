"""velm's estimated cycles per run on a core with a cycle model, and the
calls of every routine per run (calls_per_run_test's cases, on the same
counts): counted in
the same pass over the execution log as its instructions, every figure
inside its band, the band no wider than the README states, every executed
instruction of a run timed by a row of the model, and the routines' figures
adding up to the total as the command's table prints them.

Usage: cycles_per_run_test.py [unittest options] --model MODEL --nm NM
         -- RUN_SCRIPT [OPTIONS] PROGRAM
       (or -- PROGRAM alone for a board's image, run on QEMU's model of the board)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import calls_per_run_test
import docs_figures
import velm_program
from calls_per_run_test import Counting  # noqa: F401 (its cases run here too)

from velm_package import TOOLS
from velm import counts, cycles, image, running, targets
from velm.commands import velm_count
from velm.workload import COUNTED

OPTIONS = {}
# The widest band of a run's cycles, in percent of the estimate, on each
# core at -O2 (docs/cycle-models.md's figures, with a margin): on the
# Cortex-M3 and M4 mostly the refill of 1 to 3 cycles after each taken
# branch, then the memory blocks of pipelined loads (L2); on the Cortex-M0
# and M0+ the multiplier (1 or 32 cycles for MULS); on the ARM926EJ-S the
# PC-writing instructions' 3..4 and conditional loads; on the Cortex-M7 its
# branch predictor and the loads' banks, which are not known; on the E31
# the division's 1 to 32 cycles' wait and the returns that the FE310's
# return-address stack loses.
# Clang's code has bands of its own (Clang 19 at -O2: 0.5% on the ARM926EJ-S,
# 9.1 and 9.9% on the Cortex-M0 and M0+, 23.6, 21.1 and 33.6% on the M3, M4
# and M7, 11.0% on the E31, with margins): on the Cortex-M0 and M0+ its main
# has one MULS more, 1 or 32 cycles; on the E31 its calls of memcpy add
# loads and returns.
WIDEST_PERCENT = {
    "GNU": {"arm926": 2, "cortex-m0": 6, "cortex-m0plus": 6, "cortex-m3": 30, "cortex-m4": 28,
            "cortex-m7": 42, "e31": 10},
    "Clang": {"arm926": 2, "cortex-m0": 11, "cortex-m0plus": 11, "cortex-m3": 27,
              "cortex-m4": 24, "cortex-m7": 37, "e31": 12},
}
# The transitions (an instruction, its successor and its context) that a
# count works out, against the instructions of the log: the rest are looked
# up, which keeps counting with cycles within twice the cost of counting
# the instructions alone.
WORKED_OUT_SHARE = 0.05


class CyclesPerRun(unittest.TestCase):
    command = []

    @classmethod
    def setUpClass(cls):
        cls.count_once()

    @classmethod
    def count_once(cls):
        if "counts" in CyclesPerRun.__dict__:
            return
        # As running.counts_per_run, keeping each count's timing: by the run
        # script's execution log, or for a board's image alone on the command
        # line on QEMU's model of its board.
        program, nm = cls.command[-1], OPTIONS["nm"]
        cls.board = running.build_board(program) if len(cls.command) == 1 else None
        facts = running.facts(program, nm, OPTIONS["model"], board=cls.board)
        way = running.way(cls.command, True, cls.board)
        cls.logs = []

        def measure(count):
            found = way.count(cls.command, count, facts,
                              (4 if cls.board else 1) * velm_program.TIMEOUT_SECONDS)
            cls.logs.append((found.instructions, facts.model.last.worked_out))
            return found
        cls.counts = counts.per_run(measure)
        print("\n".join(velm_count.table(cls.counts)
                        + velm_count.cycle_summary(cls.counts.instructions, cls.counts.cycles)))

    def test_every_figure_inside_its_band_and_the_band_narrow(self):
        cycles = self.counts.cycles
        self.assertEqual(cycles.model, OPTIONS["model"])
        for name, band in [("total", cycles.total)] + sorted(cycles.own.items()):
            with self.subTest(name):
                self.assertLessEqual(band.low, band.estimate)
                self.assertLessEqual(band.estimate, band.high)
        width = (cycles.total.high - cycles.total.low) / cycles.total.estimate * 100
        compiler = targets.program_description(self.command[-1]).get("compiler_id", "GNU")
        self.assertLessEqual(width, WIDEST_PERCENT[compiler][OPTIONS["model"]])
        # A run's instructions all have a row in the core's table.
        self.assertEqual(cycles.unmodelled, 0)
        # Every instruction of the single-issue cores takes a cycle at least,
        # but an IT that folds (the driver's loop holds none); the Cortex-M7
        # issues two at most.
        least = 0.5 if OPTIONS["model"] == "cortex-m7" else 0.9
        self.assertGreaterEqual(cycles.own["main"].low, self.counts.own["main"] * least)
        figures = cycles.to_dict(self.counts.instructions)
        self.assertEqual(figures["cycles"]["estimate"], cycles.total.estimate)
        self.assertEqual(set(figures["own"]), set(COUNTED))
        self.assertAlmostEqual(figures["cycles_per_instruction"]["estimate"],
                               cycles.total.estimate / self.counts.instructions)
        per_run = cycles.runs_per_second_per_mhz()
        self.assertAlmostEqual(per_run.estimate, 1e6 / cycles.total.estimate)
        self.assertLessEqual(per_run.low, per_run.estimate)
        self.assertLessEqual(per_run.estimate, per_run.high)

    def test_the_readme_states_these_cycles(self):
        figures, why_not = docs_figures.documented(self.command[-1])
        if figures is None:
            self.skipTest(why_not)
        cycles = self.counts.cycles.total.estimate
        for key, value in (("cycles", cycles), ("per_mhz", 1e6 / cycles)):
            with self.subTest(key):
                cell = figures[key]
                self.assertEqual(docs_figures.as_documented(value, cell),
                                 docs_figures.first_number(cell),
                                 "the README's table of the targets states another figure")

    def test_each_transition_is_worked_out_once(self):
        (fewer, worked_fewer), (more, worked_more) = self.logs
        # More runs take no more work: a run's transitions are all known
        # after the first.
        self.assertEqual(worked_more, worked_fewer)
        self.assertLessEqual(worked_fewer, WORKED_OUT_SHARE * fewer)

    def test_routines_add_up_to_the_total(self):
        cycles = self.counts.cycles
        for end in ("low", "estimate", "high"):
            with self.subTest(end):
                own = sum(getattr(band, end) for band in cycles.own.values())
                self.assertLessEqual(own, getattr(cycles.total, end) + 1e-6)
        # The rest, outside the counted functions, is the rest of the
        # instructions: none, none of the cycles.
        rest = self.counts.instructions - sum(self.counts.own.values())
        rest_cycles = cycles.total.estimate - sum(band.estimate for band in cycles.own.values())
        if abs(rest) < 1e-9:
            self.assertAlmostEqual(rest_cycles, 0)
        else:
            self.assertGreater(rest_cycles, 0)

    def test_command_prints_the_cycles_column(self):
        # The model, and the toolchain's nm, are the ones that the build
        # names beside the program: a program of a target's build needs
        # only its path.
        result = subprocess.run([sys.executable, f"{TOOLS}/velm-count", self.command[-1]],
                                capture_output=True, text=True, timeout=4 * velm_program.TIMEOUT_SECONDS,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = set(COUNTED) | {"other", "total"}
        rows = {}
        for line in result.stdout.splitlines():
            fields = line.split()
            # ... cycles, then the band's ends: "504.5 445 to 573".
            if fields and fields[0] in names and fields[-2:-1] == ["to"]:
                rows[fields[0]] = float(fields[-4])
        self.assertEqual(set(rows), names)
        self.assertAlmostEqual(sum(value for name, value in rows.items() if name != "total"),
                               rows["total"], places=1)
        self.assertAlmostEqual(rows["total"], self.counts.cycles.total.estimate, places=2)
        self.assertIn("runs per second per MHz:", result.stdout)
        self.assertIn(f"by the {OPTIONS['model']} model", result.stdout)


    def test_a_board_s_emulator_that_fails_is_one_line(self):
        if self.board is None:
            self.skipTest("not a board's image")
        cases = {"no such emulator": ({"qemu": "/nonexistent/qemu"},
                                      "cannot run /nonexistent/qemu"),
                 "no such machine": ({"qemu_machine": "nonesuch"}, "did not ask again")}
        with open(os.path.join(os.path.dirname(self.command[-1]), "velm-target.json")) as file:
            description = json.load(file)
        for name, (change, message) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                image = os.path.join(folder, "velm.elf")
                shutil.copy(self.command[-1], image)
                with open(os.path.join(folder, "velm-target.json"), "w") as file:
                    json.dump(dict(description, board=dict(description["board"], **change)), file)
                result = subprocess.run([sys.executable, f"{TOOLS}/velm-count", "--nm",
                                         OPTIONS["nm"], image], capture_output=True, text=True,
                                        timeout=velm_program.TIMEOUT_SECONDS, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_a_model_of_another_core_is_refused_and_none_is_said(self):
        # Every other core's model, on this image: refused in one line
        # (the ARM926EJ-S's on a Cortex-M image, a Cortex-M's on an ARM one,
        # a Cortex-M3's on a Cortex-M4 image built with its DSP and FPU).
        cases = [model for model in cycles.MODELS if model != OPTIONS["model"]
                 and image.model_fault(cycles.model(model), self.command[-1])]
        self.assertTrue(cases)
        for model in cases + ["none"]:
            with self.subTest(model):
                result = subprocess.run([sys.executable, f"{TOOLS}/velm-count", "--nm",
                                         OPTIONS["nm"], "--cycle-model", model] + self.command,
                                        capture_output=True, text=True,
                                        timeout=4 * velm_program.TIMEOUT_SECONDS, check=False)
                if model == "none":
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("No cycle model asked for (--cycle-model none): instructions "
                                  "only.", result.stdout)
                    continue
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"the {model} cycle model times", result.stderr)
        self.assertIn("arm926" if OPTIONS["model"] != "arm926" else "cortex-m0", cases)

    def test_one_run_between_symbols_is_a_run_s_figure(self):
        if self.board is not None:
            self.skipTest("a board's image never exits, which --between needs")
        # From the first call of Proc_1 to the second: the first run, counted
        # from one log, against the difference of 300 runs and 100. The
        # library's occasional bookkeeping may make them differ a little.
        result = subprocess.run([sys.executable, f"{TOOLS}/velm-count", "--nm",
                                 OPTIONS["nm"], "--between", "Proc_1", "Proc_1"] + self.command,
                                input="5\n", capture_output=True, text=True,
                                timeout=velm_program.TIMEOUT_SECONDS, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        figures = dict(line.strip().split(":", 1) for line in result.stdout.splitlines()
                       if line.startswith("  ") and ":" in line)
        instructions = float(figures["instructions"])
        cycles = float(figures["cycles per interval"].split()[0])
        expected = self.counts.cycles.total.estimate
        if OPTIONS["model"] == "cortex-m7":
            # The first run meets every branch for the first time, which its
            # predictor's estimate misses: the band's low end (every branch
            # predicted) is the same in every run.
            cycles = float(figures["cycles per interval"].split("(")[1].split(" to ")[0])
            expected = self.counts.cycles.total.low
        self.assertLessEqual(abs(instructions - self.counts.instructions),
                             0.01 * self.counts.instructions)
        self.assertLessEqual(abs(cycles - expected), 0.01 * expected)


class CallsPerRun(calls_per_run_test.Program):
    """The calls of every routine per run, from the same counts as the
    cycles (one count of each run count, not two)."""

    @classmethod
    def setUpClass(cls):
        CyclesPerRun.count_once()
        cls.counts = CyclesPerRun.counts


def parse_options():
    for name in ("--model", "--nm"):
        if name in sys.argv:
            at = sys.argv.index(name)
            OPTIONS[name[2:]] = sys.argv[at + 1]
            del sys.argv[at:at + 2]
    missing = [name for name in ("model", "nm") if name not in OPTIONS]
    if missing:
        sys.exit(f"usage: {sys.argv[0]}: give --{' --'.join(missing)}")


if __name__ == "__main__":
    parse_options()
    CyclesPerRun.command = velm_program.program_command()
    calls_per_run_test.NM = OPTIONS["nm"]
    CallsPerRun.command = CyclesPerRun.command
    unittest.main()
