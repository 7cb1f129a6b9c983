"""A target's run script: what it refuses before the emulator starts, an
emulator that cannot start, its time limit, its execution log, its settings,
and how it ends when it is stopped by a signal.

Usage: run_script_test.py [unittest options] -- RUN_SCRIPT [OPTIONS] PROGRAM
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import elf_fixtures
import velm_program

import velm_package  # noqa: F401 (puts the package on the path)
from velm.runscripts import emulated

# An emulator that does not exist shows that none was started.
NO_EMULATOR = {"VELM_QEMU": "/nonexistent/qemu"}
# Enough runs for the run to go on until it is stopped.
ENDLESS = b"2147483637\n"


class RunScript(velm_program.ProgramTestCase):
    def setUp(self):
        self.runner, self.program = self.command[:-1], self.command[-1]
        self.semihosting = "semihosting" in self.command[0]
        self.machine, self.bits = elf_fixtures.header_of(self.program)
        self.folder = tempfile.mkdtemp(prefix="velm-run-script-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def option(self, name):
        """The value of one of the run script's options in the command under test."""
        at = self.runner.index(name) if name in self.runner else -1
        return self.runner[at + 1] if at >= 0 else None

    def with_option(self, name, value):
        runner = list(self.runner)
        runner[runner.index(name) + 1] = value
        return runner

    def script(self, *arguments, env=None, stdin=b"", runner=None, **streams):
        """Runs the script; returns its status, standard error and output."""
        streams.setdefault("stdout", subprocess.PIPE)
        streams.setdefault("stderr", subprocess.PIPE)
        result = subprocess.run((runner or self.runner) + list(arguments), input=stdin,
                                env={**os.environ, **(env or {})}, timeout=velm_program.TIMEOUT_SECONDS,
                                check=False, **streams)
        return (result.returncode, (result.stderr or b"").decode(errors="replace"),
                (result.stdout or b"").decode(errors="replace"))

    def fixture(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def without_sections(self, image):
        """The image with its section header table dropped from its header."""
        width = 4 if self.bits == 32 else 8
        shoff_at = 24 + 2 * width
        shnum_at = 24 + 3 * width + 4 + 8
        image = bytearray(image)
        image[shoff_at:shoff_at + width] = bytes(width)
        image[shnum_at:shnum_at + 4] = bytes(4)
        return bytes(image)

    def middle_of_a_segment(self, image):
        """An offset halfway into the contents of the image's first segment
        that has any."""
        wide = self.bits == 64
        phoff = int.from_bytes(image[32:40] if wide else image[28:32], "little")
        entry_size, count = (int.from_bytes(image[at:at + 2], "little")
                             for at in ((54, 56) if wide else (42, 44)))
        for number in range(count):
            base = phoff + number * entry_size
            offset, size = ((int.from_bytes(image[base + 8:base + 16], "little"),
                             int.from_bytes(image[base + 32:base + 40], "little")) if wide else
                            (int.from_bytes(image[base + 4:base + 8], "little"),
                             int.from_bytes(image[base + 16:base + 20], "little")))
            if size > 1:
                return offset + size // 2
        self.fail("the image has no segment with contents")

    def core_is_m_profile(self):
        if self.semihosting:
            return emulated.is_m_profile_core(self.option("--cpu") or "arm926")
        return False

    def test_refusals_before_the_emulator_starts(self):
        program = self.program
        with open(program, "rb") as file:
            whole = file.read()
        cases = [
            ("not an ELF file", [__file__], "is not an ELF program"),
            ("a program for this host", [sys.executable], " ELF"),
            ("no program", [], "usage:"),
            ("a relocatable object",
             [self.fixture("object.o", elf_fixtures.elf(self.machine, self.bits,
                                                        elf_fixtures.ET_REL))],
             "is a relocatable object"),
            ("the program cut short",
             [self.fixture("cut-short.elf", whole[:len(whole) // 2])], "is cut short"),
            ("the program cut short in its header",
             [self.fixture("cut-header.elf", whole[:40])], "is cut short"),
            # Without section headers (as a stripping tool may leave it),
            # only the program headers and the segments show the cut.
            ("a program without section headers cut short in a segment",
             [self.fixture("cut-segment.elf",
                           self.without_sections(whole)[:self.middle_of_a_segment(whole)])],
             "segment"),
            ("a program without section headers cut short in its program headers",
             [self.fixture("cut-headers.elf", self.without_sections(whole)[:70])],
             "program headers"),
        ]
        if self.semihosting:
            # Semihosting's command line is one string, split at blanks.
            cases += [("an argument with a blank", [program, "two words"], "holds a blank"),
                      ("an empty argument", [program, ""], "argument 1 is empty"),
                      ("a Linux program",
                       [self.fixture("linux.elf", elf_fixtures.elf(
                           e_type=elf_fixtures.ET_DYN, interpreter="/lib/ld-linux-armhf.so.3"))],
                       "is a Linux program")]
        if self.machine == elf_fixtures.EM_ARM:
            # An image for a profile that the core cannot run hangs it.
            other = "A" if self.core_is_m_profile() else "M"
            cases += [(f"an {other}-profile image",
                       [self.fixture("profile.elf", elf_fixtures.elf(profile=other))],
                       "M-profile")]
        for name, arguments, message in cases:
            with self.subTest(name):
                status, err, out = self.script(*arguments, env=NO_EMULATOR)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(out, "")
        status, err, _ = self.script(program, env={"VELM_TARGET_TIMEOUT": "soon", **NO_EMULATOR})
        self.assertEqual((status, err.count("\n")), (2, 1), err)

    def test_the_program_on_a_core_of_the_other_profile_is_refused(self):
        if not self.semihosting:
            self.skipTest("a Linux target's core is the emulator's")
        board = ({"VELM_QEMU_MACHINE": "versatilepb", "VELM_QEMU_CPU": "arm926"}
                 if self.core_is_m_profile()
                 else {"VELM_QEMU_MACHINE": "mps2-an385", "VELM_QEMU_CPU": "cortex-m3"})
        status, err, out = self.script(self.program, env={**board, **NO_EMULATOR}, stdin=b"1\n")
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("M-profile", err)

    def test_an_emulator_that_cannot_run_the_program_gives_127(self):
        """Never a status that the program could give, and with the
        emulator's own words where it has any."""
        if self.semihosting:
            other_core = "cortex-m99" if self.core_is_m_profile() else "arm999"
            cases = [
                ("no such board", {"VELM_QEMU_MACHINE": "no-such-board"}, None,
                 "unsupported machine type"),
                ("no such core", {"VELM_QEMU_CPU": other_core}, None, "unable to find CPU model"),
                ("no such emulator", NO_EMULATOR, None, "cannot run /nonexistent/qemu"),
                ("an emulator that fails", {"VELM_QEMU": "/bin/false"}, None, "did not start"),
            ]
        else:
            empty = os.path.join(self.folder, "empty-root")
            os.mkdir(empty)
            missing = "/nonexistent/" + os.path.basename(self.option("--qemu"))
            cases = [
                ("no such emulator", None, self.with_option("--qemu", missing),
                 f"cannot run {missing}"),
                ("an emulator that fails", None, self.with_option("--qemu", "/bin/false"),
                 "/bin/false"),
                ("a root without the program's loader", None,
                 self.with_option("--sysroot", empty), "loader"),
            ]
        for name, env, runner, message in cases:
            with self.subTest(name):
                status, err, out = self.script(self.program, env=env, runner=runner,
                                               stdin=b"1\n")
                self.assertEqual(status, 127, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")

    def test_settings_that_name_no_board_or_root_are_refused(self):
        if self.semihosting:
            cases = [({"VELM_QEMU_MACHINE": "help"}, None), ({"VELM_QEMU_CPU": "help"}, None)]
        else:
            cases = [(None, self.with_option("--sysroot", "/nonexistent/root"))]
        cases.append(({"VELM_QEMU_TRACE": "/nonexistent/folder/log"}, None))
        # A log named by a folder: refused, and nothing written beside it.
        logs = os.path.join(self.folder, "logs")
        os.makedirs(logs, exist_ok=True)
        cases += [({"VELM_QEMU_TRACE": logs}, None), ({"VELM_QEMU_TRACE": logs + os.sep}, None)]
        before = sorted(os.listdir(self.folder))
        for env, runner in cases:
            with self.subTest(env=env, runner=runner):
                status, err, out = self.script(self.program, env=env, runner=runner,
                                               stdin=b"1\n")
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(sorted(os.listdir(self.folder)), before)
        self.assertEqual(os.listdir(logs), [])

    def test_help(self):
        status, err, out = self.script("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Exit status", out)
        self.assertIn(os.path.basename(self.command[0]), out)
        # The usage lost: one line and status 1, not a traceback.
        with open("/dev/full", "wb") as full:
            status, err, _ = self.script("--help", stdout=full)
        self.assertEqual(status, 1, err)
        self.assertEqual(err.count("\n"), 1, err)

    def test_empty_settings_count_as_unset(self):
        unset = {name: "" for name in ("VELM_QEMU", "VELM_QEMU_MACHINE", "VELM_QEMU_CPU",
                                       "VELM_QEMU_OPTIONS", "VELM_TARGET_RUNNER",
                                       "VELM_TARGET_TIMEOUT", "VELM_QEMU_TRACE",
                                       "VELM_QEMU_TRACE_LIMIT")}
        status, err, out = self.script(self.program, env=unset, stdin=b"1\n")
        self.assertEqual((status, err), (0, ""))
        self.assert_report_text(out, velm_program.dialogue(1) + velm_program.report(1) + velm_program.TOO_SMALL)

    def test_the_runner_is_split_as_a_shell_splits_it(self):
        runner = "sh -c 'printf \"%s|\" \"$0\" \"$@\" >&2; exit 7' 'first word'"
        status, err, _ = self.script(self.program, env={"VELM_TARGET_RUNNER": runner,
                                                        **NO_EMULATOR})
        self.assertEqual((status, err), (7, f"first word|{self.program}|"))

    def test_the_emulator_by_any_name(self):
        if self.semihosting:
            real = shutil.which(self.option("--qemu") or "qemu-system-arm")
            names = ["qemu-system-arm-local", "emulator"]
        else:
            real = shutil.which(self.option("--qemu"))
            architecture = os.path.basename(real).removeprefix("qemu-")
            names = [f"qemu-{architecture}-static", "emulator"]
        for name in names:
            with self.subTest(name):
                path = os.path.join(self.folder, name)
                os.symlink(real, path)
                env, runner = ({"VELM_QEMU": path}, None) if self.semihosting else (
                    None, self.with_option("--qemu", path))
                status, err, out = self.script(self.program, env=env, runner=runner,
                                               stdin=b"1\n")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.endswith(velm_program.TOO_SMALL), out)

    def test_an_ignored_sigpipe_stays_ignored(self):
        """A report written to a pipe that nobody reads: with SIGPIPE ignored
        the program sees the failed write and says so, as natively. (The
        system emulator ignores SIGPIPE of its own accord.)"""
        cases = [(True, 1)] + ([] if self.semihosting else [(False, 128 + signal.SIGPIPE)])
        for ignored, expected in cases:
            with self.subTest(ignored=ignored):
                reader, writer = os.pipe()
                os.close(reader)

                def disposition(ignored=ignored):
                    signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignored else signal.SIG_DFL)
                try:
                    status, err, _ = self.script(self.program, stdin=b"1\n", stdout=writer,
                                                 preexec_fn=disposition)
                finally:
                    os.close(writer)
                self.assertEqual(status, expected, err)
                if ignored:
                    self.assertEqual(err, "velm: cannot write the report to standard output\n")

    def test_closed_standard_streams_reach_the_emulator_as_their_stand_ins(self):
        """A closed input or output reaches the emulator as its stand-in, so
        that none of the emulator's own files (its monitor's socket, an
        event descriptor) can take the number and receive the report: a
        stand-in that did not survive the emulator's exec let a report
        written to a closed output succeed now and then."""
        runner = (f"{sys.executable} -c 'import os; os.write(2, \" \".join("
                  "os.readlink(f\"/proc/self/fd/{fd}\") for fd in (0, 1)).encode())'")

        def close_input_and_output():
            os.close(0)
            os.close(1)
        status, err, _ = self.script(self.program, env={"VELM_TARGET_RUNNER": runner,
                                                        **NO_EMULATOR},
                                     stdin=None, stdout=None, preexec_fn=close_input_and_output)
        self.assertEqual((status, err), (0, "/dev/null /dev/full"))

    def test_a_refusal_with_standard_error_closed_is_lost(self):
        status, _, out = self.script(__file__, env=NO_EMULATOR, stderr=None,
                                     preexec_fn=lambda: os.close(2))
        self.assertEqual((status, out), (2, ""))

    def test_a_counting_run_has_a_time_limit(self):
        saved = os.environ.pop("VELM_TARGET_TIMEOUT", None)
        try:
            self.assertIsNone(emulated.time_limit(tracing=False))
            limit = emulated.time_limit(tracing=True)
        finally:
            if saved is not None:
                os.environ["VELM_TARGET_TIMEOUT"] = saved
        self.assertTrue(limit and limit < float("inf"))

    def test_the_execution_log_exists_only_after_a_run_that_ended_by_itself(self):
        log = os.path.join(self.folder, "trace.log")
        status, err, _ = self.script(self.program, env={"VELM_QEMU_TRACE": log}, stdin=b"1\n")
        self.assertEqual((status, err), (0, ""))
        with open(log, "rb") as file:
            self.assertTrue(file.read(4096).startswith(b"Trace "))
        os.remove(log)
        cases = [
            ("past its size limit", {"VELM_QEMU_TRACE_LIMIT": "1"}, 125,
             "VELM_QEMU_TRACE_LIMIT"),
            ("past the time limit", {"VELM_TARGET_TIMEOUT": "2"}, 124, "did not finish"),
        ]
        for name, env, expected, message in cases:
            with self.subTest(name):
                status, err, _ = self.script(self.program, env={"VELM_QEMU_TRACE": log, **env},
                                             stdin=ENDLESS)
                self.assertEqual(status, expected, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(log), "the log was left behind")
        for name, stop in (("SIGTERM", lambda process: process.terminate()),
                           ("SIGKILL", lambda process: process.kill())):
            with self.subTest(name):
                process = self.start_waiting({"VELM_QEMU_TRACE": log})
                stop(process)
                process.wait(velm_program.TIMEOUT_SECONDS)
                self.assert_session_ended(process)
                self.assertFalse(os.path.exists(log), "the log was left behind")

    def start_waiting(self, env=None):
        """The program started in a session of its own and waiting at its prompt."""
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   env={**os.environ, **(env or {})})
        self.addCleanup(self.end_session, process)
        seen = velm_program.read_until(process.stdout, velm_program.PROMPT.encode())
        self.assertTrue(seen.endswith(velm_program.PROMPT.encode()), seen)
        return process

    @staticmethod
    def end_session(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()

    def assert_session_ended(self, process):
        """Nothing of the run, the emulator included, is left running."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(process.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        self.fail("the emulator is still running")

    def test_a_stop_signal_ends_the_emulator_and_the_status_says_so(self):
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signo).name):
                process = self.start_waiting()
                process.send_signal(signo)
                self.assertEqual(process.wait(velm_program.TIMEOUT_SECONDS), 128 + signo)
                self.assert_session_ended(process)

    def test_an_emulator_ended_by_a_signal_gives_128_plus_its_number(self):
        process = self.start_waiting()
        with open(f"/proc/{process.pid}/task/{process.pid}/children", encoding="ascii") as file:
            emulators = [int(pid) for pid in file.read().split()]
        self.assertEqual(len(emulators), 1, "the script does not run one emulator")
        os.kill(emulators[0], signal.SIGKILL)
        self.assertEqual(process.wait(velm_program.TIMEOUT_SECONDS), 128 + signal.SIGKILL)

    def test_the_emulator_dies_with_a_killed_run_script(self):
        process = self.start_waiting()
        process.kill()
        self.assertEqual(process.wait(velm_program.TIMEOUT_SECONDS), -signal.SIGKILL)
        self.assert_session_ended(process)

    def test_time_limit(self):
        process = self.start_waiting({"VELM_TARGET_TIMEOUT": "2"})
        self.assertEqual(process.wait(velm_program.TIMEOUT_SECONDS), 124)
        self.assertIn("did not finish within 2 s", process.stderr.read().decode())
        self.assert_session_ended(process)


if __name__ == "__main__":
    velm_program.ProgramTestCase.command = velm_program.program_command()
    unittest.main()
