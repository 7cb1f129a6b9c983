"""The Linux port's processor clock, read through the port itself from a
process clock that the test sets: every interval up to 24 days measures
right, across the wrap of a 32-bit count of microseconds (where a 32-bit
clock_t wraps) and of the port's own millisecond count.

The program under test is velm with its port's clock and an interposed
clock_gettime that reads each reading of the process clock from standard
input, after the run count, as 'SECONDS NANOSECONDS'.

Usage: clock_test.py [unittest options] -- [RUN_SCRIPT...] PROGRAM
"""

import unittest

import rating_test
import velm_program

MICROSECOND_WRAP = 2**32 / 1e6          # seconds, 71.6 minutes
MILLISECOND_WRAP = 2**32 / 1e3          # seconds, 49.7 days
DAY = 86400

# (name, runs, first reading and second reading in seconds); the runs are
# real, the clock's readings are not. The two readings of a case differ in
# their fractions of a second, so that the nanoseconds count.
CASES = [
    ("ten and a half seconds", 1000, 1.0, 11.5),
    ("across the wrap of 32-bit microseconds", 1000, MICROSECOND_WRAP - 5.25,
     MICROSECOND_WRAP + 5.25),
    ("across the wrap of the millisecond count", 1000, MILLISECOND_WRAP - 3.25,
     MILLISECOND_WRAP + 6.5),
    ("24 days", 1000, 100.0, 100.0 + 24 * DAY),
    ("24 days across the wrap of the millisecond count", 1000, MILLISECOND_WRAP - DAY,
     MILLISECOND_WRAP + 23 * DAY),
]
HZ = 1000


def reading(seconds):
    whole = int(seconds)
    return f"{whole} {round((seconds - whole) * 1e9)}"


def milliseconds(seconds):
    whole = int(seconds)
    return whole * 1000 + round((seconds - whole) * 1e9) // 1_000_000


class ProcessClock(velm_program.ProgramTestCase):
    def test_intervals_up_to_24_days(self):
        for name, runs, first, second in CASES:
            with self.subTest(name):
                ticks = milliseconds(second) - milliseconds(first)
                status, out, err = self.run_program(
                    f"{runs}\n{reading(first)}\n{reading(second)}\n")
                self.assertEqual((status, err), (0, ""))
                self.assert_report_text(out, velm_program.dialogue(runs) + velm_program.report(runs)
                                        + rating_test.rating_in_single_steps(runs, ticks, HZ))


if __name__ == "__main__":
    velm_program.ProgramTestCase.command = velm_program.program_command()
    unittest.main()
