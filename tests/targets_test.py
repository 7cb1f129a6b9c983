"""The targets (velm.targets): the presets read with the files that they
include, in CMake's order; each target's four presets in agreement; a
board's presets and README in its folder.

Usage: targets_test.py [unittest options]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from velm_package import ROOT, TOOLS
from velm import targets

VELM_TARGETS = os.path.join(TOOLS, "velm-targets")


class Targets(unittest.TestCase):
    def test_each_target_s_four_preset_sections_agree(self):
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
            packages = subprocess.run([sys.executable, VELM_TARGETS, "packages"] + argv,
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


if __name__ == "__main__":
    unittest.main()
