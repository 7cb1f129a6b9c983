"""The project's scripts: each answers --help with its usage and status 0,
and scripts/workflows runs the presets side by side and prints each one's
output whole, in the presets' order, with the summary.

Usage: scripts_test.py [unittest options]
"""

import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")
RUN_SCRIPTS = [os.path.join(ROOT, "port", "semihosting", "run-semihosted"),
               os.path.join(ROOT, "port", "linux", "run-qemu-user")]
TARGETS = os.path.join(ROOT, "tools", "velm-targets")

# A stand-in for cmake: each workflow prints two lines around a wait and its
# tests' summary. The first preset waits until the second has started, which
# only a run side by side lets happen; the second fails one test.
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
      echo "67% tests passed, 1 tests failed out of 3"; exit 8
    fi
    echo "100% tests passed, 0 tests failed out of 3"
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

    def test_each_target_s_four_preset_sections_agree(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from velm import targets
        presets = targets.load_presets()
        self.assertEqual(targets.preset_faults(presets), [])

        def broken(change):
            data = json.loads(json.dumps(presets))
            change(data)
            return targets.preset_faults(data)

        cases = [
            # (what, the change, a fault it finds)
            ("no build preset", lambda d: d["buildPresets"].remove(
                next(p for p in d["buildPresets"] if p["name"] == "cortex-m4")),
             "cortex-m4: no build preset"),
            ("a test preset of another target", lambda d: next(
                p for p in d["testPresets"] if p["name"] == "arm926").update(
                configurePreset="cortex-m0"),
             "arm926: its test preset configures 'cortex-m0', not 'arm926'"),
            ("a workflow without its tests", lambda d: next(
                p for p in d["workflowPresets"] if p["name"] == "host")["steps"].pop(),
             "host: its workflow's steps are configure host, build host, not configure, build "
             "and test host"),
            ("a workflow building another target", lambda d: next(
                p for p in d["workflowPresets"] if p["name"] == "sanitize")["steps"][1].update(
                name="host"), "sanitize: its workflow's steps are configure sanitize, build host"),
            ("no workflow", lambda d: d["workflowPresets"].remove(
                next(p for p in d["workflowPresets"] if p["name"] == "riscv64-linux")),
             "riscv64-linux: no workflow preset"),
            ("a build preset of a hidden one", lambda d: d["buildPresets"].append(
                {"name": "extra", "configurePreset": "base"}),
             "build preset extra: configure preset 'base' is hidden or missing"),
            ("a workflow of no target", lambda d: d["workflowPresets"].append(
                {"name": "ghost", "steps": []}),
             "workflow preset ghost: no visible configure preset of its name"),
        ]
        for what, change, fault in cases:
            with self.subTest(what):
                self.assertTrue(any(found.startswith(fault) for found in broken(change)),
                                broken(change))

    def test_the_presets_are_read_with_their_includes_as_cmake_reads_them(self):
        # The targets in the order that CMake lists them: a file's own
        # presets, then each file that it includes (relative to its folder),
        # with that file's includes, a file included twice read once.
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from velm import targets

        def listed(kind):
            result = subprocess.run(["cmake", f"--list-presets={kind}"], cwd=ROOT,
                                    capture_output=True, text=True, timeout=60, check=True)
            return re.findall(r'(?m)^  "([^"]+)"', result.stdout)

        found = targets.targets()
        self.assertEqual([t.name for t in found], listed("configure"))
        self.assertEqual([t.name for t in found if t.workflow], listed("workflow"))
        # scripts/install-deps installs what velm-targets lists: an included
        # board's packages too (picolibc, which only the RISC-V boards need).
        for argv in ([], ["hifive1"]):
            packages = subprocess.run([sys.executable, TARGETS, "packages"] + argv,
                                      capture_output=True, text=True, timeout=60, check=True)
            self.assertIn("picolibc-riscv64-unknown-elf", packages.stdout.split())

        def presets(names, include=()):
            return {"version": 6, "include": list(include),
                    "configurePresets": [{"name": name, **fields} for name, fields in names]}

        files = {
            "CMakePresets.json": presets([("first", {"inherits": "base"})],
                                         ["base.json", "boards/one/presets.json",
                                          "boards/two/presets.json"]),
            "base.json": presets([("base", {"hidden": True, "cacheVariables": {"A": "1"},
                                            "vendor": {"velm": {"packages": ["p"]}}})]),
            "boards/presets.json": presets([("board", {"hidden": True, "inherits": "base",
                                                       "cacheVariables": {"B": "2"}})],
                                           ["../base.json"]),
            "boards/one/presets.json": presets([("one", {"inherits": "board"})],
                                               ["../presets.json"]),
            "boards/two/presets.json": presets([("two", {"inherits": "board",
                                                         "cacheVariables": {"B": "3"}})],
                                               ["../presets.json"]),
        }
        with tempfile.TemporaryDirectory() as folder:
            for name, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                    json.dump(content, file)
            root = os.path.join(folder, "CMakePresets.json")
            self.assertEqual([p["name"] for p in targets.load_presets(root)["configurePresets"]],
                             ["first", "base", "one", "board", "two"])
            self.assertEqual({t.name: (t.cache, t.packages) for t in targets.targets(root)},
                             {"first": ({"A": "1"}, ["p"]), "one": ({"A": "1", "B": "2"}, ["p"]),
                              "two": ({"A": "1", "B": "3"}, ["p"])})
            broken = {
                "a file that includes itself, through another":
                    ("base.json", presets([], ["boards/one/presets.json"]),
                     "base.json includes itself: .*base.json -> .*boards/one/presets.json -> "
                     ".*boards/presets.json -> .*base.json$"),
                "an include that is not there":
                    ("boards/two/presets.json", presets([], ["../tow/presets.json"]),
                     "cannot read .*boards/tow/presets.json: No such file or directory"),
                "an include that is not JSON":
                    ("base.json", "{", "base.json is not JSON"),
            }
            for what, (name, content, message) in broken.items():
                with self.subTest(what):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as file:
                        kept = file.read()
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(content if isinstance(content, str) else json.dumps(content))
                    try:
                        with self.assertRaisesRegex(targets.PresetsFault, message):
                            targets.targets(root)
                    finally:
                        with open(path, "w", encoding="utf-8") as file:
                            file.write(kept)

    def test_each_board_s_facts_are_in_its_folder(self):
        # A board's presets and README beside its code: the preset that names
        # the board's folder is defined there, and the README states its clock.
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from velm import targets
        every = [t for t in targets.targets() if t.board]
        # A board's Clang build (its -clang preset) is defined and named in
        # the board's folder too.
        self.assertEqual(sorted(t.name for t in every),
                         ["hifive1", "hifive1-clang", "microbit", "stm32f4", "stm32f4-clang"])
        for board in [t for t in every if t.name != t.board]:
            with self.subTest(board.name):
                folder = os.path.join(ROOT, "port", "board", board.board)
                own = targets.load_presets(os.path.join(folder, "presets.json"))
                self.assertIn(board.name, [p["name"] for p in own["configurePresets"]])
                with open(os.path.join(folder, "README.md"), encoding="utf-8") as file:
                    self.assertIn(f"(`{board.name}`)", file.read())
        boards = [t for t in every if t.name == t.board]
        for board in boards:
            with self.subTest(board.name):
                folder = os.path.join(ROOT, "port", "board", board.board)
                own = targets.load_presets(os.path.join(folder, "presets.json"))
                self.assertIn(board.name, [p["name"] for p in own["configurePresets"]
                                           if not p.get("hidden")])
                self.assertEqual(targets.preset_faults(own), [])
                with open(os.path.join(folder, "README.md"), encoding="utf-8") as file:
                    readme = file.read()
                self.assertIn(f"(`{board.name}`)", readme.splitlines()[0])
                megahertz = int(board.cache["VELM_BOARD_CLOCK_HZ"]) // 1000000
                self.assertRegex(readme, rf"\*\*Clock:\*\*[^*]*\b{megahertz} MHz")
                self.assertIn(board.cache["VELM_QEMU_MACHINE"], readme)

    def test_a_linux_target_is_its_triple(self):
        # The compiler and the emulator that the tools name for a Linux
        # target are those that its toolchain file derives from the preset,
        # and the run script knows that emulator's architecture: the
        # triple's first field. A target of a triple alone gets them too.
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from velm import targets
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
            with open(cmake, "w", encoding="utf-8") as file:
                file.write(FAKE_CMAKE)
            os.chmod(cmake, 0o755)
            result = subprocess.run(
                [sys.executable, os.path.join(SCRIPTS, "workflows"), "host", "sanitize"],
                capture_output=True, text=True, timeout=120, check=False,
                env={**os.environ, "PATH": folder + os.pathsep + os.environ["PATH"]})
        self.assertEqual(result.returncode, 1, result.stderr)
        out = result.stdout
        self.assertNotIn("never started", out, "the workflows ran one after another")
        # Each preset's line as it ended (in the order they ended), then the
        # whole outputs in the presets' order.
        progress = sorted(out.splitlines()[:2])
        self.assertRegex(progress[0], r"^-- host      +3 passed, +0 failed +\d+ s$")
        self.assertRegex(progress[1], r"^-- sanitize  +2 passed, +1 failed +\d+ s$")
        out = out.split("\n", 2)[2]
        blocks = ["== host\nhost: first line\nhost: last line\n"
                  "100% tests passed, 0 tests failed out of 3\n",
                  "== sanitize\nsanitize: first line\nsanitize: last line\n"
                  "67% tests passed, 1 tests failed out of 3\n"]
        self.assertTrue(out.startswith(blocks[0] + blocks[1]), out)
        summary = out[len(blocks[0] + blocks[1]):].splitlines()
        self.assertEqual(summary[:2], ["", "== summary"])
        self.assertRegex(summary[2], r"^host      +3 passed, +0 failed +\d+ s$")
        self.assertRegex(summary[3], r"^sanitize  +2 passed, +1 failed +\d+ s$")
        self.assertEqual(summary[4:], ["check: 5 passed, 1 failed"])
        self.assertEqual(result.stderr, "check: failed: sanitize\n")


if __name__ == "__main__":
    unittest.main()
