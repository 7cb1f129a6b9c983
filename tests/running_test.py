"""The ways of running a built image (velm.running) and what they share: the
run count fed at the prompt, the way chosen from the command and the build,
the image's symbol table read once by nm, and velm-count learning a build's
toolchain and run script from its velm-target.json.

Usage: running_test.py [unittest options]
"""

import contextlib
import io
import json
import os
import signal
import stat
import subprocess
import sys
import time
import tempfile
import unittest

import elf_fixtures
import velm_program

from velm_package import TOOLS, write_executable
from velm import board, cyclemodel, feed, program, running, symbols
from velm import counts as counts_module
from velm.commands import velm_count
from velm.counts import CountingFailed
from velm.running import native, qemu_user, semihosted, serial_board
from velm.workload import COUNTED

# nm --defined-only --synthetic -S -C of a made-up Thumb image: the counted
# functions sized (their addresses with the Thumb bit), one demangled with
# spaces in its name, a compiler-made copy, a label without a size, the
# library's division under both its names (one without a size), and a PLT entry.
NM_LINES = [f"{0x1001 + 0x100 * index:08x} 00000040 T {name}"
            for index, name in enumerate(COUNTED) if name != "Proc_8"] + [
    "00002001 00000010 T Proc_8(int*, int (*) [50], int, int)",
    "00003001 00000008 t Proc_1 [clone .constprop.0]",
    "00003100 t loop_start",
    "00004001 00000030 T __aeabi_idiv",
    "00004001 T __divsi3",
    "00005000 T abort@plt",
]


def fake_nm(folder, lines=NM_LINES):
    """An nm that prints `lines` and notes each time it runs: (its path, the
    file that holds a line a run)."""
    runs = os.path.join(folder, "nm-runs")
    listing = os.path.join(folder, "nm-output")
    with open(listing, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")
    path = os.path.join(folder, "fake-nm")
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\necho run >> '{runs}'\ncat '{listing}'\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path, runs


def alive(pid, grace=5.0):
    """Whether process `pid` still runs (not a zombie) after `grace` seconds
    for a killed one to be reaped."""
    deadline = time.monotonic() + grace
    while True:
        try:
            with open(f"/proc/{pid}/stat", encoding="latin-1") as file:
                running = file.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.05)


def runs_of(path):
    try:
        with open(path, encoding="utf-8") as file:
            return len(file.readlines())
    except FileNotFoundError:
        return 0


class Symbols(unittest.TestCase):
    def test_one_reading_gives_every_table(self):
        table = symbols.Symbols("velm.elf", symbols.parse("\n".join(NM_LINES)))
        functions = table.functions()
        self.assertEqual(set(functions), set(COUNTED))
        self.assertEqual(functions["Proc_1"], (0x1000, 0x1040))     # the Thumb bit cleared
        self.assertEqual(functions["Proc_8"], (0x2000, 0x2010))     # not the clone's
        self.assertEqual(table.division_entries(), {0x4000})
        self.assertEqual(table.address("loop_start"), 0x3100)
        self.assertEqual(table.address("Proc_8"), 0x2000)
        with self.assertRaisesRegex(CountingFailed, "no symbol nowhere in velm.elf"):
            table.address("nowhere")
        # A dynamically linked program: the comparison known by its PLT entry only.
        plt = [line for line in NM_LINES if not line.endswith(" strcmp")]
        plt.append("00006000 T strcmp@plt")
        self.assertEqual(symbols.Symbols("velm", symbols.parse("\n".join(plt))).functions()
                         ["strcmp"], (0x6000, 0x6000))
        with self.assertRaisesRegex(CountingFailed, "no symbol for Func_3, main in velm.elf"):
            symbols.Symbols("velm.elf", symbols.parse("\n".join(
                line for line in NM_LINES if not line.endswith((" Func_3", " main"))))).functions()

    def test_nm_runs_once_an_image(self):
        with tempfile.TemporaryDirectory() as folder:
            nm, runs = fake_nm(folder)
            facts = running.facts(os.path.join(folder, "velm.elf"), nm)
            self.assertEqual(runs_of(runs), 1)
            self.assertEqual(facts.division, {0x4000})
            self.assertEqual(facts.functions["main"][0], 0x1000 + 0x100 * COUNTED.index("main"))
        with self.assertRaisesRegex(CountingFailed, "cannot run /nonexistent/nm"):
            symbols.Symbols.read("velm.elf", "/nonexistent/nm")


class Feed(unittest.TestCase):
    READ_AND_ECHO = ["sh", "-c", "read n; echo \"got $n\""]

    def test_every_way_that_runs_a_process_types_the_count_and_enter(self):
        self.assertEqual(feed.answer(7), "7\n")
        self.assertEqual(feed.answer(7, terminal=True), "7\r")
        for way in (native, qemu_user, semihosted):
            with self.subTest(way.NAME):
                self.assertEqual(way.run(self.READ_AND_ECHO, 42).stdout, "got 42\n")
        self.assertEqual(program.run(self.READ_AND_ECHO, 43).stdout, "got 43\n")

    def test_a_board_gets_the_count_and_cr_at_its_prompt(self):
        class Port:
            path, baud, written = "fake", None, b""

            def write(self, data):
                self.written += data

            def read_until(self, done, seconds, what):
                data = b"5\r\nExecution starts, 5 runs through Velmorain\r\n" + \
                    feed.PROMPT.encode()
                self.assertion = done(data)
                return data
        port = Port()
        answer = serial_board.run(board.Session(port), 5)
        self.assertEqual(port.written, b"5\r")
        self.assertTrue(port.assertion)
        self.assertEqual(answer.report.count, 5)
        self.assertEqual(feed.asked(b"x" + feed.PROMPT.encode() * 2), 2)

    def test_counting_runs_fail_in_one_line(self):
        cases = {
            "a status": (["sh", "-c", "echo 'velm: no' >&2; exit 4"], None,
                         "100 runs exited with status 4: velm: no"),
            "a time-out": (["sleep", "10"], 0.2, "100 runs did not end within 0.2 s"),
            "no such program": (["/nonexistent/velm"], None, "cannot run /nonexistent/velm"),
        }
        for name, (command, timeout, message) in cases.items():
            with self.subTest(name), self.assertRaises(CountingFailed) as failed:
                feed.run_to_count(command, 100, timeout=timeout)
            self.assertTrue(str(failed.exception).startswith(message), str(failed.exception))


class Ways(unittest.TestCase):
    def test_the_way_from_the_command_and_the_build(self):
        board_of_build = {"qemu": "qemu-system-arm", "qemu_machine": "netduinoplus2"}
        cases = [
            # (command, emulated, the build's board, the way)
            (["build/host/velm"], False, None, native),
            ([qemu_user.SCRIPT, "--qemu", "qemu-aarch64", "velm"], True, None, qemu_user),
            (["/elsewhere/run-qemu-user", "velm"], True, None, qemu_user),
            ([semihosted.SCRIPT, "--machine", "versatilepb", "velm.elf"], True, None,
             semihosted),
            (["velm.elf"], True, board_of_build, serial_board),
            ([semihosted.SCRIPT, "velm.elf"], True, board_of_build, semihosted),
        ]
        for command, emulated, described, way in cases:
            with self.subTest(command=command, board=described):
                self.assertIs(running.way(command, emulated, described), way)

    def test_every_way_has_the_interface(self):
        for way in (native, qemu_user, semihosted, serial_board):
            with self.subTest(way.__name__):
                self.assertIsInstance(way.NAME, str)
                self.assertTrue(callable(way.run) and callable(way.count))


class Command(unittest.TestCase):
    """velm-count on a program of a target's build needs only its path."""

    def count(self, description):
        with tempfile.TemporaryDirectory() as folder:
            nm, runs = fake_nm(folder)
            image = os.path.join(folder, "velm.elf")
            with open(image, "wb") as file:
                # An emulated build's image is an ARM one; a native build's is
                # left empty, for no emulator or counting tool to take.
                if description.get("emulated", True):
                    file.write(elf_fixtures.elf(profile="M"))
            with open(os.path.join(folder, "velm-target.json"), "w", encoding="utf-8") as file:
                json.dump(dict({"program": image, "nm": nm, "objdump": "", "emulated": True,
                                "cycle_model": "", "board": None}, **description), file)
            error = io.StringIO()
            with contextlib.redirect_stderr(error), contextlib.redirect_stdout(io.StringIO()):
                status = velm_count.main([image])
            return status, error.getvalue(), runs_of(runs)

    def test_a_build_gives_its_nm_and_its_run_script(self):
        cases = {
            "a run script's build": ({"emulator": ["/nonexistent/run-semihosted", "--machine",
                                                   "versatilepb"], "bare_metal": True},
                                     "velm-count: cannot run /nonexistent/run-semihosted: "),
            "a board's build": ({"emulator": [], "board": {"qemu": "/nonexistent/qemu",
                                                          "qemu_machine": "netduinoplus2"}},
                                "velm-count: cannot run /nonexistent/qemu: "),
        }
        for name, (description, message) in cases.items():
            with self.subTest(name):
                status, error, nm_runs = self.count(description)
                self.assertEqual(status, 2)
                self.assertTrue(error.startswith(message), error)
                self.assertEqual(len(error.splitlines()), 1, error)
                self.assertEqual(nm_runs, 1)

    def test_a_native_build_is_not_emulated(self):
        # The host's build names its nm too, but its program runs natively:
        # a run script from the description would be wrong, and nm is not read.
        status, error, nm_runs = self.count({"emulated": False, "emulator": []})
        self.assertEqual(nm_runs, 0)
        self.assertEqual(status, 2)
        self.assertNotIn("give --nm", error)

    def test_what_is_no_program_is_refused_before_anything_runs(self):
        with tempfile.TemporaryDirectory() as folder:
            text = os.path.join(folder, "notes")
            write_executable(text, "hello\n")
            unexecutable = os.path.join(folder, "velm")
            with open(unexecutable, "wb") as file:
                file.write(elf_fixtures.elf(machine=62, bits=64))
            cases = [([os.path.join(folder, "nothing")], "nothing: no such file"),
                     ([folder], "is a folder, not a program"),
                     ([text], "notes is not an ELF program"),
                     ([unexecutable], "velm is not executable"),
                     (["--nm", "nm", "port/semihosting/run-semihosted", text],
                      "notes is not an ELF program")]
            for argv, message in cases:
                with self.subTest(argv=argv):
                    error = io.StringIO()
                    with contextlib.redirect_stderr(error), \
                            contextlib.redirect_stdout(io.StringIO()):
                        status = velm_count.main(argv)
                    self.assertEqual(status, 2)
                    self.assertIn(message, error.getvalue())
                    self.assertEqual(len(error.getvalue().splitlines()), 1, error.getvalue())

    def test_a_program_that_does_none_of_the_work_is_one_line_and_no_table(self):
        result = subprocess.run([sys.executable, os.path.join(TOOLS, "velm-count"), "/bin/true"],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=velm_program.TIMEOUT_SECONDS, check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "velm-count: /bin/true: none of the workload's 11 routines "
                                 "(Proc_1 to Func_3) is called a run: they are missing or "
                                 "inlined\n"))

    def test_one_routine_called_is_not_a_hollow_program(self):
        # Calls of some routines: each fault on its line, as any other count.
        for calls, hollow in (({}, True), ({"Proc_1": 0, "strcmp": 1}, True),
                              ({"Func_3": 1}, False), ({"Proc_1": 0.5}, False)):
            with self.subTest(calls):
                self.assertEqual(velm_count.hollow(calls) is not None, hollow)

    def test_a_column_of_whole_counts_is_written_whole(self):
        """223, not 223.00, where every count of a column is whole; else two
        decimals on every row of it, so that it aligns."""
        def counts(main):
            own = {name: 4 for name in COUNTED}
            own["main"] = main
            return counts_module.Counts(instructions=sum(own.values()) + 1, own=own,
                                        calls={"Proc_1": 1},
                                        stores={name: 1 for name in COUNTED})
        for main, instructions in ((62, "62"), (62.16, "62.16")):
            with self.subTest(main=main):
                rows = {line.split()[0]: line.split() for line in
                        velm_count.table(counts(main))[1:]}
                self.assertEqual(rows["main"][1], instructions)
                self.assertEqual(rows["Proc_1"][2], "4" if main == 62 else "4.00")
                self.assertEqual(rows["Proc_1"][3], "1")
                self.assertEqual(rows["other"][1], "1" if main == 62 else "1.00")

    def test_a_stop_signal_ends_the_count_in_one_line(self):
        """SIGINT while the program is being counted: one line, 128 + 2, and
        the counting tool ended with it."""
        with tempfile.TemporaryDirectory() as folder:
            started = os.path.join(folder, "started")
            valgrind = os.path.join(folder, "valgrind")
            write_executable(valgrind, f"#!/bin/sh\necho $$ > '{started}'\nexec sleep 60\n")
            process = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "velm-count"), sys.executable],
                env={**os.environ, "PATH": folder + os.pathsep + os.environ["PATH"]},
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + velm_program.TIMEOUT_SECONDS
                while not os.path.exists(started) or not os.path.getsize(started):
                    self.assertLess(time.monotonic(), deadline, "the count never started")
                    time.sleep(0.05)
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=velm_program.TIMEOUT_SECONDS)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            with open(started, encoding="utf-8") as file:
                counter = int(file.read())
            self.assertEqual((process.returncode, err), (130, "velm-count: stopped by signal 2\n"))
            with self.assertRaises(ProcessLookupError, msg="the counting tool is still running"):
                os.kill(counter, 0)

    def test_a_program_that_never_ends_is_ended_at_the_timeout(self):
        """--timeout: the program, its emulator or counting tool and what they
        started are ended, in one line and status 2, on every way of counting."""
        never_ends = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                                  "never_ends")
        with tempfile.TemporaryDirectory() as folder:
            nm, _ = fake_nm(folder)
            image = os.path.join(folder, "velm.elf")
            with open(image, "wb") as file:
                file.write(elf_fixtures.elf(profile="M"))
            valgrind = os.path.join(folder, "valgrind")
            os.symlink(never_ends, valgrind)
            cases = {
                "natively, under callgrind": ([sys.executable], "100 runs did not end within 1 s"),
                "through a run script": (["--nm", nm, never_ends, image],
                                         "100 runs did not end within 1 s"),
                "between two symbols": (["--nm", nm, "--between", "Proc_1", "main", never_ends,
                                         image], "the program did not end within 1 s"),
            }
            for name, (argv, message) in cases.items():
                with self.subTest(name):
                    pids = os.path.join(folder, "pids")
                    if os.path.exists(pids):
                        os.remove(pids)
                    result = subprocess.run(
                        [sys.executable, os.path.join(TOOLS, "velm-count"), "--timeout", "1",
                         *argv], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                        timeout=velm_program.TIMEOUT_SECONDS,
                        env={**os.environ, "VELM_TEST_PIDS": folder,
                             "PATH": folder + os.pathsep + os.environ["PATH"]})
                    self.assertEqual((result.returncode, result.stderr),
                                     (2, f"velm-count: {message}\n"))
                    with open(pids, encoding="utf-8") as file:
                        started = [int(line) for line in file]
                    self.assertEqual(len(started), 2)
                    for pid in started:
                        self.assertFalse(alive(pid), f"process {pid} is still running")

    def test_a_stop_signal_while_a_process_starts_ends_that_process(self):
        """The signal comes inside Popen, the process already running: it is
        raised once the process is the run's, which ends it (left running,
        it outlived the tool that started it, the counting tool under load)."""
        for name, call in (("run", "processes.run(command)"),
                           ("run_together", "processes.run_together([command], [cpu], '', 'x')")):
            with self.subTest(name):
                result = subprocess.run([sys.executable, "-c", SIGNAL_IN_PROCESS_START, TOOLS,
                                         call], capture_output=True, text=True,
                                        timeout=velm_program.TIMEOUT_SECONDS, check=False)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "interrupted 2 the process ended\n", ""))

    def test_another_toolchains_objdump_is_named_as_such(self):
        with tempfile.TemporaryDirectory() as folder:
            image = os.path.join(folder, "velm.elf")
            with open(image, "wb") as file:
                file.write(elf_fixtures.elf(profile="M"))
            objdump = os.path.join(folder, "riscv64-unknown-elf-objdump")
            write_executable(objdump, "#!/bin/sh\necho \"$0: can't disassemble for architecture "
                                      "UNKNOWN!\" >&2\nexit 1\n")
            with self.assertRaises(CountingFailed) as raised:
                cyclemodel.CycleModel("cortex-m3", image, objdump)
        self.assertTrue(str(raised.exception).endswith(
            f"({image} is built for ARMv7-M: give its own toolchain's objdump, or its nm "
            "with --nm)"), raised.exception)


# A Popen that has started its process and is still inside its __init__
# when the stop signal comes.
SIGNAL_IN_PROCESS_START = """
import os, signal, subprocess, sys
sys.path.insert(0, sys.argv[1])
from velm import processes
processes.stop_on_signals()
started = []

class Popen(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        started.append(self.pid)
        signal.raise_signal(signal.SIGINT)

subprocess.Popen = Popen
command, cpu = ["sleep", "60"], min(os.sched_getaffinity(0))
try:
    eval(sys.argv[2])
    print("not interrupted")
except processes.Interrupted as error:
    try:
        os.kill(started[0], signal.SIGKILL)
        print("interrupted", error.signo, "the process still running")
    except ProcessLookupError:
        print("interrupted", error.signo, "the process ended")
"""


if __name__ == "__main__":
    unittest.main()
