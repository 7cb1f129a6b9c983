"""velm-board: its arithmetic and parsing (tables), the serial port's
settings, the board description, the results files of board measurements
(read by compare and report, malformed ones refused), the count of a board
image's iterations from an execution log, and, with --preset, the command
end to end: against a fake board on a pty pair (a right report, a wrong one,
silence, a reset command) and on QEMU's model of the board through its pty
(a labelled figure and a results file that compare accepts; a QEMU left
paused). Every refusal is one line and a non-zero status, with nothing left
running.

Usage: velm_board_test.py [unittest options] [--preset NAME]
"""

import copy
import dataclasses
import json
import math
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from velm_package import HERE, ROOT
from velm import board, counts, processes, qemuboard, targets, trace, workload
from velm.commands import velm_board
from velm.results import schema
from velm import cycles, program, serialport
from velm.cli import Usage
import velm_program
import fake_board
from fake_board import FakeBoard

PRESET = velm_program.take_option("--preset")
# The workload's calls with empty routines, built for the preset's board.
EMPTY_ROUTINES = velm_program.take_option("--empty-routines")
VELM_BOARD = os.path.join(ROOT, "tools", "velm-board")
MATRIX = os.path.join(ROOT, "tools", "velm-matrix")
FIXTURES = os.path.join(HERE, "fixtures", "results")
TIMEOUT = 120


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as file:
        return json.load(file)


def run_velm_board(*arguments):
    return subprocess.run([sys.executable, VELM_BOARD, *arguments], capture_output=True,
                          text=True, check=False, timeout=TIMEOUT)


def velm_matrix(*arguments):
    return subprocess.run([sys.executable, MATRIX, *arguments], capture_output=True, text=True,
                          check=False, timeout=TIMEOUT)


class ArithmeticTest(unittest.TestCase):
    def test_figures(self):
        # (runs per second, clock) -> cycles per run, runs per second per MHz
        for rate, clock, cycles, per_mhz in (
                (25000.0, 16e6, 640.0, 1562.5),
                (32000.0, 16e6, 500.0, 2000.0),
                (1e6, 168e6, 168.0, 1e6 / 168),
                (1.0, 1e6, 1e6, 1.0)):
            with self.subTest(rate=rate, clock=clock):
                figures = board.figures(rate, clock)
                self.assertAlmostEqual(figures["cycles_per_run"], cycles)
                self.assertAlmostEqual(figures["runs_per_second_per_mhz"], per_mhz)
                self.assertEqual(figures["runs_per_second"], rate)
        for rate, clock in ((0, 16e6), (25000.0, 0), (-1.0, 16e6)):
            with self.subTest(rate=rate, clock=clock), self.assertRaises(ValueError):
                board.figures(rate, clock)

    def test_against_the_model(self):
        band = (450.0, 500.0, 560.0)
        for measured, ratio, where in ((500.0, 1.0, "within"), (450.0, 0.9, "within"),
                                       (560.0, 1.12, "within"), (449.0, 0.898, "below"),
                                       (449.99, 0.89998, "below"), (560.01, 1.12002, "above"),
                                       (640.0, 1.28, "above")):
            with self.subTest(measured=measured):
                got_ratio, got_where = board.against_model(measured, band)
                self.assertAlmostEqual(got_ratio, ratio)
                self.assertEqual(got_where, f"{where} the model's band")

    def test_text_of_the_board(self):
        for data, text in ((b"a\r\nb\r\n", "a\nb\n"), (b"a\rb\r", "a\nb\n"), (b"a\nb", "a\nb"),
                           (b"12\r\r\n", "12\n\n"), (b"\xe9", "\xe9")):
            with self.subTest(data=data):
                self.assertEqual(board.text_of(data), text)
        prompt = board.PROMPT.encode()
        for data, ends in ((b"\r\n" + prompt, True), (prompt + b"5", False),
                           (prompt[:-1], False), (b"x" + prompt, True)):
            with self.subTest(data=data):
                self.assertEqual(board.ends_with_prompt(data), ends)

    def test_bounds_and_growth(self):
        # A report's wait: the floor until the speed is known, then 3 times
        # the expected time and the transfer's margin.
        self.assertEqual(board.run_timeout(1000, None, 300), 300)
        self.assertEqual(board.run_timeout(1000, 1000.0, 10), 3 + board.TRANSFER_SECONDS + 10)
        self.assertEqual(board.run_timeout(100_000, 1000.0, 10),
                         300 + board.TRANSFER_SECONDS + 10)
        for waited, growth in ((0, 100), (0.001, 100), (1.3, 2), (0.026, 100), (0.26, 10),
                               (100, 2)):
            with self.subTest(waited=waited):
                self.assertAlmostEqual(board.grow_by(waited), growth)

    def test_transfer_time(self):
        class Port:
            baud = 9600
        self.assertAlmostEqual(board.transfer_seconds(960, Port()), 1.0)
        self.assertEqual(board.transfer_seconds(960, object()), 0.0)

    def test_options(self):
        for text, value in (("1", 1), ("2147483637", 2147483637)):
            self.assertEqual(velm_board.run_count(text), value)
        for text in ("0", "-5", "2147483638", "1e3", "ten", ""):
            with self.subTest(text=text), self.assertRaises(Exception):
                velm_board.run_count(text)
        for text, value in (("0", 0), ("7", 7), ("10", 10)):
            self.assertEqual(velm_board.shift_value(text), value)
        for text in ("11", "-1", "2.5", "x", ""):
            with self.subTest(shift=text), self.assertRaises(Exception):
                velm_board.shift_value(text)
        self.assertEqual(velm_board.reset_words("st-flash reset"), ["st-flash", "reset"])
        self.assertEqual(velm_board.reset_words("a 'b c' \"d;e\""), ["a", "b c", "d;e"])
        for text in ("", "  ", "a 'b"):
            with self.subTest(text=text), self.assertRaises(Usage):
                velm_board.reset_words(text)

    def test_the_command_line_parses_into_a_frozen_plan(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "board.json")
            plan = velm_board.parse_arguments(["stm32f4", "--port", "/dev/ttyACM0", "--runs",
                                                "1000", "--json", out, "--reset-command",
                                                "st-flash reset"])
        self.assertEqual((plan.preset, plan.port, plan.qemu, plan.runs, plan.json,
                          plan.reset_command, plan.reset_words),
                         ("stm32f4", "/dev/ttyACM0", False, 1000, out, "st-flash reset",
                          ["st-flash", "reset"]))
        # Neither a field nor a misspelt one can be set on the way.
        for field in ("runs", "run"):
            with self.subTest(field=field), self.assertRaises(dataclasses.FrozenInstanceError):
                setattr(plan, field, 5)


class SerialPortTest(unittest.TestCase):
    def test_raw_8n1(self):
        attributes = [0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0,
                      [b"\x01"] * 32]
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = serialport.raw_attributes(
            attributes, 115200)
        for flags, name in ((iflag, "ICRNL"), (iflag, "IXON"), (iflag, "IXOFF"),
                            (iflag, "INLCR"), (iflag, "IGNCR"), (iflag, "ISTRIP"),
                            (oflag, "OPOST"), (lflag, "ECHO"), (lflag, "ICANON"),
                            (lflag, "ISIG"), (lflag, "IEXTEN"), (cflag, "PARENB"),
                            (cflag, "CSTOPB"), (cflag, "CRTSCTS")):
            with self.subTest(flag=name):
                self.assertEqual(flags & getattr(termios, name), 0)
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertTrue(cflag & termios.CLOCAL and cflag & termios.CREAD)
        self.assertEqual((ispeed, ospeed), (termios.B115200, termios.B115200))
        self.assertEqual((cc[termios.VMIN], cc[termios.VTIME]), (0, 0))

    def test_baud_rates(self):
        for baud, constant in ((9600, termios.B9600), (115200, termios.B115200),
                               (921600, termios.B921600)):
            self.assertEqual(serialport.baud_constant(baud), constant)
        for baud in (0, -9600, 12345, "9600", None):
            with self.subTest(baud=baud), self.assertRaises(serialport.SerialError):
                serialport.baud_constant(baud)

    def test_refused_devices(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "file")
            open(plain, "w").close()
            for path, message in ((os.path.join(folder, "ttyUSB9"), "no such device"),
                                  ("/dev/null", "is not a serial device"),
                                  (plain, "is not a serial device"),
                                  (folder, "cannot open it")):
                with self.subTest(path=path):
                    with self.assertRaisesRegex(serialport.SerialError, message):
                        serialport.SerialPort(path)

    @staticmethod
    def measure_on(fake, **options):
        """board.measure of a session with `fake`, which ends with it."""
        fake.start()
        try:
            with serialport.SerialPort(fake.path) as port:
                session = board.Session(port, prompt_seconds=10, run_seconds=30)
                session.wait_for_prompt()
                return board.measure(session, **options)
        finally:
            fake.close()

    def test_a_session_with_a_fake_board(self):
        fake = FakeBoard(cycles_per_run=500)
        measured = self.measure_on(fake)
        # The calibration grows the count until the board rates it, then
        # sizes the rated run from the board's own interval.
        self.assertEqual(fake.counts[0], board.START_COUNT)
        self.assertGreaterEqual(measured.interval_seconds, 2.0)
        self.assertEqual(measured.count, fake.counts[-1])
        self.assertEqual(measured.runs_per_second, 32000.0)
        self.assertTrue(all(count * 500 / 16e6 < 2 for count, interval in measured.probes
                            if interval is None))

    def test_a_clock_far_from_the_declared_one_is_refused(self):
        # Runs that the board's clock rates at 2 s, but whose start and end
        # lines this host saw far closer (a clock 8 times the declared one)
        # or further apart (two thirds of it): neither rating is the
        # board's. (Clocks nearer the bound: ScriptedBoardTest, with this
        # host's times given.)
        for real, seen in ((128e6, r"-8\d\.\d%"), (16e6 / 1.5, r"\+5\d\.\d%")):
            with self.subTest(real_clock_hz=real):
                fake = FakeBoard(cycles_per_run=500, real_clock_hz=real)
                with self.assertRaisesRegex(board.BoardError,
                                            rf"from its start line to its end line \({seen}, "
                                            r"beyond 5\.5%\), twice: its clock is not the one "
                                            "its build declares"):
                    self.measure_on(fake, runs=64000)
                self.assertEqual(fake.counts, [64000, 64000])

    def test_a_rated_probe_too_short_is_sized_again(self):
        fake = FakeBoard(cycles_per_run=500)
        measured = self.measure_on(fake, min_seconds=5.0)
        # 1000 runs are too short; the count grows until the board rates
        # one, under 5 s: the rated run is sized from that interval, a
        # quarter past 5 s.
        self.assertEqual(fake.counts[0], 1000)
        self.assertEqual([count for count, _ in measured.probes], fake.counts)
        (count, interval), (last, last_interval) = measured.probes[-2:]
        self.assertLess(interval, 5.0)
        self.assertEqual(last, program.count_for(5.0, count, interval))
        self.assertAlmostEqual(last_interval, last * 500 / 16e6)
        self.assertEqual(measured.count, last)


class ScriptedPort:
    """A board's serial port whose output comes at given times of a clock
    of its own, which the session reads as this host's: for each count
    typed, `script(count)` gives [(seconds after the Enter, text)]."""

    baud = None         # a pty's: nothing on the wire

    def __init__(self, script):
        self.script = script
        self.now = 1000.0
        self.counts = []
        self.path = "/dev/scripted"
        self.pending = []

    def clock(self):
        return self.now

    def write(self, data):
        count = int(data.decode().strip())
        self.counts.append(count)
        start = self.now
        self.pending = [(start + at, text.replace("\n", "\r\n").encode("latin-1"))
                        for at, text in self.script(count)]

    def read_until(self, done, timeout, what="the board's answer", received=b""):
        deadline = self.now + timeout
        data = bytearray(received)
        while self.pending:
            at, chunk = self.pending.pop(0)
            if at > deadline:
                self.now = deadline
                raise serialport.Timeout(f"{what} did not come within {timeout:g} s", bytes(data))
            self.now = at
            data += chunk
            if done(bytes(data)):
                return bytes(data)
        self.now = deadline
        raise serialport.Timeout(f"{what} did not come within {timeout:g} s", bytes(data))


def scripted_board(host_share=1.0, shares=None, cycles_per_run=500, clock_hz=16e6,
                   after_end=((0.0, 1),), before_start=0.001):
    """A script of a board whose runs take `host_share` times its own
    interval on this host's clock (`shares`: one such factor per count
    typed, in turn), its report after the end line in pieces (seconds after
    the end line, share of the report)."""
    factors = iter(shares) if shares is not None else None

    def script(count):
        share = next(factors) if factors is not None else host_share
        runs = count * cycles_per_run / clock_hz * share
        report = fake_board.report_text(count, cycles_per_run, clock_hz)
        prompt = velm_program.BANNER + velm_program.PROMPT
        end_line, rest = report[:len("Execution ends\n")], report[len("Execution ends\n"):]
        ended = before_start + runs
        events = [(0.0, f"{count}\n"), (before_start, fake_board.start_line(count)),
                  (ended, end_line)]
        size, done = -(-len(rest) // len(after_end)), 0
        for at, parts in after_end:
            events.append((ended + at, rest[done:done + size * parts]))
            done += size * parts
        events[-1] = (events[-1][0], events[-1][1] + rest[done:] + prompt)
        return events
    return script


class ScriptedBoardTest(unittest.TestCase):
    """The board's clock against this host's, with this host's times given:
    what a real clock would make flaky on a busy machine."""

    def measure(self, script, **options):
        port = ScriptedPort(script)
        session = board.Session(port, prompt_seconds=10, run_seconds=300, clock=port.clock)
        return port, board.measure(session, **options)

    def test_a_clock_wrong_by_a_tenth_is_refused(self):
        # (this host's time of the runs over the board's interval of 2 s,
        # whether the board is taken). At 2 s a share of 3 % and 0.05 s
        # are allowed: 5.5 %.
        for share, taken in ((1.0, True), (1.03, True), (0.97, True), (1.054, True),
                             (0.946, True), (1.056, False), (0.944, False),
                             (1.1, False), (1 / 1.1, False), (1 / 0.9, False), (0.9, False),
                             (1.5, False), (0.5, False)):
            with self.subTest(share=share):
                script = scripted_board(share)
                if taken:
                    port, measured = self.measure(script, runs=64000)
                    self.assertEqual(port.counts, [64000])
                    host, off, allowed, between = measured.confirmation
                    self.assertAlmostEqual(host, 2.0 * share)
                    self.assertAlmostEqual(off, share - 1)
                    self.assertEqual((allowed, between),
                                     ("allowed ±5.5%", "from the start line to the end line"))
                else:
                    with self.assertRaisesRegex(board.BoardError, "twice: its clock is not"):
                        self.measure(script, runs=64000)

    def test_one_late_run_is_measured_again(self):
        # A busy host that saw the first run 20 % long, then the second
        # right: the second is the measurement; the other way round too.
        for shares in ((1.2, 1.0), (0.8, 1.01)):
            with self.subTest(shares=shares):
                port, measured = self.measure(scripted_board(shares=shares), runs=64000)
                self.assertEqual(port.counts, [64000, 64000])
                self.assertAlmostEqual(measured.confirmation[0], 2.0 * shares[1])

    def test_the_shortest_rated_run_refuses_a_clock_a_tenth_off(self):
        # Even with this host misjudging the two arrivals by HOST_ERROR, the
        # program's shortest rated run tells a clock 10 % fast or slow.
        self.assertLessEqual(board.confirmable_seconds(), program.PROGRAM_MINIMUM_SECONDS)
        for interval in (program.PROGRAM_MINIMUM_SECONDS, board.confirmable_seconds(), 10.0):
            for host in (interval / 1.1 + board.HOST_ERROR, interval / 0.9 - board.HOST_ERROR):
                with self.subTest(interval=interval, host=host):
                    self.assertFalse(board.clock_agreement(interval, host)[2])
            with self.subTest(interval=interval, host="right, misjudged"):
                for host in (interval + board.HOST_ERROR, interval - board.HOST_ERROR):
                    self.assertTrue(board.clock_agreement(interval, host)[2])

    def test_the_calibration_counts_the_runs_not_the_report(self):
        # A probe too short to rate whose report came in pieces long after
        # its runs ended is not blamed on the clock; the count grows by the
        # runs' time.
        pieces = ((10.0, 1), (20.0, 1), (30.0, 1))
        port, measured = self.measure(scripted_board(after_end=pieces))
        self.assertEqual(port.counts[0], 1000)
        self.assertGreaterEqual(measured.interval_seconds, 2.0)
        # 1000 runs took 31.25 ms: the next probe aims at 2.6 s, 83.2 times as long.
        self.assertEqual(port.counts[1], math.ceil(1000 * program.PROBE_SECONDS / 0.03125))
        # A probe's runs may take up to ten times the program's probe (26 s)
        # on this host before the clock is blamed.
        port, measured = self.measure(scripted_board(shares=[25.9 / 0.03125] + [1.0] * 9))
        self.assertGreaterEqual(measured.interval_seconds, 2.0)
        with self.assertRaisesRegex(board.BoardError, "saw 26.1 s from its start line"):
            self.measure(scripted_board(shares=[26.1 / 0.03125] + [1.0] * 9))
        # Runs that took 30 s on this host where the board's clock saw under
        # 2 s: a clock that is not the declared one.
        with self.assertRaisesRegex(board.BoardError,
                                    r"found 1000 runs too short to rate \(under 2 s of its "
                                    r"clock\), but this host's clock saw 30\.0 s from its start "
                                    "line to its end line: its clock is not the one its build "
                                    "declares"):
            self.measure(scripted_board(host_share=960.0))

    def test_a_report_that_does_not_come_whole_says_how_far_it_got(self):
        for script, seen in (
                (scripted_board(after_end=((1.0, 1), (400.0, 1))),
                 r"its runs ended 0\.0 s after its start line; \d+ bytes came, the report "
                 r"still unfinished 300\.0 s after its end line"),
                (scripted_board(host_share=20000.0),
                 r"it stopped after 'Execution starts', 300\.0 s before: its runs did not end"),
                (lambda count: [(0.0, f"{count}\n")], r"it sent \d+ bytes"),
                (lambda count: [], "it sent nothing")):
            with self.subTest(seen=seen):
                with self.assertRaisesRegex(board.BoardError,
                                            rf"no report of 1000 runs within 300 s \({seen}"):
                    self.measure(script)


class BoardDescriptionTest(unittest.TestCase):
    DESCRIPTION = {"program": "/b/velm.elf", "nm": "nm", "objdump": "objdump", "size": "size",
                   "cycle_model": "cortex-m4",
                   "board": {"name": "STM32F4", "clock_hz": 16000000, "baud": 115200,
                             "serial": "8N1", "qemu": "qemu-system-arm",
                             "qemu_machine": "netduinoplus2", "qemu_clock_hz": 168000000,
                             "bin": "/b/velm.bin", "hex": "/b/velm.hex"}}

    def test_read(self):
        found = board.board_from_description("stm32f4", self.DESCRIPTION)
        self.assertEqual((found.clock_hz, found.baud, found.qemu_machine, found.cycle_model,
                          found.image), (16000000, 115200, "netduinoplus2", "cortex-m4",
                                         "/b/velm.elf"))
        no_model = dict(self.DESCRIPTION, cycle_model="")
        self.assertIsNone(board.board_from_description("x", no_model).cycle_model)

    def test_refused(self):
        for change, message in (
                ({"board": None}, "is not a board preset"),
                ({"board": []}, "is not a board preset"),
                ({"board.clock_hz": 0}, "board.clock_hz is 0"),
                ({"board.clock_hz": "16 MHz"}, "board.clock_hz"),
                ({"board.clock_hz": float("nan")}, "board.clock_hz"),
                ({"board.baud": True}, "board.baud"),
                ({"board.serial": ""}, "board.serial"),
                ({"board.qemu_machine": None}, "board.qemu_machine")):
            description = copy.deepcopy(self.DESCRIPTION)
            for key, value in change.items():
                if key.startswith("board."):
                    description["board"][key[6:]] = value
                else:
                    description[key] = value
            with self.subTest(change=change), self.assertRaisesRegex(board.BoardError,
                                                                     re.escape(message)):
                board.board_from_description("stm32f4", description)
        with self.assertRaisesRegex(board.BoardError, "no board preset no-such-board"):
            board.load_board("no-such-board")


class BoardPresetsTest(unittest.TestCase):
    """velm-matrix and bench/measure rate no board preset: a board's image
    talks over its serial port and never exits; velm-board measures it."""

    def test_boards_are_not_rated(self):
        from velm import configurations, targets
        boards = [target for target in targets.targets() if target.board]
        self.assertTrue(boards)
        rated = configurations.rated_targets()
        defaults = configurations.default_configurations(rated)
        for target in boards:
            with self.subTest(target=target.name):
                self.assertFalse(target.rated)
                self.assertNotIn(target.name, rated)
                self.assertFalse(any(name.startswith(target.name + ":") for name in defaults))
                with self.assertRaisesRegex(Usage, f"measure it with tools/velm-board "
                                                   f"{target.name}"):
                    configurations.parse_configuration(f"{target.name}:g++:-O2", rated)


class BoardResultsTest(unittest.TestCase):
    """Board measurements in results files: accepted as written, refused
    when malformed, compared and reported beside the other kinds."""

    def test_accepted(self):
        for name in ("board-stm32f4.json", "board-stm32f4-slower.json"):
            schema.check_document(fixture(name))

    def test_malformed_refused(self):
        def edit(path, value):
            def change(document):
                keys = path.split(".")
                target = document
                for key in keys[:-1]:
                    target = target[int(key)] if key.isdigit() else target[key]
                if value is KeyError:
                    del target[keys[-1]]
                else:
                    target[keys[-1]] = value
            return change

        def emulated(document):
            document["provenance"]["board"].update(emulated=True, qemu_machine="netduinoplus2",
                                                   icount_shift=7)

        def no_runs(document):
            document["configurations"][0].update(runs=[], rating=None, timed=False)

        def at_32_mhz(document):
            # Figures that follow from a clock of 32 MHz, in a file of a 16 MHz board.
            figures = document["configurations"][0]["board_figures"]
            figures.update(clock_hz=32000000, cycles_per_run=1280.0,
                           runs_per_second_per_mhz=781.25)
        config = "configurations.0"
        for change, message in (
                (edit("provenance.board", KeyError), "provenance has no 'board'"),
                (edit("provenance.board.clock_hz", 0), "provenance.board.clock_hz is 0"),
                (edit("provenance.board.baud", 115200.5), "provenance.board.baud"),
                (edit("provenance.board.port", None), "provenance.board.port"),
                (edit("provenance.board.emulated", "no"), "provenance.board.emulated"),
                (edit("provenance.board.icount_shift", -1), "icount_shift"),
                (emulated, "is not of kind 'board-emulated'"),
                (edit(f"{config}.kind", "boards"), "kind"),
                (edit(f"{config}.board_figures", KeyError), "board_figures"),
                (edit(f"{config}.board_figures.cycles_per_run", 641.0), "do not follow"),
                (edit(f"{config}.board_figures.runs_per_second_per_mhz", 1500.0),
                 "do not follow"),
                (edit(f"{config}.board_figures.runs_per_second", 25001.0), "its runs' median"),
                (edit(f"{config}.board_figures.clock_hz", float("inf")), "clock_hz"),
                (edit(f"{config}.runs", []), "rating.n is 1, but it has 0 runs"),
                # Every figure follows from the runs and the clock it stands on.
                (edit("provenance.board.clock_hz", 32000000),
                 "board_figures.clock_hz is 16000000, but provenance.board.clock_hz is 32000000"),
                (at_32_mhz,
                 "board_figures.clock_hz is 32000000, but provenance.board.clock_hz is 16000000"),
                (edit("provenance.board.clock_hz", 1e308),
                 "provenance.board.clock_hz is 1e+308, not a clock that a processor runs at "
                 "(1000 to 2e+10 Hz)"),
                (edit("provenance.board.clock_hz", 999), "provenance.board.clock_hz is 999, not "
                                                         "a clock"),
                (edit(f"{config}.board_figures.clock_hz", 21e9),
                 "board_figures.clock_hz is 21000000000.0, not a clock"),
                (edit(f"{config}.runs.0.interval_seconds", 5.0),
                 "runs[0].interval_seconds is 5.0, but its count over its runs per second "
                 "gives 4"),
                (edit(f"{config}.runs.0.count", 99999),
                 "runs[0].count is 99999, but its configuration's count is 100000"),
                (no_runs, "a board's measurement that is ok has no runs"),
                (lambda document: (emulated(document), document["provenance"]["board"].update(
                    qemu_machine=None), document["configurations"][0].update(
                        kind="board-emulated")),
                 "provenance.board.qemu_machine is null, not a string"),
                (edit(f"{config}.runs.0.runs_per_second", 1e-320),
                 "runs[0].interval_seconds: its count over its runs per second gives inf")):
            document = fixture("board-stm32f4.json")
            change(document)
            with self.subTest(message=message), \
                    self.assertRaisesRegex(schema.Malformed, re.escape(message)):
                schema.check_document(document)
        # A file with a board but none of its configurations a board's is
        # refused too: the board names something.
        document = fixture("board-stm32f4.json")
        document["configurations"][0]["kind"] = "emulated"
        del document["configurations"][0]["board_figures"]
        schema.check_document(document)   # the provenance's board alone is allowed
        document["provenance"]["board"]["port"] = 5
        with self.assertRaisesRegex(schema.Malformed, "provenance.board.port"):
            schema.check_document(document)

    def test_compare_and_report(self):
        old = os.path.join(FIXTURES, "board-stm32f4.json")
        new = os.path.join(FIXTURES, "board-stm32f4-slower.json")
        compared = velm_matrix("compare", old, new)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        # An aligned table in 160 columns, its figures thousands separated.
        self.assertLessEqual(max(map(len, compared.stdout.splitlines())), 160)
        self.assertNotIn("|", compared.stdout)
        self.assertRegex(compared.stdout, r"\n\S.* 0\.914  +board's clock: 640\.0 to 700\.0 "
                                          r"cycles per run")
        with tempfile.TemporaryDirectory() as folder:
            slow = fixture("board-stm32f4.json")
            # 48,134.8 cycles a run at 25,000 runs a second: its clock follows.
            slow["configurations"][0]["board_figures"].update(
                cycles_per_run=48134.8, clock_hz=1203370000,
                runs_per_second_per_mhz=1e6 / 48134.8)
            slow["provenance"]["board"]["clock_hz"] = 1203370000
            path = os.path.join(folder, "slow.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(slow, file)
            slower = velm_matrix("compare", path, new)
            self.assertIn("board's clock: 48,134.8 to 700.0 cycles per run", slower.stdout,
                          slower.stderr)
        # One run a side: a board's clock does not wander, so the gate
        # decides from it.
        for slowdown, status in (("3", 1), ("10", 0)):
            with self.subTest(slowdown=slowdown):
                gated = velm_matrix("compare", "--fail-on-slowdown", slowdown, old, new)
                self.assertEqual(gated.returncode, status, gated.stderr)
                if status:
                    self.assertIn("rates 8.6% lower in runs per second", gated.stderr)
        self.assertEqual(velm_matrix("compare", "--fail-on-slowdown", "3", new, old).returncode,
                         0)
        with tempfile.TemporaryDirectory() as folder:
            reported = velm_matrix("report", "--out", os.path.join(folder, "r"), old,
                                   os.path.join(FIXTURES, "host-a.json"))
            self.assertEqual(reported.returncode, 0, reported.stderr)
            with open(os.path.join(folder, "r", "report.md"), encoding="utf-8") as file:
                row = next(line for line in file if "stm32f4" in line)
            self.assertIn("| board |", row)
            self.assertIn("25,000 (board's clock)", row)
            self.assertIn("640.0 cycles per run at 16 MHz", row)
            # The terminal's summary: the board's row, and its note whole below.
            self.assertRegex(reported.stdout, r"\nstm32f4 .* board +285 .* 25\.0 k +not comparable")
            self.assertIn("640.0 cycles per run at 16 MHz", reported.stdout)
            # The figures come from board_figures, never from the note's words.
            noted = fixture("board-stm32f4.json")
            noted["configurations"][0]["note"] = ("64.0 cycles per run at 16 MHz, 15625.0 runs/s "
                                                  "per MHz, by the board's clock")
            path = os.path.join(folder, "noted.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(noted, file)
            reported = velm_matrix("report", "--out", os.path.join(folder, "n"), "--html",
                                   os.path.join(folder, "n.html"), path)
            self.assertEqual(reported.returncode, 0, reported.stderr)
            self.assertIn("640.0 cycles per run at 16 MHz, 1562.5 runs/s per MHz",
                          reported.stdout)
            self.assertNotIn("64.0 cycles per run", reported.stdout)
            with open(os.path.join(folder, "n", "report.md"), encoding="utf-8") as file:
                self.assertIn("ok (640.0 cycles per run at 16 MHz, 1562.5 runs/s per MHz",
                              file.read())
            with open(os.path.join(folder, "n.html"), encoding="utf-8") as file:
                page = file.read()
            self.assertIn("640.0 cycles per run at 16 MHz", page)
            self.assertNotIn("64.0 cycles per run", page)
            # What a note adds to its figures' words stays (velm-lava's job).
            noted["configurations"][0]["note"] = ("640.0 cycles per run at 16 MHz, 1562.5 "
                                                  "runs/s per MHz, by the board's clock; LAVA "
                                                  "job 7")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(noted, file)
            reported = velm_matrix("report", "--out", os.path.join(folder, "l"), path)
            self.assertEqual(reported.returncode, 0, reported.stderr)
            self.assertIn("by the board's clock; LAVA job 7", " ".join(reported.stdout.split()))
            bad = fixture("board-stm32f4.json")
            bad["configurations"][0]["board_figures"]["cycles_per_run"] = 1.0
            path = os.path.join(folder, "bad.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(bad, file)
            for command in (("compare", old, path), ("report", "--out",
                                                     os.path.join(folder, "s"), path)):
                refused = velm_matrix(*command)
                self.assertEqual(refused.returncode, 2)
                self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
                self.assertIn("do not follow from its clock", refused.stderr)
            self.assertFalse(os.path.exists(os.path.join(folder, "s")))


class BoardRunsTest(unittest.TestCase):
    """A board image waits for its input in a polling loop for as long as
    the host takes: only its runs and report are counted, from the first
    routine to main's start again."""

    SYMBOLS = {name: (0x1000 + 0x100 * index, 0x1000 + 0x100 * index + 0x40)
               for index, name in enumerate(workload.COUNTED)}

    def log(self, runs, waiting):
        def line(address):
            return f"Trace 0: 0x0 [00000000/{address:08x}/00000000/00000000] \n".encode()
        idle = [line(0x9000), line(0x9004)] * waiting
        main = self.SYMBOLS["main"][0]
        body = []
        for name in ("Proc_5", "Proc_4", workload.STRING_COMPARISON, "Proc_7", "Proc_7", "Proc_7",
                     "Proc_8", "Proc_1", "Func_1", "Func_1", "Func_1", "Func_2", "Func_3",
                     "Proc_6", "Proc_3", "Proc_2"):
            start = self.SYMBOLS[name][0]
            body += [line(start), line(start + 2)]
            if name in ("Proc_8", workload.STRING_COMPARISON):
                # A loop that branches back to the first instruction: no call.
                body += [line(start), line(start + 2)]
            body += [line(main + 4)]
        # The report, then the program starts again and waits once more.
        return ([line(main)] + idle + body * runs + [line(main + 8)] * 5 + [line(main)] + idle)

    def counts(self, runs, waiting):
        routines = {self.SYMBOLS[name][0] for name in workload.ROUTINES}
        lines = trace.the_runs(trace.completed(self.log(runs, waiting)), routines,
                               self.SYMBOLS["main"][0])
        total, own, calls, _ = trace.count_trace(lines, self.SYMBOLS)
        return counts.gather(total, own, calls)

    def test_counts_do_not_depend_on_the_wait(self):
        found = []
        for waiting in (0, 1000, 37):
            low, high = self.counts(5, waiting), self.counts(12, waiting)
            calls = {name: (high.calls[name] - low.calls[name]) / 7 for name in high.calls}
            self.assertEqual(counts.call_faults(calls), [])
            found.append(((high.instructions - low.instructions) / 7, calls["Proc_7"],
                          calls["Proc_5"], (high.own["main"] - low.own["main"]) / 7))
        self.assertEqual(found, [(52, 3, 1, 16)] * 3)


def open_files(pid):
    """The paths of the files that process `pid` holds open."""
    folder = f"/proc/{pid}/fd"
    found = set()
    try:
        for fd in os.listdir(folder):
            try:
                found.add(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass
    except OSError:
        pass
    return found


def board_of_preset():
    return board.load_board(PRESET)


class NothingLeftMixin:
    def setUp(self):
        processes.become_subreaper()

    def assert_nothing_left(self):
        # Processes that the runner started and left would be re-parented to
        # this test (a subreaper) and show as its descendants.
        deadline = time.monotonic() + 5
        while processes.descendants() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes.descendants(), [])

    def assert_stopped_by(self, runner, signo):
        """`runner` (a velm-board Popen) sent `signo`: it ends in one line."""
        runner.send_signal(signo)
        out, err = runner.communicate(timeout=TIMEOUT)
        self.assert_one_line_refusal(subprocess.CompletedProcess(runner.args, runner.returncode,
                                                                 out, err),
                                     f"stopped by signal {int(signo)}", status=128 + signo)

    def assert_fits(self, text):
        """Every line within 160 columns."""
        for line in text.splitlines():
            self.assertLessEqual(len(line), 160, line)

    def assert_one_line_refusal(self, result, message, status=1):
        self.assertEqual(result.returncode, status, result.stderr)
        lines = [line for line in result.stderr.strip().splitlines()
                 if not line.startswith(("velm-board: probing", "velm-board: rating",
                                         "velm-board: measuring again",
                                         "velm-board: counting", "velm-board: running"))]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(message, lines[0])
        self.assertNotIn("Traceback", result.stderr)
        self.assert_nothing_left()


@unittest.skipUnless(PRESET, "needs --preset, a built board preset")
class FakeBoardTest(NothingLeftMixin, unittest.TestCase):
    """The command against a board that is a thread on a pty pair."""

    def fake(self, **options):
        fake = FakeBoard(clock_hz=board_of_preset().clock_hz, **options)
        fake.start()
        self.addCleanup(fake.close)
        return fake

    def test_measured_and_written(self):
        fake = self.fake(cycles_per_run=640)
        clock = board_of_preset().clock_hz
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "board.json")
            result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--json", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("EMULATED", result.stdout)
            self.assertIn(f"{fake.path} at {board_of_preset().baud} 8N1", result.stdout)
            self.assertRegex(result.stdout, rf"Cycles per run: +640\.0 at {clock / 1e6:g} MHz\n")
            self.assertRegex(result.stdout, rf"Runs per second: +{clock / 640:,.1f}\n")
            self.assertRegex(result.stdout, rf"Runs per second per MHz: +{1e6 / 640:,.1f}\n")
            # This host's clock confirmed the board's, and says how closely.
            self.assertRegex(result.stdout, r"Time by the program's clock: +\d\.\d{3} s; by this "
                                            r"host's clock \d\.\d{3} s from the start line to "
                                            r"the end line \([+-]\d\.\d%, allowed ±\d\.\d%: "
                                            r"confirmed\)\n")
            self.assert_fits(result.stdout)
            self.assertIn("Cycle model", result.stdout)
            # The rated run lasted at least 2 s of the board's clock.
            self.assertGreaterEqual(fake.counts[-1] * 640 / clock, 2.0)
            self.assertTrue(fake.counts[0] * 640 / clock < 2.0)
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
            schema.check_document(document)
            config = document["configurations"][0]
            self.assertEqual(config["kind"], "board")
            self.assertEqual(document["provenance"]["board"]["port"], fake.path)
            self.assertAlmostEqual(config["board_figures"]["cycles_per_run"], 640.0)
            self.assertIsNone(config["counts"])         # --no-model: not counted
            compared = velm_matrix("compare", path, path)
            self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assert_nothing_left()

    def test_beside_the_model(self):
        # The board's figure beside the model's for the same image, which
        # is counted under QEMU's model of the board.
        fake = self.fake(cycles_per_run=640)
        result = run_velm_board(PRESET, "--port", fake.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"Instructions per run: +\d+(\.\d\d)? \(QEMU's "
                                        r"execution log of this image\)\n")
        self.assert_fits(result.stdout)
        model = board_of_preset().cycle_model
        if model not in cycles.MODELS:
            self.assertRegex(result.stdout, r"Cycle model: +no cycle model for this core")
            return
        estimate = float(re.search(rf"Cycle model {model}: +([\d,]+\.\d) cycles per run",
                                   result.stdout).group(1).replace(",", ""))
        # The figures that matter first: the board's, then the model's.
        labels = [line.split(":")[0].strip() for line in result.stdout.splitlines()[1:6]]
        self.assertEqual(labels, ["Cycles per run", "Runs per second", "Runs per second per MHz",
                                  f"Cycle model {model}", "Measured / model"])
        ratio = re.search(r"Measured / model: +(\d+\.\d{3}), (within|above|below) the model's "
                          r"band\n", result.stdout)
        self.assertIsNotNone(ratio, result.stdout)
        self.assertAlmostEqual(float(ratio.group(1)), 640 / estimate, places=2)
        self.assertNotIn("emulated", result.stdout)

    @unittest.skipUnless(EMPTY_ROUTINES, "needs --empty-routines, the fixture built for the board")
    def test_a_hollow_image_is_refused_by_its_calls_phase(self):
        # velm-board with the empty-routines image as the preset's: its
        # calls are the workload's, its stores none; the board's figures
        # come, then one line of refusal, and the results file's calls phase
        # fails as velm-matrix's does.
        fake = self.fake(cycles_per_run=640)
        hollow = ("import dataclasses, sys; sys.path.insert(0, sys.argv.pop(1)); "
                  "from velm import board; from velm.commands import velm_board; "
                  "from velm.cli import run_command; image = sys.argv.pop(1); "
                  "real = board.load_board; board.load_board = lambda preset: "
                  "dataclasses.replace(real(preset), image=image); "
                  "sys.exit(run_command('velm-board', velm_board.main, sys.argv[1:]))")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "board.json")
            result = subprocess.run([sys.executable, "-c", hollow, os.path.join(ROOT, "tools"),
                                     EMPTY_ROUTINES, PRESET, "--port", fake.path, "--json", path],
                                    capture_output=True, text=True, check=False, timeout=TIMEOUT)
            self.assertRegex(result.stdout, r"Cycles per run: +640\.0 at ")
            self.assert_one_line_refusal(result, f"velm-board: {PRESET}'s image does less than "
                                         "the workload: Proc_1 stores to memory 0 times a run, "
                                         "not the 3 or more that its writes need")
            with open(path, encoding="utf-8") as file:
                config = json.load(file)["configurations"][0]
            self.assertEqual(counts.call_faults(config["counts"]["calls_per_run"]), [])
            self.assertEqual(config["phases"]["calls"]["status"], "FAILED")
            detail = config["phases"]["calls"]["detail"]
            self.assertTrue(detail.startswith("Proc_1 stores to memory 0 times a run"), detail)
            self.assertTrue(detail.endswith("(+6 more)"), detail)

    def test_given_runs(self):
        fake = self.fake(cycles_per_run=500)
        clock = board_of_preset().clock_hz
        runs = int(3 * clock / 500)
        result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--runs", str(runs))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(fake.counts, [runs])
        self.assertRegex(result.stdout, rf"Runs: +{runs:,} \(--runs\)\n")
        # The port is set to the baud rate given.
        slow = self.fake(cycles_per_run=500)
        result = run_velm_board(PRESET, "--port", slow.path, "--no-model", "--runs", str(runs),
                            "--baud", "9600")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"{slow.path} at 9600 8N1", result.stdout)
        self.assertEqual(termios.tcgetattr(slow.slave)[4:6], [termios.B9600, termios.B9600])
        too_few = self.fake(cycles_per_run=500)
        result = run_velm_board(PRESET, "--port", too_few.path, "--no-model", "--runs", "10")
        self.assert_one_line_refusal(result, "found 10 runs too short to rate")

    def test_rating_lines_that_are_not_one_rating_refused(self):
        runs = int(2.5 * board_of_preset().clock_hz / 640)
        for rating, message in (
                (lambda count, rate: f"Microseconds for one run through Velmorain:  999.9 \n"
                                     f"Velmorains per Second:                      {rate:.1f} \n\n",
                 "the rating's lines disagree: 999.9 microseconds for one run, but 25000.0 runs "
                 "per second make 40.0"),
                (lambda count, rate: f"Microseconds for one run through Velmorain: "
                                     f"{1e6 / rate:6.1f} \n"
                                     f"Velmorains per Second:                      {rate:.1f} \n"
                                     f"Velmorains per Second:                      "
                                     f"{rate / 2:.1f} \n\n",
                 "1 microseconds lines and 2 runs-per-second lines")):
            with self.subTest(message=message), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "board.json")
                fake = self.fake(cycles_per_run=640, rating=rating)
                result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--runs",
                                    str(runs), "--json", path)
                self.assert_one_line_refusal(result, message)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(path))

    def test_a_results_file_is_never_replaced_unasked_nor_the_figures_lost(self):
        runs = int(2.5 * board_of_preset().clock_hz / 640)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "results.json")
            with open(path, "w", encoding="utf-8") as file:
                file.write("another run's results\n")
            fake = self.fake(cycles_per_run=640)
            result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--runs", str(runs),
                                "--json", path)
            self.assert_one_line_refusal(result, f"--json {path} already exists: give --force "
                                                 "to replace it", status=2)
            self.assertEqual(fake.counts, [])      # refused before the board is touched
            with open(path, encoding="utf-8") as file:
                self.assertEqual(file.read(), "another run's results\n")
            result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--runs", str(runs),
                                "--json", path, "--force")
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(path, encoding="utf-8") as file:
                schema.check_document(json.load(file))

        # What happens to the place during the run: the figures are printed
        # first, then the file's failure in one line.
        def remove(folder, path):
            os.rmdir(folder)

        def appear(folder, path):
            with open(path, "w", encoding="utf-8") as file:
                file.write("written meanwhile\n")

        for during, message in ((remove, "cannot write"),
                                (appear, "a file of that name appeared during the run")):
            with self.subTest(during=during.__name__), tempfile.TemporaryDirectory() as top:
                folder = os.path.join(top, "out")
                os.mkdir(folder)
                path = os.path.join(folder, "board.json")
                fake = self.fake(cycles_per_run=640)
                runner = subprocess.Popen([sys.executable, VELM_BOARD, PRESET, "--port",
                                           fake.path, "--no-model", "--runs", str(runs),
                                           "--json", path], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + TIMEOUT
                while not fake.counts and time.monotonic() < deadline:
                    time.sleep(0.02)
                during(folder, path)
                out, err = runner.communicate(timeout=TIMEOUT)
                self.assert_one_line_refusal(
                    subprocess.CompletedProcess(runner.args, runner.returncode, out, err),
                    message)
                self.assertRegex(out, r"Cycles per run: +640\.0 at ")

    def test_wrong_report_refused(self):
        fake = self.fake(wrong_value=True)
        result = run_velm_board(PRESET, "--port", fake.path, "--no-model")
        self.assert_one_line_refusal(result, "Int_Glob: is '6', expected '5'")
        self.assertEqual(result.stdout, "")

    def test_no_prompt(self):
        fake = self.fake(silent=True)
        result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--prompt-timeout",
                            "0.5")
        self.assert_one_line_refusal(result, "no prompt from")
        self.assertIn("may need a reset", result.stderr)
        noisy = self.fake(silent=True, noise=b"\xf8\x80\x00\xfe" * 8)
        result = run_velm_board(PRESET, "--port", noisy.path, "--no-model", "--prompt-timeout",
                            "0.5")
        self.assert_one_line_refusal(result, "(it sent 32 bytes, none of them the prompt: is "
                                             f"{board_of_preset().baud} baud the board's?)")

    def test_no_report(self):
        fake = self.fake(stall=True)
        result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--run-timeout", "1")
        self.assert_one_line_refusal(
            result, "no report of 1000 runs within 1 s (it stopped after 'Execution starts', "
                    "1.0 s before: its runs did not end)")

    def test_no_second_prompt(self):
        fake = self.fake(once=True)
        result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--run-timeout", "1")
        self.assert_one_line_refusal(result, "printed its report of 1000 runs but did not ask "
                                             "again within 1 s")

    def test_stopped_by_a_signal(self):
        fake = self.fake(silent=True)
        runner = subprocess.Popen([sys.executable, VELM_BOARD, PRESET, "--port", fake.path,
                                   "--no-model", "--prompt-timeout", "60"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once the runner holds the port, it is waiting for the prompt.
        deadline = time.monotonic() + TIMEOUT
        while fake.path not in open_files(runner.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assert_stopped_by(runner, signal.SIGTERM)

    def test_reset_command(self):
        with tempfile.TemporaryDirectory() as folder:
            flag = os.path.join(folder, "reset")
            fake = self.fake(wait_for=flag)
            # Split into words and run without a shell: "$(id)" is a file's
            # name, not a command.
            result = run_velm_board(PRESET, "--port", fake.path, "--no-model", "--reset-command",
                                f"touch {flag} '{folder}/$(id)'")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sorted(os.listdir(folder)), ["$(id)", "reset"])
            failing = run_velm_board(PRESET, "--port", self.fake(silent=True).path, "--no-model",
                                 "--reset-command", "false")
            self.assert_one_line_refusal(failing, "the reset command exited with status 1")
            missing = run_velm_board(PRESET, "--port", self.fake(silent=True).path, "--no-model",
                                 "--reset-command", "/no/such/reset")
            self.assert_one_line_refusal(missing, "cannot run the reset command")

    def test_refused_before_the_board(self):
        for arguments, message in (
                (("--port", "/dev/no-such-tty"), "/dev/no-such-tty: no such device"),
                (("--port", "/dev/null"), "/dev/null is not a serial device")):
            with self.subTest(arguments=arguments):
                self.assert_one_line_refusal(run_velm_board(PRESET, *arguments, "--no-model"),
                                             message)
        for arguments, message in (
                ((), "one of the arguments --port --qemu is required"),
                (("--port", "x", "--qemu"), "not allowed with argument"),
                (("--qemu", "--runs", "0"), "--runs"),
                (("--qemu", "--baud", "12345"), "--baud"),
                (("--port", "x", "--icount-shift", "3"), "--icount-shift is for --qemu"),
                (("--port", ""), "--port names no device"),
                (("--qemu", "--json", "/no/such/folder/r.json"), "no folder /no/such/folder"),
                (("--qemu", "--json", ""), "--json names no file"),
                (("--qemu", "--reset-command", "a 'b"), "cannot be split")):
            with self.subTest(arguments=arguments):
                self.assert_one_line_refusal(run_velm_board(PRESET, *arguments), message, status=2)
        # A device or a FIFO is never replaced by the results file.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            self.assert_one_line_refusal(run_velm_board(PRESET, "--qemu", "--json", fifo),
                                         "is not a regular file", status=2)
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assert_one_line_refusal(run_velm_board("host", "--qemu"), "host is not", status=2)
        boards = ", ".join(each.name for each in targets.targets() if each.board)
        self.assertIn("stm32f4, ", boards)
        self.assert_one_line_refusal(run_velm_board("nosuch", "--qemu"),
                                     f"no board preset nosuch (the boards' presets: {boards})",
                                     status=2)


@unittest.skipUnless(PRESET, "needs --preset, a built board preset")
class QemuBoardTest(NothingLeftMixin, unittest.TestCase):
    """The command on QEMU's model of the board, through its pty."""

    def test_emulated_figure_and_results_file(self):
        target = board_of_preset()
        shift = 10
        # Enough runs for 2 s of the program's clock, which under -icount
        # follows QEMU's virtual clock: an instruction is 2^shift ns, and
        # the board's counter runs at QEMU's clock for the machine.
        runs = math.ceil(2.5 * target.clock_hz / (250 * 2**shift * 1e-9 * target.qemu_clock_hz))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "qemu.json")
            result = run_velm_board(PRESET, "--qemu", "--icount-shift", str(shift), "--runs",
                                str(runs), "--json", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertTrue(lines[0].startswith(f"EMULATED: {PRESET} on QEMU's "), lines[0])
            self.assertIn("not the speed of", lines[0])
            self.assert_fits(result.stdout)
            # The model's figures for the image and the emulated counts, never
            # emulated ticks set against the model's cycles.
            labels = [line.split(":")[0].strip() for line in lines[1:5]]
            model = board_of_preset().cycle_model
            self.assertEqual(labels, ["Instructions per run",
                                      f"Cycle model {model}" if model in cycles.MODELS
                                      else "Cycle model",
                                      "Emulated ticks per run", "Emulated runs per second"])
            for absent in ("Measured / model", "Cycles per run", "Runs per second:", "confirmed"):
                self.assertNotIn(absent, result.stdout)
            if model in cycles.MODELS:
                self.assertRegex(result.stdout, rf"Cycle model {model}: +[\d,]+\.\d cycles per run")
            else:
                self.assertIn("no cycle model", result.stdout)
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
            config = document["configurations"][0]
            self.assertEqual(config["kind"], "board-emulated")
            self.assertTrue(document["provenance"]["board"]["emulated"])
            self.assertEqual(config["count"], runs)
            self.assertEqual(counts.call_faults(config["counts"]["calls_per_run"]), [])
            # Deterministic: the counter's ticks of a run are its instructions
            # at 2^shift ns each, at QEMU's clock for the machine.
            # Within 0.5%: the program's interval also holds its clock
            # readings and the loop's set-up, and its runs per second are
            # printed with one decimal.
            ticks = config["counts"]["instructions_per_run"] * 2**shift * 1e-9 \
                * target.qemu_clock_hz
            self.assertAlmostEqual(config["board_figures"]["cycles_per_run"] / ticks, 1,
                                   delta=0.005)
            self.assertEqual(document["provenance"]["board"]["icount_shift"], shift)
            compared = velm_matrix("compare", "--fail-on-slowdown", "1", path, path)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertIn("(emulated)", compared.stdout)
        self.assert_nothing_left()

    def test_qemu_left_paused(self):
        target = board_of_preset()
        with qemuboard.QemuBoard(target.qemu, target.qemu_machine, target.image,
                                 paused_only=True) as paused:
            result = run_velm_board(PRESET, "--port", paused.pty, "--no-model",
                                "--prompt-timeout", "1")
        self.assert_one_line_refusal(result, f"no prompt from {paused.pty} within 1 s")

    def test_stopped_by_a_signal_ends_qemu(self):
        runner = subprocess.Popen([sys.executable, VELM_BOARD, PRESET, "--qemu", "--no-model",
                                   "--runs", str(2**31 - 11)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        heard = runner.stderr.readline()
        self.assertIn("running 2,147,483,637 runs", heard)
        self.assert_stopped_by(runner, signal.SIGINT)

    def test_qemu_that_cannot_start(self):
        target = board_of_preset()
        for qemu, machine, message in (
                ("no-such-qemu", target.qemu_machine, "no-such-qemu not found"),
                (target.qemu, "no-such-machine", "before it opened the board's serial port")):
            with self.subTest(machine=machine):
                with self.assertRaisesRegex(qemuboard.QemuFailed, re.escape(message)):
                    with qemuboard.QemuBoard(qemu, machine, target.image):
                        pass
                self.assert_nothing_left()

    def test_no_prompt_in_time_ends_qemu(self):
        result = run_velm_board(PRESET, "--qemu", "--no-model", "--prompt-timeout", "0.000001")
        self.assert_one_line_refusal(result, "no prompt from")


if __name__ == "__main__":
    unittest.main()
