"""The project's scripts: each answers --help with its usage and status 0,
and scripts/workflows runs the presets side by side and prints each one's
output whole, in the presets' order, with the summary.

Usage: scripts_test.py [unittest options]
"""

import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

from velm_package import ROOT, write_executable
from velm import targets

SCRIPTS = os.path.join(ROOT, "scripts")
RUN_SCRIPTS = [os.path.join(ROOT, "port", "semihosting", "run-semihosted"),
               os.path.join(ROOT, "port", "linux", "run-qemu-user")]
TARGETS = os.path.join(ROOT, "tools", "velm-targets")

# A stand-in for cmake: each workflow prints two lines around a wait and its
# tests' summary. The first preset waits until the second has started, which
# only a run side by side lets happen; the second fails one test (CTest's
# lines for it, its output between them) and times out another.
FAKE_CMAKE = textwrap.dedent("""\
    #!/bin/sh
    preset=$3
    folder=$(dirname "$0")
    touch "$folder/started-$preset"
    echo "$preset: first line"
    if [ "$preset" = host ]; then
      waited=0
      while [ ! -e "$folder/started-sanitize" ] && [ $waited -lt 600 ]; do
        sleep 0.05; waited=$((waited + 1))
      done
      [ -e "$folder/started-sanitize" ] || echo "$preset: sanitize never started"
    fi
    echo "$preset: last line"
    if [ "$preset" = sanitize ]; then
      cat "$folder/failed-tests"; exit 8
    fi
    echo "100% tests passed, 0 tests failed out of 3"
    """)
FAILED_TESTS = textwrap.dedent("""\
          Start  1: running
          Start  2: dialogue
          Start  3: matrix
    1/4 Test  #1: running ..........***Failed    1.00 sec
    ..F.
    ======================================================================
    FAIL: test_a_stop (__main__.Command.test_a_stop)
    ----------------------------------------------------------------------
    Traceback (most recent call last):
      File "running_test.py", line 9, in test_a_stop
    AssertionError: the counting tool is still running

    2/4 Test  #2: dialogue .........   Passed    0.10 sec
    3/4 Test  #4: routines .........   Passed    0.10 sec
    4/4 Test  #3: matrix ...........***Timeout  600.01 sec
    matrix: rating

    50% tests passed, 2 tests failed out of 4

    Total Test time (real) = 600.02 sec

    The following tests FAILED:
    \t  1 - running (Failed)
    \t  3 - matrix (Timeout)
    Errors while running CTest
    """)


class Scripts(unittest.TestCase):
    def test_every_script_answers_help(self):
        for script in [os.path.join(SCRIPTS, name) for name in ("check", "install-deps",
                                                                "workflows")] + RUN_SCRIPTS \
                + [TARGETS]:
            with self.subTest(os.path.basename(script)):
                result = subprocess.run([script, "--help"], capture_output=True, text=True,
                                        timeout=60, check=False)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                # The usage line, indented, names the script.
                self.assertRegex(result.stdout,
                                 rf"(?m)^  (\S*/)?{re.escape(os.path.basename(script))} ")

    def test_a_linux_target_is_its_triple(self):
        # The compiler and the emulator that the tools name for a Linux
        # target are those that its toolchain file derives from the preset,
        # and the run script knows that emulator's architecture: the
        # triple's first field. A target of a triple alone gets them too.
        found = importlib.util.spec_from_file_location(
            "run_qemu_user", RUN_SCRIPTS[1],
            loader=importlib.machinery.SourceFileLoader("run_qemu_user", RUN_SCRIPTS[1]))
        run_script = importlib.util.module_from_spec(found)
        found.loader.exec_module(run_script)
        linux = [t for t in targets.targets() if t.triple]
        self.assertEqual(sorted(t.name for t in linux),
                         ["aarch64-linux", "aarch64-linux-clang", "armhf-linux", "riscv64-linux"])
        alone = targets.Target(name="s390x-linux", display="", packages=[], rated=True,
                               emulated=True, workflow=True,
                               cache={"VELM_CROSS_TRIPLE": "s390x-linux-gnu"})
        self.assertEqual((alone.compiler, alone.emulator), ("s390x-linux-gnu-g++", "qemu-s390x"))
        toolchain = os.path.join(ROOT, "port", "linux", "cross-toolchain.cmake")
        with tempfile.TemporaryDirectory() as folder:
            facts = os.path.join(folder, "facts.cmake")
            with open(facts, "w", encoding="utf-8") as file:
                file.write(f'include("{toolchain}")\n'
                           'message("${CMAKE_CXX_COMPILER};${VELM_QEMU};'
                           '${CMAKE_CROSSCOMPILING_EMULATOR}")\n')
            for target in linux + [alone]:
                with self.subTest(target.name):
                    result = subprocess.run(
                        ["cmake"] + [f"-D{key}={value}" for key, value in target.cache.items()
                                     if key.startswith(("VELM_", "CMAKE_C"))]
                        + ["-P", facts], capture_output=True, text=True, timeout=60,
                        check=False)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    compiler, qemu, *emulator = result.stderr.strip().split(";")
                    self.assertEqual((compiler, qemu), (target.compiler, target.emulator))
                    self.assertEqual(emulator, [RUN_SCRIPTS[1], "--qemu", qemu, "--sysroot",
                                                f"/usr/{target.triple}"])
                    if target is not alone:
                        architecture = target.triple.split("-")[0]
                        self.assertEqual(run_script.architecture_of(qemu, lambda: None),
                                         architecture)
            # A preset without its triple is refused in one line.
            result = subprocess.run(["cmake", "-P", facts], capture_output=True, text=True,
                                    timeout=60, check=False)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("a Linux target's preset sets VELM_CROSS_TRIPLE", result.stderr)

    def test_the_targets_list_refuses_stray_words_and_says_when_it_is_lost(self):
        for arguments, status in ((["names", "extra"], 2), (["bogus"], 2), ([], 2),
                                  (["names"], 0), (["packages", "host"], 0)):
            with self.subTest(arguments):
                result = subprocess.run([TARGETS, *arguments], capture_output=True, text=True,
                                        timeout=60, check=False)
                self.assertEqual(result.returncode, status, result.stderr)
        for word, told in (("nmaes", "(did you mean names?)"),
                           ("bogus", "(known: names, workflows, packages)")):
            with self.subTest(word):
                result = subprocess.run([TARGETS, word], capture_output=True, text=True,
                                        timeout=60, check=False)
                self.assertEqual(result.stderr, f"velm-targets: unknown command '{word}' {told}\n")
        # A list that cannot be delivered is one line and status 1, never a silent 0.
        for redirection in (">/dev/full", ">&-"):
            with self.subTest(redirection):
                result = subprocess.run(["sh", "-c", f'exec "$0" names {redirection}', TARGETS],
                                        capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, r"^velm-targets: cannot write to standard "
                                                r"output: [^\n]+\n$")

    def test_a_name_that_is_no_preset_is_refused_in_one_line(self):
        for script in ("check", "workflows"):
            with self.subTest(script):
                result = subprocess.run([os.path.join(SCRIPTS, script), "no-such-preset"],
                                        capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn("no-such-preset", result.stderr)

    def test_wrong_arguments_are_one_short_line_in_every_tool(self):
        """A bad flag or a name that is no target's: one line of at most 160
        columns under the tool's name, status 2; a bad flag's line points to
        the tool's --help, an unknown target's names known ones."""
        tools = os.path.join(ROOT, "tools")
        out = tempfile.mkdtemp(prefix="velm-scripts-test-")
        self.addCleanup(os.rmdir, out)
        cases = [
            ([f"{tools}/velm-count", "--bogus", "x"], "(see velm-count --help)"),
            ([f"{tools}/velm-check-calls", "--bogus", "x"], "(see velm-check-calls --help)"),
            ([f"{tools}/velm-matrix", "--bogus"], "(see velm-matrix --help)"),
            ([f"{tools}/velm-lava", "results", "--bogus"], "(see velm-lava results --help)"),
            ([os.path.join(ROOT, "bench", "measure"), "--bogus"], "(see bench/measure --help)"),
            ([TARGETS, "packages", "nosuch"], "velm-targets: unknown target 'nosuch' (known: "
                                              "host, "),
            ([os.path.join(SCRIPTS, "install-deps"), "nosuch"],
             "install-deps: unknown target 'nosuch' (known: host, "),
            ([os.path.join(ROOT, "bench", "measure"), "nosuch"],
             "bench/measure: unknown target 'nosuch' (known: host, "),
            ([f"{tools}/velm-matrix", "nosuch:g++:-O2"],
             "velm-matrix: 'nosuch:g++:-O2': unknown target 'nosuch' (known: host, "),
            # velm-lava job takes a board: the boards, every one, are what it names.
            ([f"{tools}/velm-lava", "job", "nosuch", "--device-type", "qemu", "--out", out],
             "velm-lava: unknown board 'nosuch' (known: "
             + ", ".join(t.name for t in targets.targets() if t.board and t.lava) + ")"),
        ]
        for argv, told in cases:
            with self.subTest(argv[0], arguments=argv[1:]):
                result = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                                        check=False, stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertLessEqual(len(result.stderr) - 1, 160, result.stderr)
                self.assertIn(told, result.stderr)
        # A long list is cut to a few names and where to find every one.
        names = [f"target-{index}" for index in range(30)]
        self.assertEqual(targets.unknown_name("nosuch", names),
                         "unknown target 'nosuch' (known: target-0, target-1, target-2, "
                         "target-3 and 26 more; tools/velm-targets names lists them)")
        self.assertEqual(targets.unknown_name("nosuch", names[:3], kind="board"),
                         "unknown board 'nosuch' (known: target-0, target-1, target-2)")

    def test_install_deps_says_when_every_package_is_installed(self):
        with tempfile.TemporaryDirectory() as folder:
            dpkg = os.path.join(folder, "dpkg-query")
            write_executable(dpkg, "#!/bin/sh\nprintf 'install ok installed'\n")
            env = {**os.environ, "PATH": folder + os.pathsep + os.environ["PATH"]}
            for presets, told in (([], "every target"), (["host", "arm926"], "host, arm926")):
                with self.subTest(presets):
                    packages = set()
                    for each in (targets.targets() if not presets
                                 else [targets.target(name) for name in presets]):
                        packages.update(each.packages)
                    result = subprocess.run([os.path.join(SCRIPTS, "install-deps"), *presets],
                                            capture_output=True, text=True, timeout=60,
                                            check=False, env=env)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, "", f"install-deps: every package is installed: "
                                             f"{len(packages)} for {told}\n"))

    def test_check_names_the_unknown_preset_and_can_leave_out_the_install(self):
        result = subprocess.run([os.path.join(SCRIPTS, "check"), "hsot"], capture_output=True,
                                text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("check: no workflow preset hsot (known: host,"),
                        result.stderr)
        with tempfile.TemporaryDirectory() as folder:
            for name, text in (("cmake", FAKE_CMAKE),
                               ("dpkg-query", f"#!/bin/sh\ntouch {folder}/installing\n"
                                              "printf 'install ok installed'\n")):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                    file.write(text)
                os.chmod(os.path.join(folder, name), 0o755)
            env = {**os.environ, "PATH": folder + os.pathsep + os.environ["PATH"]}
            result = subprocess.run([os.path.join(SCRIPTS, "check"), "--no-install",
                                     "host-clang"], capture_output=True, text=True, timeout=120,
                                    check=False, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("check: 3 passed, 0 failed", result.stdout)
            self.assertFalse(os.path.exists(os.path.join(folder, "installing")))
            # Without it, the packages are looked up first.
            subprocess.run([os.path.join(SCRIPTS, "check"), "host-clang"], capture_output=True,
                           text=True, timeout=120, check=False, env=env)
            self.assertTrue(os.path.exists(os.path.join(folder, "installing")))

    def test_workflows_side_by_side_each_output_whole_in_order(self):
        with tempfile.TemporaryDirectory() as folder:
            cmake = os.path.join(folder, "cmake")
            write_executable(cmake, FAKE_CMAKE)
            with open(os.path.join(folder, "failed-tests"), "w", encoding="utf-8") as file:
                file.write(FAILED_TESTS)
            result = subprocess.run(
                [sys.executable, os.path.join(SCRIPTS, "workflows"), "host", "sanitize"],
                capture_output=True, text=True, timeout=120, check=False,
                env={**os.environ, "PATH": folder + os.pathsep + os.environ["PATH"]})
        self.assertEqual(result.returncode, 1, result.stderr)
        out = result.stdout
        self.assertNotIn("never started", out, "the workflows ran one after another")
        # Each preset's line as it ended (in the order they ended), then the
        # whole outputs in the presets' order.
        # Each line with the workflow's wall and processor time.
        progress = sorted(out.splitlines()[:2])
        times = r" +\d+ s +\d+ s of processor$"
        self.assertRegex(progress[0], r"^-- host      +3 passed, +0 failed" + times)
        self.assertRegex(progress[1], r"^-- sanitize  +2 passed, +2 failed" + times)
        out = out.split("\n", 2)[2]
        blocks = ["== host\nhost: first line\nhost: last line\n"
                  "100% tests passed, 0 tests failed out of 3\n",
                  "== sanitize\nsanitize: first line\nsanitize: last line\n" + FAILED_TESTS]
        self.assertTrue(out.startswith(blocks[0] + blocks[1]), out)
        summary = out[len(blocks[0] + blocks[1]):].splitlines()
        self.assertEqual(summary[:2], ["", "== summary"])
        self.assertRegex(summary[2], r"^host      +3 passed, +0 failed" + times)
        self.assertRegex(summary[3], r"^sanitize  +2 passed, +2 failed" + times)
        # Each failed test named, preset by preset, with the line that says why.
        self.assertEqual(summary[4:], [
            "check: 5 passed, 2 failed",
            "  sanitize: running: test_a_stop: AssertionError: the counting tool is still running",
            "  sanitize: matrix: timed out after 600 s: matrix: rating"])
        self.assertEqual(result.stderr, "check: failed: sanitize\n")

    def test_a_failed_test_is_named_by_the_line_that_says_why(self):
        cases = [
            ("unittest's first failed test and its error",
             ["..F", "=" * 70, "FAIL: test_x (__main__.A.test_x)", "-" * 70,
              "Traceback (most recent call last):", '  File "t.py", line 3, in test_x',
              "    self.assertEqual(1, 2)", "AssertionError: 1 != 2", "", "ERROR: test_y (A)",
              "OSError: no"], "test_x: AssertionError: 1 != 2"),
            ("an error without a message line",
             ["ERROR: test_y (A)", "ERROR: test_z (A)"], "test_y"),
            ("GoogleTest's failure", ["[ RUN      ] Routines.Proc_7", "routines_test.cpp:40: Failure",
                                      "Expected equality"], "routines_test.cpp:40: Failure"),
            ("a line that says nothing known", ["", "  velm: wrong  "], "velm: wrong"),
            ("no output", [], "no output"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                self.assertEqual(WORKFLOWS.first_line_of_why(lines), expected)
        self.assertEqual(WORKFLOWS.failures("-- Configuring\nCMake Error at x.cmake:3:\n  y\n",
                                            "stopped before its tests (status 1)"),
                         [("", "CMake Error at x.cmake:3:")])
        long_line = WORKFLOWS.failure_line("host", "running", "x" * 300)
        self.assertEqual((len(long_line), long_line[-3:]), (160, "..."))


# scripts/workflows itself, for its parts.
_loader = importlib.machinery.SourceFileLoader("workflows", os.path.join(SCRIPTS, "workflows"))
WORKFLOWS = importlib.util.module_from_spec(importlib.util.spec_from_loader("workflows", _loader))
_loader.exec_module(WORKFLOWS)


if __name__ == "__main__":
    unittest.main()
