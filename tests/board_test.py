"""A board's image on QEMU's model of the board, through its serial port as
a terminal user drives it: the dialogue (Enter as CR, LF or CR LF, the echo,
backspace, empty lines, refused answers), the exact report, the start afresh
after each report, and the cycle clock under -icount.

Usage: board_test.py [unittest options] --qemu QEMU --machine MACHINE
           --clock-hz HZ --qemu-clock-hz HZ [--wrap-image ELF] -- IMAGE.elf
"""

import math
import re
import sys
import unittest

import board_qemu
import velm_program as vp

ERROR = ("velm: the number of runs must be a decimal integer "
         "from -2147483648 to 2147483637\n")


def crlf(text):
    """`text` as the board sends it: each line end as CR LF."""
    return text.replace("\n", "\r\n")


def echo(keys):
    """What the board echoes of `keys`, a line ended by Enter."""
    shown, line = "", 0
    for key in keys.rstrip("\r\n"):
        if key in "\b\x7f":
            if line:
                line -= 1
                shown += "\b \b"
        else:
            line += 1
            shown += key
    return shown + "\r\n"


PROMPTED = crlf(vp.BANNER + vp.PROMPT)


def answered(count):
    """What follows the echoed answer, for a count that the program takes."""
    after_prompt = vp.dialogue(count)[len(vp.BANNER + vp.PROMPT):]
    return crlf(after_prompt + vp.report(count) + vp.TOO_SMALL)


class BoardTestCase(vp.ProgramTestCase):
    qemu = machine = image = wrap_image = None
    clock_hz = qemu_clock_hz = None

    def start(self, image=None, icount=None):
        board = board_qemu.Board(self.qemu, self.machine, image or self.image, icount=icount,
                                 timeout=vp.TIMEOUT_SECONDS)
        self.addCleanup(board.close)
        self.assertEqual(board.read_until(PROMPTED.encode()).decode("latin-1"), PROMPTED)
        return board

    def answer(self, board, keys):
        """Types `keys` at the prompt; what the board shows up to its next prompt."""
        board.write(keys.encode("latin-1"))
        return board.read_until(PROMPTED.encode()).decode("latin-1")[:-len(PROMPTED)]


class Dialogue(BoardTestCase):
    def test_answers_as_a_terminal_types_them(self):
        # (keys typed, runs made), one after another on one board: each report
        # after the first shows that the program started afresh.
        cases = [
            ("1\r", 1),
            ("0\r\n", 0),          # CR LF: the LF ends no second line
            ("-3\n", -3),
            ("  42\r", 42),
            ("+7\r", 7),
            ("12abc\r", 12),       # the read stops at the first non-digit
            ("19\x7f\x087\r", 7),  # DEL and BS take back what they follow
            ("\x7f5\r", 5),        # backspace on an empty line does nothing
            ("-2147483648\r", -2147483648),
        ]
        board = self.start()
        for keys, count in cases:
            with self.subTest(keys=keys):
                self.assert_report_text(self.answer(board, keys), echo(keys) + answered(count))

    def test_empty_lines_are_skipped_as_white_space(self):
        board = self.start()
        # Three Enters (CR, CR LF, LF) and a line of blanks.
        board.write(b"\r\r\n\n \t\n")
        self.assertEqual(board.read_until(b" \t\r\n").decode(), "\r\n" * 3 + " \t\r\n")
        self.assert_report_text(self.answer(board, "3\r"), echo("3\r") + answered(3))

    def test_refused_answers_get_the_hosts_message_and_a_new_prompt(self):
        board = self.start()
        for keys in ["abc\r", "-\r", "+ 5\r", "2147483638\r", "2147483648\r",
                     "99999999999999999999\r", "-2147483649\r"]:
            with self.subTest(keys=keys):
                self.assertEqual(self.answer(board, keys), echo(keys) + crlf(ERROR))
        with self.subTest("Ctrl-D on an empty line: the end of input"):
            self.assertEqual(self.answer(board, "\x04"), crlf(ERROR))

    def test_a_run_after_a_run_starts_from_the_initial_values(self):
        # With no runs the report shows the values before the runs: a start
        # over the last run's globals and heap would show that run's.
        board = self.start()
        self.assert_report_text(self.answer(board, "2\r"), echo("2\r") + answered(2))
        self.assert_report_text(self.answer(board, "0\r"), echo("0\r") + answered(0))
        self.assert_report_text(self.answer(board, "2\r"), echo("2\r") + answered(2))


class Clock(BoardTestCase):
    """Under -icount shift=N QEMU's clocks advance 2^N ns an instruction, so
    the cycles that the board counts for a run are deterministic."""

    def shift(self):
        # The smallest shift that gives at least a cycle an instruction.
        return max(0, math.ceil(math.log2(1e9 / self.qemu_clock_hz)))

    def runs(self):
        # Enough runs for a rated interval (2 s at the board's clock) at
        # 250 instructions a run or more, whatever the core.
        cycles_per_instruction = self.qemu_clock_hz * 2 ** self.shift() / 1e9
        return math.ceil(2.4 * 2 * self.clock_hz / (250 * cycles_per_instruction))

    def rating(self, board, runs):
        shown = self.answer(board, f"{runs}\r")
        found = re.search(r"Velmorains per Second: +(\S+) \r\n", shown)
        self.assertIsNotNone(found, shown[-300:])
        return float(found.group(1))

    def cycles_per_run(self, shift, image=None, repeat=1):
        runs = self.runs()
        board = self.start(image, icount=shift)
        ratings = [self.rating(board, runs) for _ in range(repeat)]
        board.close()
        cycles = [self.clock_hz / rating for rating in ratings]
        print(f"\n{runs} runs at shift {shift}: {cycles} cycles a run", file=sys.stderr)
        return cycles

    def test_cycles_are_deterministic_and_double_with_the_shift(self):
        shift = self.shift()
        first, second = self.cycles_per_run(shift, repeat=2)
        self.assertAlmostEqual(first / second, 1, delta=2e-5)
        instructions = first / (self.qemu_clock_hz * 2 ** shift / 1e9)
        # A clock off by a factor (its tick rate, its shift) lands outside.
        self.assertGreater(instructions, 250, f"{first} cycles a run")
        self.assertLess(instructions, 500, f"{first} cycles a run")
        doubled, = self.cycles_per_run(shift + 1)
        self.assertAlmostEqual(doubled / first, 2, delta=4e-5)

    def test_a_counter_started_below_its_limit_times_across_the_wrap(self):
        if not self.wrap_image:
            self.skipTest("needs --wrap-image")
        shift = self.shift()
        plain, = self.cycles_per_run(shift)
        wrapped, = self.cycles_per_run(shift, image=self.wrap_image)
        self.assertAlmostEqual(wrapped / plain, 1, delta=2e-5)


if __name__ == "__main__":
    BoardTestCase.qemu = vp.take_option("--qemu")
    BoardTestCase.machine = vp.take_option("--machine")
    BoardTestCase.clock_hz = float(vp.take_option("--clock-hz"))
    BoardTestCase.qemu_clock_hz = float(vp.take_option("--qemu-clock-hz"))
    BoardTestCase.wrap_image = vp.take_option("--wrap-image")
    BoardTestCase.image, = vp.program_command()
    unittest.main()
