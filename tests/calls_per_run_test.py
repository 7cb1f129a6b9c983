"""The work of one run, counted as the program runs: every routine called
exactly as often as the workload calls it. The counting itself is checked on
small made-up profiles and logs.

Usage: calls_per_run_test.py [unittest options] [--nm NM] -- [RUN_SCRIPT] PROGRAM
Natively the counts come from callgrind; with --nm, from the run script's
execution log of the emulated program, or for a board's image alone from
QEMU's model of its board.
"""

import unittest

import docs_figures
import velm_program

import velm_package  # noqa: F401 (puts the package on the path)
from velm import callgrind, counts, running, symbols, trace
from velm.commands import velm_count
from velm.workload import CALLS_PER_RUN, DIVISION

NM = None

# A callgrind profile of two routines: Func_2 costs 7 of its own and calls
# Func_1 twice and the library's comparison once; the cost lines after
# 'calls=' are inclusive and belong to the callees.
CALLGRIND_PROFILE = """\
events: Ir
fn=main
0 5
cfn=Func_2(char*, char*)
calls=1 0
0 30
fn=Func_2(char*, char*)
0 7
cfn=Func_1(unsigned char, unsigned char)
calls=2 0
0 8
cfn=__strcmp_avx2
calls=1 0
0 15
fn=Func_1(unsigned char, unsigned char)
0 8
fn=__strcmp_avx2
0 15
fn=Proc_1 [clone .constprop.0]
0 3
totals: 38
"""


class Counting(unittest.TestCase):
    def test_callgrind_profile(self):
        total, own, calls = callgrind.parse_callgrind(CALLGRIND_PROFILE)
        self.assertEqual(total, 38)
        found = counts.gather(total, own, calls)
        self.assertEqual((found.own["main"], found.own["Func_2"], found.own["Func_1"],
                          found.own["strcmp"]), (5, 7, 8, 15))
        self.assertEqual((found.calls["Func_2"], found.calls["Func_1"],
                          found.calls["strcmp"]), (1, 2, 1))
        # A compiler-made copy is not the routine.
        self.assertEqual(found.own["Proc_1"], 0)

    def test_execution_log(self):
        # Loaded 0x5500000000 above its symbols' addresses. Func_1 is called
        # twice; the string comparison, known by its PLT entry only, once, and
        # its library code counts until the log comes back to main; its loop
        # goes back to its first instruction (as picolibc's does), which is
        # no second call.
        symbols = {"Func_1": (0x100, 0x10c), "main": (0x200, 0x240), "strcmp": (0x300, 0x300)}
        bias = 0x5500000000
        addresses = [0x900, 0x200, 0x204, 0x100, 0x104, 0x108, 0x208, 0x100, 0x104,
                     0x20c, 0x300, 0x7700, 0x300, 0x7704, 0x210]
        lines = [f"Trace 0: 0x7f0000 [00000400/{a + bias:016x}/00000020/ff000201] "
                 f"{'main' if 0x200 <= a < 0x240 else ''}\n".encode()
                 for a in addresses] + [b"something else\n"]
        self.assertEqual(trace.load_bias(lines, symbols), bias)
        total, own, calls, cycles = trace.count_trace(lines, symbols, bias)
        self.assertIsNone(cycles)
        self.assertEqual(total, 15)
        self.assertEqual(own, {"Func_1": 5, "main": 5, "strcmp": 4})
        self.assertEqual(calls, {"Func_1": 2, "main": 1, "strcmp": 1})
        # Main calls a library's division routine at 0x7800 once.
        lines.insert(3, f"Trace 0: 0x7f0000 [00000400/{0x7800 + bias:016x}/00000020/ff000201] "
                        "\n".encode())
        _, _, calls, _ = trace.count_trace(lines, symbols, bias, division={0x7800})
        self.assertEqual(calls["division"], 1)

    def test_a_board_s_log(self):
        # A board's program under -icount: QEMU logs a block it started and
        # did not run (an access to a device's register, the budget run out)
        # and logs it again when it runs. The runs count from the first
        # routine's start (after the dialogue) to main's start again.
        symbols = {"Func_1": (0x100, 0x10c), "main": (0x200, 0x240), "strcmp": (0x300, 0x300)}

        def line(address):
            return f"Trace 0: 0x7f0000 [00000000/{address:08x}/00101003/ff020201] \n".encode()
        lines = ([line(0x200), line(0x204), line(0x900), line(0x900),
                  b"cpu_io_recompile: rewound execution of TB to 00000900\n", line(0x900),
                  line(0x208), line(0x100), line(0x104),
                  b"Stopped execution of TB chain before 0x7f0000 [00000104] Func_1\n",
                  line(0x104), line(0x108), line(0x20c), line(0x200), line(0x204)])
        runs = trace.the_runs(trace.completed(lines), {0x100}, 0x200)
        total, own, calls, _ = trace.count_trace(runs, symbols)
        self.assertEqual((total, own["Func_1"], own["main"], calls["Func_1"]), (4, 3, 1, 1))
        # Every instruction that ran, once: the polling at 0x900 twice.
        self.assertEqual(trace.count_trace(trace.completed(lines), symbols)[0], 11)

    def test_faults_name_each_routine_called_otherwise(self):
        # The driver's letter loop ending before Ch_2_Glob: one Func_1 call fewer.
        calls = dict(CALLS_PER_RUN, Func_1=2)
        del calls["strcmp"]
        self.assertEqual(counts.call_faults(calls), ["Func_1 is called 2 times a run, not 3",
                                                 "strcmp is called 0 times a run, not 1"])
        self.assertEqual(counts.call_faults(CALLS_PER_RUN), [])
        # The library's division routine, where the program has one, once a run.
        self.assertEqual(counts.call_faults(dict(CALLS_PER_RUN, division=1)), [])
        self.assertEqual(counts.call_faults(dict(CALLS_PER_RUN, division=0)),
                         ["division is called 0 times a run, not 1"])
        # More calls than the workload makes are as wrong as fewer.
        self.assertEqual(counts.call_faults(dict(CALLS_PER_RUN, Proc_5=2, Proc_7=4)),
                         ["Proc_5 is called 2 times a run, not 1",
                          "Proc_7 is called 4 times a run, not 3"])


class Program(unittest.TestCase):
    command = []

    @classmethod
    def setUpClass(cls):
        program = cls.command[-1]
        # A board's image alone runs on QEMU's model of its board.
        board = running.build_board(program) if NM and len(cls.command) == 1 else None
        cls.counts = running.counts_per_run(cls.command, program, NM, emulated=bool(NM),
                                            timeout=(4 if board else 1) * velm_program.TIMEOUT_SECONDS,
                                            board=board)
        print("\n".join(velm_count.table(cls.counts)))

    def test_every_routine_is_called_as_the_workload_calls_it(self):
        found = self.counts
        self.assertEqual(counts.call_faults(found.calls), [])
        if NM and symbols.Symbols.read(self.command[-1], NM).division_entries():
            # A core without a divide instruction: main's division is the
            # library's routine, called once a run.
            self.assertEqual(found.calls[DIVISION], 1)

    def test_the_readme_states_these_instructions(self):
        if not NM:
            self.skipTest("natively the count depends on the string comparison that the C "
                          "library picks for the processor")
        figures, why_not = docs_figures.documented(self.command[-1])
        if figures is None:
            self.skipTest(why_not)
        cell = figures["instructions"]
        self.assertEqual(docs_figures.as_documented(self.counts.instructions, cell),
                         docs_figures.first_number(cell),
                         "the README's table of the targets states another count")


if __name__ == "__main__":
    NM = velm_program.take_option("--nm")
    Program.command = velm_program.program_command()
    unittest.main()
