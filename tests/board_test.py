"""A board's image on QEMU's model of the board, through its serial port as
a terminal user drives it: the dialogue (Enter as CR, LF or CR LF, the echo,
backspace, empty lines, refused answers), the exact report, the start afresh
after each report, and the cycle clock under -icount.

Usage: board_test.py [unittest options] --qemu QEMU --machine MACHINE
           --clock-hz HZ --qemu-clock-hz HZ [--wrap-image ELF]
           [--fault-image ELF --nm NM] -- IMAGE.elf
"""

import json
import math
import os
import re
import struct
import subprocess
import sys
import unittest

import board_qemu
import velm_program

import velm_package  # noqa: F401 (puts the package on the path)
from velm import targets

ERROR = ("velm: the number of runs must be a decimal integer "
         "from -2147483648 to 2147483637\n")


def crlf(text):
    """`text` as the board sends it: each line end as CR LF."""
    return text.replace("\n", "\r\n")


# The characters that a line holds before its end; one more is too long.
LINE_ROOM = 255


def caret(key):
    """Whether the board shows `key` as ^X: a control byte other than a tab."""
    return key < " " and key != "\t"


def echo(keys):
    """What the board echoes of `keys`, a line ended by Enter: printable
    keys as typed, control bytes as ^X, a bell for each key past the line's
    room (and backspace no more, once it is too long)."""
    shown, line, too_long = "", [], False
    for key in keys.rstrip("\r\n"):
        if key in "\b\x7f":
            if line and not too_long:
                shown += "\b\b  \b\b" if caret(line.pop()) else "\b \b"
        elif too_long or len(line) == LINE_ROOM:
            too_long = True
            shown += "\x07"
        else:
            line.append(key)
            shown += "^" + chr(ord(key) + 0x40) if caret(key) else key
    return shown + "\r\n"


PROMPTED = crlf(velm_program.BANNER + velm_program.PROMPT)


def answered(count):
    """What follows the echoed answer, for a count that the program takes."""
    after_prompt = velm_program.dialogue(count)[len(velm_program.BANNER + velm_program.PROMPT):]
    return crlf(after_prompt + velm_program.report(count) + velm_program.TOO_SMALL)


class BoardTestCase(velm_program.ProgramTestCase):
    qemu = machine = image = wrap_image = fault_image = nm = None
    clock_hz = qemu_clock_hz = None

    def start(self, image=None, icount=None):
        board = board_qemu.Board(self.qemu, self.machine, image or self.image, icount=icount,
                                 timeout=velm_program.TIMEOUT_SECONDS)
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
            # A control byte is kept in the line: the read stops at it, as
            # a host's program reads the same bytes.
            ("1\x002\r", 1),
            ("7\x01\x083\r", 73),  # backspace takes back a control byte's ^X
            ("\x0b\x0c6\r", 6),     # VT and FF are white space
            ("4\x1b[A\r", 4),       # an arrow key's escape sequence
            # The longest line that fits, and a line past it cut to nothing.
            (" " * (LINE_ROOM - 1) + "5\r", 5),
            ("0" * (LINE_ROOM - 1) + "8\r", 8),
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
        # A line longer than the board's buffer is refused whole, never cut
        # to the part that fits (a host's program reads it whole).
        for keys in ["0" * 300 + "5\r", " " * 300 + "5\r", " " * LINE_ROOM + "5\r",
                     "9" * LINE_ROOM + "9\b\b\r", "5" + "x" * 300 + "\r",
                     "3\x00" + "2" * 300 + "\r"]:
            with self.subTest(keys=f"{keys[:6]!r}... ({len(keys)} keys)"):
                self.assertEqual(self.answer(board, keys), echo(keys) + crlf(ERROR))
        with self.subTest("an overlong line ended by Ctrl-D, which echoes no line end"):
            keys = " " * 300 + "5"
            self.assertEqual(self.answer(board, keys + "\x04"), echo(keys)[:-2] + crlf(ERROR))

    def test_a_run_after_a_run_starts_from_the_initial_values(self):
        # With no runs the report shows the values before the runs: a start
        # over the last run's globals and heap would show that run's.
        board = self.start()
        self.assert_report_text(self.answer(board, "2\r"), echo("2\r") + answered(2))
        self.assert_report_text(self.answer(board, "0\r"), echo("0\r") + answered(0))
        self.assert_report_text(self.answer(board, "2\r"), echo("2\r") + answered(2))


# The instructions a run of the boards' images, by compiler, with margins.
INSTRUCTIONS_A_RUN = {"GNU": (250, 500), "Clang": (250, 1100)}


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
        # A clock off by a factor (its tick rate, its shift) lands outside
        # the instructions a run of the compiler's code on these cores
        # (GCC's 327 to 376 a run; Clang's 318 to 829, its memcpy calls on
        # RV32).
        low, high = INSTRUCTIONS_A_RUN[targets.program_description(self.image).get(
            "compiler_id", "GNU")]
        self.assertGreater(instructions, low, f"{first} cycles a run")
        self.assertLess(instructions, high, f"{first} cycles a run")
        doubled, = self.cycles_per_run(shift + 1)
        self.assertAlmostEqual(doubled / first, 2, delta=4e-5)

    def test_a_counter_started_below_its_limit_times_across_the_wrap(self):
        if not self.wrap_image:
            self.skipTest("needs --wrap-image")
        shift = self.shift()
        plain, = self.cycles_per_run(shift)
        wrapped, = self.cycles_per_run(shift, image=self.wrap_image)
        self.assertAlmostEqual(wrapped / plain, 1, delta=2e-5)


class Fault(BoardTestCase):
    def test_a_fault_is_one_line_and_stops_the_core(self):
        if not self.fault_image:
            self.skipTest("needs --fault-image and --nm")
        board = board_qemu.Board(self.qemu, self.machine, self.fault_image,
                                 timeout=velm_program.TIMEOUT_SECONDS)
        self.addCleanup(board.close)
        shown = board.read_until(b"\r\n")
        while b"velm: fault: " not in shown:
            shown += board.read_until(b"\r\n")
        found = re.fullmatch(rb"faulting\r\n\r\nvelm: fault: (hard fault|illegal instruction) "
                             rb"at 0x([0-9a-f]{8})\r\n", shown)
        self.assertIsNotNone(found, shown)
        symbols = subprocess.run([self.nm, "-S", self.fault_image], capture_output=True,
                                 text=True, check=True).stdout
        start, size = next((int(fields[0], 16), int(fields[1], 16))
                           for fields in (line.split() for line in symbols.splitlines())
                           if len(fields) == 4 and fields[3] == "main")
        self.assertTrue(start <= int(found.group(2), 16) < start + size,
                        f"the fault's address is not in main ({start:#x}, {size} bytes)")
        with self.assertRaises(board_qemu.BoardError, msg="the core went on after the fault"):
            board.read_until(b"\n", timeout=1)


def intel_hex(path):
    """The bytes that an Intel HEX file holds, from its lowest address: (address, bytes)."""
    memory, base = {}, 0
    with open(path, encoding="ascii") as file:
        for line in file:
            record = bytes.fromhex(line.strip()[1:])
            checksum = sum(record) & 0xff
            if checksum:
                raise ValueError(f"{path}: bad checksum in {line.strip()}")
            length, offset, kind = record[0], struct.unpack(">H", record[1:3])[0], record[3]
            data = record[4:4 + length]
            if kind == 0:
                for index, byte in enumerate(data):
                    memory[base + offset + index] = byte
            elif kind == 4:
                base = struct.unpack(">H", data)[0] << 16
            elif kind == 2:
                base = struct.unpack(">H", data)[0] << 4
    low = min(memory)
    return low, bytes(memory.get(address, 0) for address in range(low, max(memory) + 1))


def load_address(elf):
    """The lowest load address of an ELF32 image's loaded contents."""
    with open(elf, "rb") as file:
        data = file.read()
    endian = "<" if data[5] == 1 else ">"
    phoff, = struct.unpack_from(endian + "I", data, 0x1C)
    phentsize, phnum = struct.unpack_from(endian + "HH", data, 0x2A)
    loads = []
    for index in range(phnum):
        kind, _, _, paddr, filesz = struct.unpack_from(endian + "IIIII", data,
                                                       phoff + index * phentsize)
        if kind == 1 and filesz:
            loads.append(paddr)
    return min(loads)


class Image(BoardTestCase):
    def test_the_build_describes_the_board_from_its_preset(self):
        folder = os.path.dirname(os.path.abspath(self.image))
        with open(os.path.join(folder, "velm-target.json"), encoding="utf-8") as file:
            board = json.load(file)["board"]
        cache = targets.target(os.path.basename(folder)).cache
        self.assertEqual(board, {
            "name": cache["VELM_BOARD"],
            "clock_hz": int(cache["VELM_BOARD_CLOCK_HZ"]),
            "baud": int(cache.get("VELM_BOARD_BAUD")),
            "serial": cache["VELM_BOARD_SERIAL"],
            "qemu": cache["VELM_QEMU"],
            "qemu_machine": cache["VELM_QEMU_MACHINE"],
            "qemu_clock_hz": int(cache["VELM_BOARD_QEMU_CLOCK_HZ"]),
            "bin": os.path.join(folder, "velm.bin"),
            "hex": os.path.join(folder, "velm.hex"),
        })
        self.assertEqual((board["qemu_machine"], board["clock_hz"]),
                         (self.machine, self.clock_hz))

    def test_bin_and_hex_hold_the_image_at_its_boot_address(self):
        folder = os.path.dirname(os.path.abspath(self.image))
        with open(os.path.join(folder, "velm.bin"), "rb") as file:
            raw = file.read()
        address, held = intel_hex(os.path.join(folder, "velm.hex"))
        self.assertEqual(address, load_address(self.image))
        self.assertEqual(held, raw)
        self.assertGreater(len(raw), 4096)


if __name__ == "__main__":
    BoardTestCase.qemu = velm_program.take_option("--qemu")
    BoardTestCase.machine = velm_program.take_option("--machine")
    BoardTestCase.clock_hz = int(velm_program.take_option("--clock-hz"))
    BoardTestCase.qemu_clock_hz = float(velm_program.take_option("--qemu-clock-hz"))
    BoardTestCase.wrap_image = velm_program.take_option("--wrap-image")
    BoardTestCase.fault_image = velm_program.take_option("--fault-image")
    BoardTestCase.nm = velm_program.take_option("--nm")
    BoardTestCase.image, = velm_program.program_command()
    unittest.main()
