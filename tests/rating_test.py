"""The timing and rating, with a clock the test controls.

The program under test is velm linked with the scripted clock: after the run
count, standard input carries the two clock readings, each as 'C T' for C
centiseconds plus T ticks, so the cases hold on any tick rate.

Usage: rating_test.py [unittest options] -- PROGRAM [ARGS...]
"""

import re
import struct
import unittest

import velm_program

INT_MAX = 2**31 - 1


def rating(microseconds, per_second):
    return ("Microseconds for one run through Velmorain: " + microseconds + " \n"
            + "Velmorains per Second:                      " + per_second + " \n\n")


# (name, runs, first reading, second reading, what follows the report)
CASES = [
    ("one tick below two seconds", 1, "0 0", "200 -1", velm_program.TOO_SMALL),
    ("exactly two seconds", 1, "0 0", "200 0", rating("2000000.0", "   0.5")),
    ("a million runs in five seconds", 1000000, "0 0", "500 0", rating("   5.0", "200000.0")),
    ("fifty thousand runs in 2.5 seconds", 50000, "1000 7", "1250 7", rating("  50.0", "20000.0")),
    ("across the wrap of the tick count", 50000,
     f"-100 {INT_MAX}", f"150 {INT_MAX}", rating("  50.0", "20000.0")),
    ("a clock that went back", 100, "500 0", "499 0", velm_program.TOO_SMALL),
    ("a clock that went back across the wrap", 100, f"100 {INT_MAX}", f"-100 {INT_MAX}", velm_program.TOO_SMALL),
    ("no runs, too short", 0, "0 0", "100 0", velm_program.TOO_SMALL),
    ("no runs in two seconds", 0, "0 0", "200 0", rating("   inf", "   0.0")),
    ("a negative count in two seconds", -3, "0 0", "200 0", rating("-666666.7", "  -1.5")),
]


def single(value):
    """Rounded to single precision, as a float variable holds it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def rating_in_single_steps(runs, ticks, hz):
    """The rating as the program must compute it: the run count and the
    ticks in single precision, the microseconds divided in double."""
    per_second_ticks = single(single(runs) * single(hz))
    microseconds = single(single(ticks) * 1000000.0 / per_second_ticks)
    per_second = single(per_second_ticks / single(ticks))
    return rating(f"{microseconds:6.1f}", f"{per_second:6.1f}")


class Rating(velm_program.ProgramTestCase):
    def test_rating_cases(self):
        for name, runs, first, second, tail in CASES:
            with self.subTest(name):
                status, out, err = self.run_program(f"{runs}\n{first}\n{second}\n")
                self.assertEqual(err, "")
                self.assertEqual(status, 0)
                self.assert_report_text(out, velm_program.dialogue(runs) + velm_program.report(runs) + tail)

    def tick_rate(self):
        """The clock's ticks per second: one run in two million ticks takes
        2e12 / HZ microseconds, exactly for any rate up to a million."""
        _, out, _ = self.run_program("1\n0 0\n0 2000000\n")
        microseconds = re.search(r"^Microseconds for one run through Velmorain: +(\S+) $", out, re.M)
        return round(2e12 / float(microseconds.group(1)))

    def test_rating_is_computed_in_single_precision(self):
        # 16777217 ticks is the first count that single precision rounds.
        runs, ticks = 1, 2**24 + 1
        hz = self.tick_rate()
        expected = rating_in_single_steps(runs, ticks, hz)
        in_double = rating(f"{single(ticks * 1000000.0 / (runs * hz)):6.1f}",
                           f"{single(runs * hz / ticks):6.1f}")
        self.assertNotEqual(expected, in_double, "the case no longer tells the two apart")
        status, out, err = self.run_program(f"{runs}\n0 0\n0 {ticks}\n")
        self.assertEqual((status, err), (0, ""))
        self.assert_report_text(out, velm_program.dialogue(runs) + velm_program.report(runs) + expected)


if __name__ == "__main__":
    velm_program.ProgramTestCase.command = velm_program.program_command()
    unittest.main()
