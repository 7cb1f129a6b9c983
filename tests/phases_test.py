"""The phases of a configuration (velm.phases): the calls per run checked
against the workload's whatever the report says, the call structure's faults
or why the code was not read.

Usage: phases_test.py [unittest options]
"""

import os
import tempfile
import unittest

from velm_package import write_executable
from velm import configurations, counts, phases, program, running


class CallsPerRun(unittest.TestCase):
    def test_a_run_that_does_less_work_fails_whatever_its_report_and_keeps_its_counts(self):
        config = configurations.Configuration(name="short", target="host", program="/bin/true",
                                              command=["/bin/true"])
        calls = dict(counts.CALLS_PER_RUN, Func_1=2)
        counted = counts.Counts(220.0, dict.fromkeys(counts.COUNTED, 1.0), calls)
        original = running.counts_per_run
        running.counts_per_run = lambda command, program, nm, emulated, **options: counted
        try:
            phases.count(config, timeout=10)
        finally:
            running.counts_per_run = original
        self.assertEqual(config.phases["calls"],
                         {"status": "FAILED", "detail": "Func_1 is called 2 times a run, not 3"})
        self.assertEqual(config.phases["instructions"]["status"], "ok")
        self.assertEqual(config.failure, "calls: Func_1 is called 2 times a run, not 3")
        self.assertEqual(config.counts["instructions_per_run"], 220.0)


class CallStructure(unittest.TestCase):
    def test_the_phase_says_each_fault_or_why_the_code_was_not_read(self):
        with tempfile.TemporaryDirectory() as folder:
            # An objdump that gives the program's file as its disassembly, or fails.
            objdump = os.path.join(folder, "objdump")
            write_executable(
                objdump,
                '#!/bin/sh\nfor last; do :; done\n'
                'case "$last" in *unreadable) echo "objdump: bad format" >&2; '
                'exit 1;; esac\ncat "$last"\n')
            empty, unreadable = (os.path.join(folder, name) for name in ("empty", "unreadable"))
            for path in (empty, unreadable):
                open(path, "w", encoding="utf-8").close()
            cases = [(objdump, empty, "main is missing from the program; Proc_1 is missing from "
                                      "the program; Proc_2 is missing from the program (+9 more)"),
                     (objdump, unreadable,
                      f"{objdump} failed on {unreadable}: objdump: bad format"),
                     (os.path.join(folder, "none"), empty,
                      f"cannot run {folder}/none: No such file or directory")]
            for tool, program, detail in cases:
                with self.subTest(detail):
                    config = configurations.Configuration(name="c", target="host",
                                                          program=program,
                                                          tools={"objdump": tool})
                    self.assertFalse(phases.phase(config, "call_structure", phases.check_calls,
                                                  config))
                    self.assertEqual(config.phases["call_structure"]["detail"], detail)


if __name__ == "__main__":
    unittest.main()
