"""The cycle models against the worked examples of the cores' timings: each
example a few instructions of a small assembly program (tests/cycles/),
built for the board and run on its emulator, counted between its labels
with velm-count --between, and its total compared with the one that the
cores' manuals give or imply: exact, or its band where the data decide.
The reading of the disassembly and the engine's rules are checked on
made-up instructions as well.

Usage: cycle_model_test.py [unittest options] --model MODEL --compiler CXX
         --flags FLAGS --nm NM --memory TEXT BSS -- RUN_SCRIPT [OPTIONS]
"""

import concurrent.futures
import contextlib
import dataclasses
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import elf_fixtures
import velm_program

from velm_package import HERE, TOOLS
from velm import between, cyclemodel, formats, running, symbols, trace
from velm.commands import velm_count
from velm.counts import CountingFailed
from velm import cycles
from velm import image
from velm.cycles import decode, engine, riscv

COUNT = os.path.join(TOOLS, "velm-count")
OPTIONS = {}

EXAMPLE_RE = re.compile(r"^@= (\S+) (\S+): ([^(]+?)\s*(?:\(([^)]*)\))?\s*$")
TOTAL_RE = re.compile(r"^(\S+) (\?|[0-9.]+)(?: ([0-9.]+)\.\.([0-9.]+))?$")


def find_examples(folder=os.path.join(HERE, "cycles")):
    """The worked examples of every assembly program in `folder`, each given
    by a line "@= START STOP: MODEL ESTIMATE [LOW..HIGH], ... (RULES)":
    {(source, start, stop): {model: (estimate, low, high)}} (an estimate of
    None, "?", where only the band is known), and {model: rules named}."""
    examples, rules = {}, {}
    for source in sorted(os.listdir(folder)):
        if not source.endswith(".S"):
            continue
        with open(os.path.join(folder, source), encoding="utf-8") as file:
            for number, line in enumerate(file, 1):
                if not line.startswith("@="):
                    continue
                match = EXAMPLE_RE.match(line.strip())
                if not match:
                    raise ValueError(f"{source}:{number}: not an example's line: {line.strip()}")
                start, stop, totals, named = match.groups()
                found = {}
                for total in totals.split(","):
                    parts = TOTAL_RE.match(total.strip())
                    if not parts:
                        raise ValueError(f"{source}:{number}: not a total: {total.strip()}")
                    model, estimate, low, high = parts.groups()
                    estimate = None if estimate == "?" else float(estimate)
                    low = float(low) if low is not None else estimate
                    high = float(high) if high is not None else estimate
                    found[model] = (estimate, low, high)
                    rules.setdefault(model, set()).update((named or "").split())
                examples[(source, start, stop)] = found
    return examples, rules


# (source, start, stop): {model: (estimate, low, high)}, from the programs
# in tests/cycles/; an estimate of None where the total depends on data
# that the stream does not give, and only the band is known. The same label
# as start and stop counts one pass of a loop.
EXAMPLES, RULES_NAMED = find_examples()


def build(source, folder):
    """The example program for the board, linked at its memory map."""
    text, bss = OPTIONS["memory"]
    program = os.path.join(folder, os.path.splitext(source)[0] + ".elf")
    command = [OPTIONS["compiler"], *OPTIONS["flags"].split(), "-nostdlib", "-nostartfiles",
               f"-Wl,-Ttext={text}", f"-Wl,-Tbss={bss}", "-o", program,
               os.path.join(HERE, "cycles", source)]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stderr}")
    return program


class Reading(dict):
    """A core's table that keeps the rows that a timing reads."""

    def __init__(self, table):
        super().__init__(table)
        self.read = set()

    def __getitem__(self, kind):
        self.read.add(kind)
        return super().__getitem__(kind)

    def get(self, kind, default=None):
        if kind in self:
            self.read.add(kind)
        return super().get(kind, default)


def rows_read(core, instructions, addresses):
    """The rows of `core`'s table that timing `addresses` (executed in
    order) reads."""
    table = Reading(core.table)
    timing = cycles.timing(dataclasses.replace(core, table=table), instructions)
    for address in addresses:
        timing.step(address)
    return table.read


def rule_case_rows(model):
    """The rows of `model`'s table that its rule cases read."""
    core = cycles.model(model)
    cases = [case for case in list(ENGINE_CASES.values()) + list(ROW_CASES.values())
             if case[0] == model]
    if model == "e31":
        cases += [(model, E31_LISTING, addresses, None) for addresses, _ in E31_CASES.values()]
    read = set()
    for _, listing, addresses, _ in cases:
        read |= rows_read(core, cycles.decoder(core).parse_disassembly(listing), addresses)
    return read


class Recorder:
    """A model's timing that keeps the addresses it is given."""

    def __init__(self, timing):
        self.timing = timing
        self.addresses = []

    def step(self, address):
        self.addresses.append(address)
        return self.timing.step(address)

    @property
    def unmodelled(self):
        return self.timing.unmodelled


class Examples(unittest.TestCase):
    run_script = []

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="velm-cycles-")
        model = OPTIONS["model"]
        sources = sorted({source for (source, _, _), totals in EXAMPLES.items()
                          if model in totals})
        cls.programs = {source: build(source, cls.folder.name) for source in sources}
        # Each program runs once, the programs side by side; each example is
        # read from its program's log with a timing of its own, from the
        # log's first instruction, as a run of its own would be.
        chosen = [key for key, expected in EXAMPLES.items() if model in expected]
        timing, here = cycles.timing, threading.local()

        def recording(core, instructions):
            here.recorders.append(Recorder(timing(core, instructions)))
            return here.recorders[-1]

        def run(source):
            keys = [key for key in chosen if key[0] == source]
            here.recorders = []
            found = cls.between(source, [(start, stop) for _, start, stop in keys])
            recorders = list(zip(keys, found, here.recorders, strict=True))
            return {key: (counts, cls.rows(key, recorder)) for key, counts, recorder in recorders}
        cycles.timing = recording
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
                cls.found = {}
                for found in pool.map(run, sources):
                    cls.found.update(found)
        finally:
            cycles.timing = timing

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def between(cls, source, pairs):
        return between.between_each(cls.run_script + [cls.programs[source]],
                                    cls.programs[source], OPTIONS["nm"], pairs,
                                    timeout=velm_program.TIMEOUT_SECONDS,
                                    cycle_model=OPTIONS["model"])

    @classmethod
    def rows(cls, key, recorder):
        """The rows of the core's table that the example `key` reads: its
        instructions from START up to STOP, timed again on their own."""
        source, start, stop = key
        table = symbols.Symbols.read(cls.programs[source], OPTIONS["nm"])
        first, last = (table.address(name) for name in (start, stop))
        addresses = recorder.addresses
        begin = addresses.index(first)
        end = addresses.index(last, begin + 1)
        timing = recorder.timing
        return rows_read(timing.core, timing.instructions, addresses[begin:end + 1])

    def test_worked_examples(self):
        model = OPTIONS["model"]
        for (source, start, stop), expected in EXAMPLES.items():
            if model not in expected:
                continue
            estimate, low, high = expected[model]
            with self.subTest(example=start, stop=stop):
                band = self.found[(source, start, stop)][0].cycles.total
                self.assertEqual((band.low, band.high), (low, high))
                if estimate is None:
                    self.assertTrue(low <= band.estimate <= high)
                else:
                    self.assertEqual(band.estimate, estimate)

    def test_every_row_is_read_by_an_example_or_a_rule_case(self):
        # A row that nothing reads could change unnoticed.
        model = OPTIONS["model"]
        read = rule_case_rows(model).union(*(rows for _, rows in self.found.values()))
        self.assertEqual(set(cycles.model(model).table) - read, set())

    def test_command_counts_between_two_symbols(self):
        source = sorted(self.programs)[0]
        start, stop = next((start, stop) for (file, start, stop), expected in EXAMPLES.items()
                           if file == source and OPTIONS["model"] in expected)
        estimate, low, high = EXAMPLES[(source, start, stop)][OPTIONS["model"]]
        result = subprocess.run(
            [sys.executable, COUNT, "--nm", OPTIONS["nm"], "--cycle-model", OPTIONS["model"],
             "--between", start, stop] + self.run_script + [self.programs[source]],
            capture_output=True, text=True, timeout=velm_program.TIMEOUT_SECONDS, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"cycles per interval:     {formats.cycles(estimate)} "
                      f"({formats.cycles(low)} to {formats.cycles(high)})", result.stdout)
        self.assertIn(f"by the {OPTIONS['model']} model", result.stdout)
        # Without a model: the instructions, and the line that says so.
        result = subprocess.run(
            [sys.executable, COUNT, "--nm", OPTIONS["nm"], "--cycle-model", "none",
             "--between", start, stop] + self.run_script + [self.programs[source]],
            capture_output=True, text=True, timeout=velm_program.TIMEOUT_SECONDS, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("instructions: ", result.stdout)
        self.assertIn("No cycle model asked for (--cycle-model none)", result.stdout)

    def test_refusals_are_one_line(self):
        source = sorted(self.programs)[0]
        cases = {
            "a symbol the program lacks": (["--between", "_start", "nowhere"], "no symbol nowhere"),
            "a model that does not exist": (["--cycle-model", "cortex-z9", "--between", "a",
                                             "b"], "no cycle model 'cortex-z9'"),
            "a stop never reached": (["--between", "_start", "_start"],
                                     "did not execute _start and then _start"),
        }
        for name, (options, message) in cases.items():
            with self.subTest(name):
                result = subprocess.run(
                    [sys.executable, COUNT, "--nm", OPTIONS["nm"], *options] + self.run_script
                    + [self.programs[source]], capture_output=True, text=True,
                    timeout=velm_program.TIMEOUT_SECONDS, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


# objdump lines, as the Thumb and ARM disassemblies show them.
THUMB = """\
     100:\tb510      \tpush\t{r4, lr}
     102:\tf8d0 3004 \tldr.w\tr3, [r0, #4]
     106:\t4b02      \tldr\tr3, [pc, #8]\t@ (110 <f+0x10>)
     108:\tbf14      \tite\tne
     10a:\t2402      \tmovne\tr4, #2
     10c:\tf850 3b04 \tldr.w\tr3, [r0], #4
     110:\tfb00 f001 \tmul.w\tr0, r0, r1
     114:\tbd10      \tpop\t{r4, pc}
     116:\t0000      \t.short\t0x0000
     118:\t200001e0 \t.word\t0x200001e0
     11c:\tee80 0a81 \tvdiv.f32\ts0, s1, s2
     120:\tee30 0a20 \tvadd.f32\ts0, s0, s1
     124:\t4770      \tbx\tlr
     126:\t4718      \tbx\tr3
"""
ARM = """\
    8c20:\te92d41f0 \tpush\t{r4, r5, r6, r7, r8, lr}
    8c24:\te0800211 \tadd\tr0, r0, r1, lsl r2
    8c28:\te5d10001 \tldrb\tr0, [r1, #1]
    8c2c:\te7910102 \tldr\tr0, [r1, r2, lsl #2]
    8c30:\te0255291 \tmla\tr5, r1, r2, r5
    8c34:\t08920ff0 \tldmeq\tr2, {r4, r5, r6, r7, r8, r9, sl, fp}
    8c38:\te1a0f00e \tmov\tpc, lr
    8c3c:\te8bd81f0 \tpop\t{r4, r5, r6, r7, r8, pc}
    8c40:\te8920010 \tldm\tr2, {r4}
    8c44:\te6910102 \tldr\tr0, [r1], r2, lsl #2
"""


class Presets(unittest.TestCase):
    def test_each_preset_names_a_known_model(self):
        from velm import targets
        named = {target.name: target.cycle_model for target in targets.targets()
                 if target.cycle_model}
        for name, model in named.items():
            with self.subTest(name):
                self.assertIn(model, cycles.MODELS)
                self.assertEqual(cycles.model(model).name, model)
        # These presets name a model (a new core's preset may join them), and
        # every model is a preset's.
        self.assertLessEqual({"arm926", "cortex-m0", "cortex-m0plus", "cortex-m3", "cortex-m4",
                              "cortex-m7", "stm32f4", "microbit", "hifive1"}, set(named))
        self.assertEqual(set(named.values()), set(cycles.MODELS))
        with self.assertRaisesRegex(cycles.UnknownModel, "no cycle model 'cortex-z9'"):
            cycles.model("cortex-z9")

    def test_every_core_has_examples_and_every_measured_rule_one(self):
        models = {model for totals in EXAMPLES.values() for model in totals}
        self.assertEqual(models, set(cycles.MODELS))
        for name in cycles.MODELS:
            with self.subTest(name):
                rules = set(cycles.model(name).measured_rules)
                self.assertEqual(rules - RULES_NAMED.get(name, set()), set())
        every = set().union(*(cycles.model(name).measured_rules for name in cycles.MODELS))
        self.assertEqual(set().union(*RULES_NAMED.values()) - every, set())

    def test_a_misspelt_field_fails_when_its_module_is_imported(self):
        path = os.path.join(TOOLS, "velm", "cycles", "cortex_m3.py")
        with open(path, encoding="utf-8") as file:
            source = file.read()
        self.assertIn("    address_interlock=1,\n", source)
        with tempfile.TemporaryDirectory() as folder:
            misspelt = os.path.join(folder, "cortex_m3.py")
            with open(misspelt, "w", encoding="utf-8") as file:
                file.write(source.replace("    address_interlock=1,\n",
                                          "    adress_interlock=1,\n"))
            found = importlib.util.spec_from_file_location("velm.cycles.misspelt", misspelt)
            with self.assertRaisesRegex(TypeError, "unexpected keyword argument "
                                                   "'adress_interlock'"):
                found.loader.exec_module(importlib.util.module_from_spec(found))

    def test_the_models_are_the_modules_that_describe_a_core(self):
        # Every module of the package that describes a core, found by its
        # description alone; two describing one model are refused.
        describe = ("from velm.cycles.core import Core\n"
                    "from velm.cycles.engine import cycles\n"
                    "CORE = Core(name={name!r}, processor='A core', assumptions='none', "
                    "architectures=('RV32',), table={{'alu': cycles(1)}})\n")
        with tempfile.TemporaryDirectory() as folder:
            package = os.path.join(folder, "fixture_cores")
            os.mkdir(package)
            files = {"__init__.py": "", "shared.py": "TABLE = {}\n",
                     "zeta.py": describe.format(name="zeta"),
                     "alpha.py": describe.format(name="alpha")}
            for name, text in files.items():
                with open(os.path.join(package, name), "w", encoding="utf-8") as file:
                    file.write(text)
            sys.path.insert(0, folder)
            self.addCleanup(sys.path.remove, folder)
            found = cycles.find_models([package], "fixture_cores")
            self.assertEqual(list(found), ["alpha", "zeta"])
            self.assertEqual(found["zeta"].decoder, "decode")
            with open(os.path.join(package, "zeta2.py"), "w", encoding="utf-8") as file:
                file.write(describe.format(name="zeta"))
            with self.assertRaisesRegex(ImportError, "two cycle models named 'zeta'"):
                cycles.find_models([package], "fixture_cores")
        for name in [name for name in sys.modules if name.startswith("fixture_cores")]:
            del sys.modules[name]
        self.assertEqual(list(cycles.MODELS), sorted(cycles.MODELS))
        self.assertLessEqual({"arm926", "cortex-m0", "cortex-m3", "cortex-m7", "e31"},
                             set(cycles.MODELS))
        for name, core in cycles.MODELS.items():
            with self.subTest(name):
                self.assertEqual(core.name, name)
                self.assertIs(cycles.model(name), core)

    def test_examples_lines_are_read_or_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "core.S")
            cases = {
                "@= a a_end: cortex-m3 4, cortex-m4 3 3..4 (L5 L6)\n":
                    ({("core.S", "a", "a_end"): {"cortex-m3": (4, 4, 4),
                                                 "cortex-m4": (3, 3, 4)}},
                     {"cortex-m3": {"L5", "L6"}, "cortex-m4": {"L5", "L6"}}),
                "@= b b: arm926 ? 9..22\n@ a comment\n":
                    ({("core.S", "b", "b"): {"arm926": (None, 9, 22)}}, {"arm926": set()}),
            }
            for text, expected in cases.items():
                with self.subTest(text), open(path, "w") as file:
                    file.write(text)
                with self.subTest(text):
                    self.assertEqual(find_examples(folder), expected)
            for text in ("@= a: cortex-m3 4\n", "@= a b: cortex-m3 four\n"):
                with self.subTest(text), open(path, "w") as file:
                    file.write(text)
                with self.subTest(text), self.assertRaisesRegex(ValueError, "core.S:1"):
                    find_examples(folder)

    def test_every_row_is_a_class_of_instruction(self):
        # A misspelt row would leave its instructions unmodelled.
        for name in cycles.MODELS:
            with self.subTest(name):
                core = cycles.model(name)
                rows = set(core.table)
                self.assertEqual(rows - cycles.decoder(core).KINDS - {"branch_not_taken"}, set())


class Images(unittest.TestCase):
    """A model times only an image of an architecture that its core executes."""

    # (the image's ELF fixture options, its architecture, the models that may time it)
    CASES = [
        # GCC marks the ARM926EJ-S's code v5TEJ, Clang v5TE: one instruction set.
        ({"arch": 5}, "ARMv5TE", {"arm926"}),
        ({"arch": 4}, "ARMv5TE", {"arm926"}),
        ({"arch": 11, "profile": "M"}, "ARMv6-M", {"cortex-m0", "cortex-m0plus", "cortex-m3",
                                                         "cortex-m4", "cortex-m7"}),
        ({"arch": 10, "profile": "M"}, "ARMv7-M", {"cortex-m3", "cortex-m4", "cortex-m7"}),
        ({"arch": 13, "profile": "M"}, "ARMv7E-M", {"cortex-m4", "cortex-m7"}),
        ({"arch": 10, "profile": "A"}, "ARMv7-A", set()),
        ({"arch": 17, "profile": "M"}, "ARMv8-M mainline", set()),
        ({}, "ARM", set()),
        ({"machine": 183, "bits": 64}, "AArch64", set()),
        ({"machine": 62, "bits": 64}, "x86-64", set()),
        ({"machine": 243, "bits": 64}, "RV64", set()),
        ({"machine": 243, "bits": 32}, "RV32", {"e31"}),
    ]

    def test_the_image_s_architecture_decides(self):
        with tempfile.TemporaryDirectory() as folder:
            for number, (options, architecture, models) in enumerate(self.CASES):
                path = os.path.join(folder, f"{number}.elf")
                with open(path, "wb") as file:
                    file.write(elf_fixtures.elf(**options))
                with self.subTest(architecture):
                    self.assertEqual(image.architecture(path), architecture)
                    # The models that the cases know (a new core's comes with its own).
                    for name in set().union(*(known for _, _, known in self.CASES)):
                        fault = image.model_fault(cycles.model(name), path)
                        if name in models:
                            self.assertIsNone(fault)
                        else:
                            self.assertIn(f"the {name} cycle model times", fault)
                            self.assertIn(f"is built for {architecture}", fault)
            with self.assertRaisesRegex(image.Unreadable, "is not an ELF program"):
                image.architecture(__file__)
            with self.assertRaisesRegex(image.Unreadable, "cannot read"):
                image.architecture(os.path.join(folder, "none.elf"))

    def test_the_model_asked_for_else_the_build_s_else_the_core_s(self):
        build = os.path.join(HERE, "no-build", "velm.elf")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        built = os.path.join(folder.name, "velm.elf")
        with open(os.path.join(folder.name, "velm-target.json"), "w", encoding="utf-8") as file:
            json.dump({"cycle_model": "cortex-m0plus"}, file)
        run = ["run-semihosted", "--machine", "mps2-an385"]
        cases = [
            # (--cycle-model, command, VELM_QEMU_CPU, model, why none)
            ("none", run + ["--cpu", "cortex-m3", build], "",
             None, "No cycle model asked for (--cycle-model none)"),
            ("cortex-m0", run + ["--cpu", "cortex-m3", build], "", "cortex-m0", None),
            (None, run + ["--cpu", "cortex-m3", build], "", "cortex-m3", None),
            (None, run + ["--cpu=cortex-m4", build], "", "cortex-m4", None),
            (None, run + ["--cpu", "cortex-m3", build], "cortex-m4", "cortex-m4", None),
            (None, run + ["--cpu", "cortex-m33", build], "", None,
                 "No cycle model for the core cortex-m33"),
            # The build's core, which QEMU's Cortex-M0 stands in for.
            (None, run + ["--cpu", "cortex-m0", built], "", "cortex-m0plus", None),
            ("cortex-m0", run + ["--cpu", "cortex-m0", built], "", "cortex-m0", None),
            (None, run + [build], "", None, "No cycle model for this core"),
        ]
        for asked, command, environment, model, why in cases:
            with self.subTest(asked=asked, command=command, environment=environment):
                saved = os.environ.get("VELM_QEMU_CPU")
                os.environ["VELM_QEMU_CPU"] = environment
                try:
                    chosen = cyclemodel.chosen_model(asked, command, command[-1])
                finally:
                    if saved is None:
                        del os.environ["VELM_QEMU_CPU"]
                    else:
                        os.environ["VELM_QEMU_CPU"] = saved
                self.assertEqual(chosen[0], model)
                if why:
                    self.assertEqual(chosen[1], why)


class Disassembly(unittest.TestCase):
    def test_instructions_read_from_objdump(self):
        found = decode.parse_disassembly(THUMB) | decode.parse_disassembly(ARM)
        cases = {
            # address: (size, class, condition, reads, writes, registers moved)
            0x100: (2, "store_multiple", "", {13}, {13}, 2),
            0x102: (4, "load", "", {0}, {3}, 0),
            0x108: (2, "it", "", set(), set(), 0),
            0x10a: (2, "data", "ne", set(), {4}, 0),
            0x10c: (4, "load", "", {0}, {3, 0}, 0),
            0x110: (4, "multiply", "", {0, 1}, {0}, 0),
            0x114: (2, "load_multiple_pc", "", {13}, {4, 15, 13}, 2),
            0x8c24: (4, "data_register_shift", "", {0, 1, 2}, {0}, 0),
            0x8c28: (4, "load", "", {1}, {0}, 0),
            0x8c2c: (4, "load_shifted", "", {1, 2}, {0}, 0),
            0x8c30: (4, "accumulate", "", {1, 2}, {5}, 0),
            0x8c34: (4, "load_multiple", "eq", {2}, set(range(4, 12)), 8),
            0x8c38: (4, "data_pc_logical", "", {14}, {15}, 0),
            0x8c3c: (4, "load_multiple_pc", "", {13}, {4, 5, 6, 7, 8, 15, 13}, 6),
            0x8c40: (4, "load_multiple", "", {2}, {4}, 1),
            # Post-indexed by a shifted register: the base is written back.
            0x8c44: (4, "load_shifted", "", {1, 2}, {0, 1}, 0),
        }
        for address, (size, kind, condition, reads, writes, registers) in cases.items():
            with self.subTest(found[address].text):
                instruction = found[address]
                self.assertEqual((instruction.size, instruction.kind, instruction.condition,
                                  set(instruction.reads), {r for r, _ in instruction.writes},
                                  instruction.registers),
                                 (size, kind, condition, reads, writes, registers))
        self.assertTrue(found[0x106].literal)
        self.assertEqual(found[0x8c30].accumulator_reads, {5})
        self.assertEqual(dict(found[0x8c28].writes)[0], "byte")
        # Data in the code is no instruction.
        self.assertNotIn(0x116, found)
        self.assertNotIn(0x118, found)

    def test_signed_narrow_loads(self):
        # LDRSB and LDRSH, ARM and Thumb, immediate and register offsets: loads
        # whose result passes the byte-rotate and sign-extend logic.
        listing = ("    8c00:\te1d100d1 \tldrsb\tr0, [r1, #1]\n"
                   "    8c04:\te19130f2 \tldrsh\tr3, [r1, r2]\n"
                   "    8c08:\t01d100f2 \tldrsheq\tr0, [r1, #2]\n"
                   "     100:\t5e8b      \tldrsh\tr3, [r1, r2]\n"
                   "     102:\tf911 3c01 \tldrsb.w\tr3, [r1, #-1]\n"
                   "     106:\t5688      \tldrsb\tr0, [r1, r2]\n"
                   "     108:\tf9b1 0002 \tldrsh.w\tr0, [r1, #2]\n")
        found = decode.parse_disassembly(listing)
        cases = {
            # address: (size, class, condition, reads, the register written)
            0x8c00: (4, "load", "", {1}, 0),
            0x8c04: (4, "load_register", "", {1, 2}, 3),
            0x8c08: (4, "load", "eq", {1}, 0),
            0x100: (2, "load_register", "", {1, 2}, 3),
            0x102: (4, "load", "", {1}, 3),
            0x106: (2, "load_register", "", {1, 2}, 0),
            0x108: (4, "load", "", {1}, 0),
        }
        for address, (size, kind, condition, reads, written) in cases.items():
            with self.subTest(found[address].text):
                instruction = found[address]
                self.assertEqual((instruction.size, instruction.kind, instruction.condition,
                                  set(instruction.reads), instruction.address_registers),
                                 (size, kind, condition, reads, frozenset(reads)))
                self.assertEqual(dict(instruction.writes), {written: "byte"})

        # On the ARM926EJ-S a signed or narrow load's result is a cycle later
        # than a word's: the instruction that uses it next waits two cycles,
        # not one; after a conditional one, its band holds both outcomes.
        def use_after(load):
            text = (f"    8c00:\te1d100d1 \t{load}\n"
                    "    8c04:\te0800002 \tadd\tr0, r0, r2\n"
                    "    8c08:\te1a01001 \tmov\tr1, r1\n")
            timing = engine.Timing(cycles.model("arm926"), decode.parse_disassembly(text))
            return [timing.step(address) for address in (0x8c00, 0x8c04, 0x8c08)][2][:3]
        for load, cost in (("ldr\tr0, [r1, #1]", (2, 2, 2)), ("ldrsb\tr0, [r1, #1]", (3, 3, 3)),
                           ("ldrsh\tr0, [r1, r2]", (3, 3, 3)),
                           ("ldrsheq\tr0, [r1, #2]", (1, 2, 3))):
            with self.subTest(use_after=load):
                self.assertEqual(use_after(load), cost)

    def test_mnemonics_split_into_base_flags_and_condition(self):
        cases = {"bls": ("b", "", "ls"), "blt": ("b", "", "lt"), "bleq": ("bl", "", "eq"),
                 "bics": ("bic", "s", ""), "teq": ("teq", "", ""), "addseq": ("add", "s", "eq"),
                 "ldrsheq": ("ldrsh", "", "eq"), "ldmiaeq": ("ldmia", "", "eq"),
                 "movs": ("mov", "s", ""), "mrs": ("mrs", "", ""), "umulls": ("umull", "s", ""),
                 "vaddeq.f32": ("vadd", "", "eq"), "itte": ("it", "", ""),
                 "beq.n": ("b", "", "eq"), "frob": None}
        for mnemonic, expected in cases.items():
            with self.subTest(mnemonic):
                self.assertEqual(decode.split_mnemonic(mnemonic), expected)

M7_LOOP = """\
     300:\tf3bf 8f5f \tdmb\tsy
     304:\td1fc      \tbne.n\t300
     306:\tbf00      \tnop
"""


def timed(model, listing, addresses):
    """Total (low, estimate, high) of `addresses` executed in order, the
    last only completing the one before it."""
    core = cycles.model(model)
    timing = cycles.timing(core, cycles.decoder(core).parse_disassembly(listing))
    total = [0, 0, 0]
    for address in addresses:
        cost = timing.step(address)
        if cost is not None:
            total = [a + b for a, b in zip(total, cost[:3])]
    return tuple(total), timing.unmodelled


# Rule cases: made-up streams timed by a core's model, each total derived
# by hand. name: (model, listing, addresses executed in order, (low,
# estimate, high) of all but the last, which only completes the one before).
ENGINE_CASES = {
    # ARM926: POP with the PC, n + 3 .. n + 4 for n = 6 registers.
    "arm926 pop to pc": ("arm926", ARM, [0x8c3c, 0x100], (9, 10, 10)),
    # A MOV to the PC: a logical result, 3..4.
    "arm926 mov pc": ("arm926", ARM, [0x8c38, 0x9000], (3, 4, 4)),
    # A one-register LDM takes 2, as an LDM of two does.
    "arm926 ldm of one": ("arm926", ARM, [0x8c40, 0x8c44], (2, 2, 2)),
    # A conditional LDM: 1 if it fails, 8 if it passes.
    "arm926 ldmeq": ("arm926", ARM, [0x8c34, 0x8c38], (1, 4.5, 8)),
    # The byte load's result, read by the next (a 2-cycle shift by a
    # register): 1 + 2 + two cycles' wait.
    "arm926 byte load used": ("arm926", ARM, [0x8c28, 0x8c24, 0x8c28], (5, 5, 5)),
    # Cortex-M3: POP with the PC, 1 + 2 + P; a late target, estimated 3.
    "m3 pop to pc": ("cortex-m3", THUMB, [0x114, 0x100], (4, 6, 6)),
    # BX LR: Decode has LR early, P estimated 2; BX to another
    # register is late, P 3.
    "m3 bx lr": ("cortex-m3", THUMB, [0x124, 0x100], (2, 3, 4)),
    "m3 bx r3": ("cortex-m3", THUMB, [0x126, 0x100], (2, 4, 4)),
    # A literal load: 2, or 3 if it waits for the fetch.
    "m3 literal": ("cortex-m3", THUMB, [0x106, 0x108], (2, 2, 3)),
    # A literal load after a load from the data: another block (L2),
    # not pipelined but in the low end.
    "m3 literal after a load": ("cortex-m3", THUMB, [0x102, 0x106, 0x108], (3, 4, 5)),
    # Cortex-M4: integer code may run under a VDIV, FP code waits.
    "m4 vdiv then integer": ("cortex-m4", THUMB, [0x11c, 0x100], (1, 14, 14)),
    "m4 vdiv then vadd": ("cortex-m4", THUMB, [0x11c, 0x120, 0x100], (15, 15, 15)),
    # Cortex-M0: no pipelining, POP to PC 4 + N.
    "m0 loads": ("cortex-m0", THUMB, [0x106, 0x106, 0x108], (4, 4, 4)),
    "m0 pop to pc": ("cortex-m0", THUMB, [0x114, 0x100], (6, 6, 6)),
    # Cortex-M0+: the same POP a refill cycle cheaper, 3 + N.
    "m0+ pop to pc": ("cortex-m0plus", THUMB, [0x114, 0x100], (5, 5, 5)),
    # Cortex-M7: a return first seen, which the predictor misses in
    # the estimate and the high end (8 cycles), not in the low end.
    "m7 bx lr first seen": ("cortex-m7", THUMB, [0x124, 0x100], (1, 9, 9)),
    # The same return twice to one place (a PUSH of two registers, 1, in
    # between): predicted the second time.
    "m7 bx lr again": ("cortex-m7", THUMB, [0x124, 0x100, 0x124, 0x100], (3, 11, 11)),
    # A loop branch taken, taken, not taken, twice, behind a barrier
    # (which issues alone, so that nothing pairs but the NOP after the
    # untaken branch): 6 DMBs and 6 BNEs of 1 each; the two-bit
    # counter misses 3 (cold, then each exit), a one-bit history 4
    # (also the first pass after an exit): 12, 12 + 3 x 8, 12 + 4 x 8.
    "m7 predictor": ("cortex-m7", M7_LOOP, [0x300, 0x304] * 2 + [0x300, 0x304, 0x306]
                     + [0x300, 0x304] * 2 + [0x300, 0x304, 0x306], (12, 36, 44)),
}


# A rule case for each row of a core's table that no worked example reads:
# the instruction of the row's class (the only one of it in the listing)
# executed alone, followed by the next instruction or, where it writes the
# PC, by an address elsewhere; its cycles as the core's manual (for the
# Cortex-M7 its measurements) gives them for the class, with the refill P
# (1..3, estimated 2 for a target that Decode knows early and 3 for a late
# one) on the Cortex-M3/M4, and on the Cortex-M7 the predictor's miss of a
# branch first seen (8, not in the low end).
ARM_ROWS = """\
    9000:\te1a00000 \tldrd\tr0, [r1]
    9008:\te1a00000 \tqadd\tr0, r1, r2
    9010:\te1a00000 \tmcr\t15, 0, r0, cr7, cr10, {4}
    9018:\te1a00000 \tnop
    9020:\te1a00000 \tadd\tpc, pc, r0, lsl #2
    9028:\te1a00000 \tldr\tpc, [r1, r2, lsl #2]
    9030:\te1a00000 \tsmulbb\tr0, r1, r2
    9038:\te1a00000 \tmlas\tr0, r1, r2, r3
    9040:\te1a00000 \tsmlals\tr0, r1, r2, r3
    9048:\te1a00000 \tmrs\tr0, CPSR
    9050:\te1a00000 \tstr\tr0, [r1, r2]
    9058:\te1a00000 \tldr\tpc, [sp], #4
    9060:\te1a00000 \tstrd\tr0, [r1]
    9068:\te1a00000 \tswp\tr0, r1, [r2]
    9070:\te1a00000 \tumulls\tr0, r1, r2, r3
    9078:\te1a00000 \tsvc\t0x00123456
    9080:\te1a00000 \tldr\tr0, [r1, r2]
    9088:\te1a00000 \tadd\tpc, r0, #4
    9090:\te1a00000 \tpld\t[r0]
    9098:\te1a00000 \tmuls\tr0, r1, r2
    90a0:\te1a00000 \tumull\tr0, r1, r2, r3
    90a8:\te1a00000 \tumlal\tr0, r1, r2, r3
    90b0:\te1a00000 \tmsr\tCPSR_c, r0
    90b8:\te1a00000 \tldr\tpc, [r1, r2]
    90c0:\te1a00000 \tsmlalbb\tr0, r1, r2, r3
    90c8:\te1a00000 \tmsr\tCPSR_f, r0
    90d0:\te1a00000 \tblx\tr3
    90d8:\te1a00000 \tstr\tr0, [r1, r2, lsl #2]
"""
THUMB_ROWS = """\
    1000:\t4600      \tldr\tr0, [r1, r2]
    1008:\tf000 f000 \tldr.w\tr0, [r1, r2, lsl #2]
    1010:\t4600      \tnop
    1018:\t4600      \tldmia\tr1!, {r2, r3}
    1020:\t4600      \tadd\tpc, r0
    1028:\tf000 f000 \tmsr\tCPSR_f, r0
    1030:\tf000 f000 \tmrs\tr0, PSR
    1038:\tf000 f000 \tstr.w\tr0, [r1, r2, lsl #2]
    1048:\t4600      \tmov\tpc, lr
    1050:\tf000 f000 \tmsr\tPRIMASK, r0
    1058:\t4600      \tblx\tr3
    1060:\t4600      \tmuls\tr0, r1
    1068:\t4600      \twfi
    1070:\tf000 f000 \tdmb\tsy
    1078:\tf000 f000 \tisb\tsy
    1080:\t4600      \tsvc\t0
    1088:\t4600      \tstr\tr0, [r1, r2]
    1090:\t4600      \tbx\tr3
    1098:\t4600      \tcpsid\ti
    10a0:\tf000 f000 \tmul\tr0, r1, r2
    10a8:\tf000 f000 \tumull\tr0, r1, r2, r3
    10b0:\tf000 f000 \tqadd\tr0, r1, r2
    10b8:\t4600      \tcbz\tr0, 300
    10c0:\tf000 f000 \tldr.w\tpc, [sp], #4
    10c8:\tf000 f000 \tldr.w\tpc, [r1, r2]
    10d0:\tf000 f000 \tldr.w\tpc, [r1, r2, lsl #2]
    10d8:\tf000 f000 \tpld\t[r0]
    10e0:\tf000 f000 \ttbb\t[pc, r0]
    10e8:\tf000 f000 \tstrd\tr0, r1, [r2]
    10f0:\tf000 f000 \tvmov\tr0, r1, d0
    10f8:\tf000 f000 \tvstr\ts0, [r0]
    1100:\tf000 f000 \tvstr\td0, [r0]
    1108:\tf000 f000 \tvldr\ts0, [r0]
    1110:\tf000 f000 \tvldr\td0, [r0]
    1118:\tf000 f000 \tbl\t300
    1120:\tf000 f000 \tsmlal\tr0, r1, r2, r3
    1128:\tf000 f000 \tsmlabb\tr0, r1, r2, r3
    1130:\tf000 f000 \tsmlalbb\tr0, r1, r2, r3
    1140:\tf000 f000 \tldrd\tr0, r1, [r2]
    1148:\t4600      \tit\teq
    1158:\t4600      \tpop\t{r4, pc}
    1168:\tf000 f000 \tuadd8\tr0, r1, r2
    1188:\tf000 f000 \tlsl.w\tr0, r1, r2
    1190:\tf000 f000 \tadd.w\tpc, r0, r1, lsl #2
"""
ROWS = {
    # model: (listing, {row: (low, estimate, high), or one figure for all three})
    "arm926": (ARM_ROWS, {
        "accumulate_flags": 4, "accumulate_long": 3, "accumulate_long_flags": (4, 5, 5),
        "call_register": 3, "coprocessor": 1, "data_pc_arithmetic": 3,
        "data_pc_shifted": 4, "dsp_multiply": 1, "dsp_multiply_long": 2, "exception": 3,
        "load_double": 2, "load_pc": 5, "load_pc_register": 5, "load_pc_shifted": 6,
        "load_register": 1, "multiply_flags": 4, "multiply_long": 3,
        "multiply_long_flags": (4, 5, 5), "nop": 1, "preload": 1, "saturating": 1,
        "status_read": 2, "status_write": 3, "status_write_flags": 1, "store_double": 2,
        "store_register": 1, "store_shifted": 2, "swap": 2,
    }),
    "cortex-m0": (THUMB_ROWS, {
        "barrier": 4, "barrier_isb": 4, "branch_register": 3, "call_register": 3,
        "data_pc_arithmetic": 3, "data_pc_logical": 3, "data_pc_shifted": 3,
        "data_register_shift": 1, "exception": 1, "load_multiple": 3,
        "load_register": 2, "load_shifted": 2, "multiply": (1, 1, 32), "nop": 1,
        "status": 1, "status_read": 4, "status_write": 4, "status_write_flags": 4,
        "store_register": 2, "store_shifted": 2, "wait": 2,
    }),
    "cortex-m0plus": (THUMB_ROWS, {
        "barrier_isb": 3, "call_register": 2, "data_pc_arithmetic": 2,
        "data_pc_shifted": 2, "data_register_shift": 1, "exception": 1,
        "load_multiple": 3, "load_register": 2, "load_shifted": 2,
        "multiply": (1, 1, 32), "nop": 1, "status": 1, "status_write": 3,
        "status_write_flags": 3, "store_register": 2, "store_shifted": 2, "wait": 2,
    }),
    "cortex-m3": (THUMB_ROWS, {
        "barrier": 1, "barrier_isb": (2, 4, 4), "call_register": (2, 4, 4),
        "compare_branch": (2, 3, 4), "data_pc_arithmetic": (2, 4, 4),
        "data_pc_logical": (2, 4, 4), "data_pc_shifted": (2, 4, 4),
        "data_register_shift": 1, "exception": 1, "load_pc": (3, 5, 5),
        "load_pc_register": (3, 5, 5), "load_pc_shifted": (3, 5, 5), "load_shifted": 2,
        "multiply_flags": 1, "multiply_long": (3, 4, 5), "preload": 1, "saturating": 1,
        "status": (1, 1, 2), "status_read": (1, 1, 2), "status_write": (1, 1, 2),
        "status_write_flags": (1, 1, 2), "store_double": 3, "store_shifted": 2,
        "table_branch": (3, 6, 6), "wait": 1,
    }),
    "cortex-m4": (THUMB_ROWS, {
        "barrier": 1, "barrier_isb": (2, 4, 4), "branch_register": (2, 4, 4),
        "call_register": (2, 4, 4), "compare_branch": (2, 3, 4),
        "data_pc_arithmetic": (2, 4, 4), "data_pc_logical": (2, 4, 4),
        "data_pc_shifted": (2, 4, 4), "data_register_shift": 1, "exception": 1,
        "fp_load": 2, "fp_load_double": 3, "fp_move_pair": 2, "fp_store": 2,
        "fp_store_double": 3, "load_pc": (3, 5, 5), "load_pc_register": (3, 5, 5),
        "load_pc_shifted": (3, 5, 5), "load_shifted": 2, "multiply_flags": 1,
        "multiply_long": 1, "preload": 1, "saturating": 1, "status": (1, 1, 2),
        "status_read": (1, 1, 2), "status_write": (1, 1, 2),
        "status_write_flags": (1, 1, 2), "store_double": 3, "store_shifted": 2,
        "table_branch": (3, 6, 6), "wait": 1,
    }),
    "cortex-m7": (THUMB_ROWS, {
        "accumulate_long": 1, "barrier_isb": 1, "call": (1, 9, 9),
        "call_register": (1, 9, 9), "compare_branch": (1, 9, 9),
        "data_pc_arithmetic": (1, 9, 9), "data_pc_logical": (1, 9, 9),
        "data_pc_shifted": (1, 9, 9), "data_register_shift": 1, "dsp": 1,
        "dsp_multiply": 1, "dsp_multiply_long": 1, "exception": 1, "it": 1,
        "load_double": 1, "load_multiple_pc": (1, 9, 9), "load_pc": (1, 9, 9),
        "load_pc_register": (1, 9, 9), "load_pc_shifted": (1, 9, 9), "load_register": 1,
        "load_shifted": 1, "multiply_flags": 1, "multiply_long": 1, "preload": 1,
        "saturating": 1, "status": 1, "status_read": (1, 1, 2),
        "status_write": (1, 1, 2), "status_write_flags": (1, 1, 2), "store_double": 1,
        "store_register": 1, "store_shifted": 1, "table_branch": (2, 10, 10), "wait": 1,
    }),
}
ELSEWHERE = 0x4000


def _row_cases(cores):
    """ENGINE_CASES' form of ROWS."""
    cases = {}
    for model, (listing, rows) in cores.items():
        core = cycles.model(model)
        by_kind = {instruction.kind: instruction
                   for instruction in cycles.decoder(core).parse_disassembly(listing).values()}
        for row, cost in rows.items():
            instruction = by_kind[row]
            successor = ELSEWHERE if instruction.writes_pc else \
                instruction.address + instruction.size
            cases[f"{model} {row}"] = (model, listing, [instruction.address, successor],
                                       cost if isinstance(cost, tuple) else (cost,) * 3)
    return cases


ROW_CASES = _row_cases(ROWS)


class Engine(unittest.TestCase):
    def test_taken_and_untaken_refills_and_conditions(self):
        for name, (model, listing, addresses, expected) in ENGINE_CASES.items():
            with self.subTest(name):
                self.assertEqual(timed(model, listing, addresses)[0], expected)

    def test_each_row_of_a_class_alone(self):
        for name, (model, listing, addresses, expected) in ROW_CASES.items():
            with self.subTest(name):
                self.assertEqual(timed(model, listing, addresses), (expected, 0))

    def test_an_instruction_without_a_row_counts_one_and_is_told(self):
        # The Cortex-M0 has no DSP multiply-accumulate; an address with no
        # instruction is unmodelled too.
        listing = "     100:\tfb20 0001 \tsmlad\tr0, r0, r1, r0\n"
        self.assertEqual(timed("cortex-m0", listing, [0x100, 0x200, 0x300]), ((2, 2, 2), 2))

# objdump -M no-aliases lines of RV32IMAC code.
RISCV = """\
     100:\t4188                \tc.lw\ta0,0(a1)
     102:\t0505                \tc.addi\ta0,1 # 1003 <x+0xf79>
     104:\t0015c683          \tlbu\ta3,1(a1)
     108:\t02c60733          \tmul\ta4,a2,a2
     10c:\tb0002873          \tcsrrs\ta6,mcycle,zero
     110:\t00a5a0a3          \tsw\ta0,1(a1)
     114:\td565                \tc.beqz\ta0,100 <f>
     116:\t000080e7          \tjalr\tra,0(ra)
     11a:\t00008067          \tjalr\tzero,0(ra)
     11e:\t00478067          \tjalr\tzero,4(a5)
     122:\t8782                \tc.jr\ta5
     124:\t8082                \tc.jr\tra
     126:\t2015                \tc.jal\t148 <g>
     128:\tffdff06f          \tjal\tzero,100 <f>
     12c:\t852e                \tc.mv\ta0,a1
     12e:\t0001                \tc.addi\tzero,0
     130:\tc22a                \tc.swsp\ta0,4(sp)
     132:\t02c5c533          \tdiv\ta0,a1,a2
     136:\t0ff0000f          \tfence\tiorw,iorw
     13a:\t12345678          \t.word\t0x12345678
     13e:\tf6b50363          \tbeq\ta0,a1,a4 <f+0x4>
"""


# The E31's rule cases (as ENGINE_CASES), on RISCV and jumps and branches,
# each taking its successor's address; a c.nop (alu) at every other address.
# The 30 jumps go round in a ring.
_jumps = "".join(f"     {0x400 + 4 * n:x}:\ta001                \tc.j\t"
                 f"{0x400 + 4 * ((n + 1) % 30):x}\n" for n in range(30))
_branches = ("    1100:\tc111                \tc.beqz\ta0,1180\n"
             "    1200:\te111                \tc.bnez\ta0,1300\n"
             "    1900:\te111                \tc.bnez\ta0,1980\n")
_nops = "".join(f"    {a:x}:\t0001                \tc.addi\tzero,0\n"
                for a in (0x1102, 0x1180, 0x1202, 0x1300, 0x1500, 0x1902, 0x1980))
_nops += ("    1400:\t96b6                \tc.add\ta3,a3\n"
          "    1402:\t973a                \tc.add\ta4,a4\n"
          "    1600:\t9842                \tc.add\ta6,a6\n")
# 41 jumps in a ring: one more than the FE310's target buffer holds.
_long_jumps = "".join(f"    {0x2000 + 4 * n:x}:\ta001                \tc.j\t"
                      f"{0x2000 + 4 * ((n + 1) % 41):x}\n" for n in range(41))
E31_LISTING = RISCV + _jumps + _branches + _nops + _long_jumps
_ring = [0x400 + 4 * n for n in range(30)]
_long_ring = [0x2000 + 4 * n for n in range(41)]
E31_CASES = {
    # A word load's result, needed next: 1 + 1 + 1.
    "load use": ([0x100, 0x102, 0x104], (3, 3, 3)),
    # A byte's, with an instruction between: 1 + 1 + (1 + 1).
    "byte load": ([0x104, 0x12e, 0x1400, 0x1500], (4, 4, 4)),
    # The multiplier's result, and a CSR read's.
    "multiply": ([0x108, 0x132, 0x1500], (1 + 1 + 4, 1 + 1 + 4, 1 + 1 + 4)),
    "csr": ([0x10c, 0x12e, 0x1500], (2, 2, 2)),
    # A CSR read's result, needed next: 1 + 2 + 1.
    "csr use": ([0x10c, 0x1600, 0x1500], (4, 4, 4)),
    # A store, then a c.nop.
    "store": ([0x110, 0x12e, 0x1500], (2, 2, 2)),
    # A byte's result under a division's: division 1, byte load 1, the
    # division's user 1 + its wait (0, 15.5, 31), the byte's user 1 + what
    # is left of the byte's 2 (1 at the low end, none where the
    # division's wait outlasts it).
    "a byte load under a division": ([0x132, 0x104, 0x102, 0x1400, 0x1500], (5, 19.5, 35)),
    # A jump through a register, new to the target buffer: 1 + 3.
    "jump through a register": ([0x122, 0x1500], (4, 4, 4)),
    # A load's wait passes during a misprediction: the jump to f is
    # new to the target buffer (1 + 3), then the load's user, 1.
    "wait under a misprediction": ([0x100, 0x128, 0x102, 0x104], (1 + 4 + 1,) * 3),
    # A multiply's 4: 1 passes in the jump, 3 in its misprediction.
    "multiply under a misprediction": ([0x108, 0x128, 0x1402, 0x1500], (6, 6, 6)),
    # A division's result: 1 + (1 + 1..32).
    "division": ([0x132, 0x102, 0x104], (3, 18.5, 34)),
    # 30 _jumps, twice round: all new the first time (1 + 3 each);
    # the second time the FE310's 40 entries hold them all, the later
    # manual's 28 none (the oldest goes first).
    "target buffer": (_ring + _ring + [0x400], (30 * 4 + 30, 30 * 4 + 30, 30 * 4 + 30 * 4)),
    # 41 of them: the FE310's 40 entries, the oldest going first, lose
    # each jump just before it comes round again.
    "target buffer overfull": (_long_ring + _long_ring + [0x2000],
                               (41 * 4 + 41, 41 * 4 + 41 * 4, 41 * 4 + 41 * 4)),
    # Two _branches sharing a counter in the FE310's 128, not in 512:
    # B taken twice (new, then known), A not taken three times
    # (counting the shared counter down), B taken: mispredicted by
    # the FE310's tables only.
    "direction table": ([0x1200, 0x1300, 0x1200, 0x1300] + [0x1100, 0x1102] * 3
                        + [0x1200, 0x1300], (14, 17, 17)),
    # The other way round: B taken once (new: 4), not taken twice
    # (against its counter: 4, then with it: 1), A taken three times:
    # new (4); then the FE310's counter, which B left at 0, says not
    # taken (4) where A's own says taken (1); then known (1). B taken
    # last: the FE310's shared counter is at 3 now, B's own at 0.
    "shared counter": ([0x1200, 0x1300, 0x1200, 0x1202, 0x1200, 0x1202]
                       + [0x1100, 0x1180] * 3 + [0x1200, 0x1300],
                       (4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 1 + 1 + 1 + 1 + 1,
                        4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 4 + 1 + 1 + 1 + 1,
                        4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 4 + 1 + 1 + 1 + 4)),
    # A (0x1100) and C (0x1900) share a counter in 128 entries and
    # in 512, B (0x1200) shares A's in 128 only. A taken (new: 4),
    # not taken twice (against its counter: 4, then with it: 1); C
    # taken three times: new (4), then the shared counters, which A
    # left at 0, say not taken (4) where C's own says taken (1),
    # then known (1); B not taken three times (1 each), counting the
    # FE310's counter down to 0; A taken: its own counter (0) and
    # the FE310's say not taken (4), the later manual's, which C
    # left at 3, says taken (1). A c.nop (1) after each branch.
    "counter shared in 512": ([0x1100, 0x1180] + [0x1100, 0x1102] * 2
                              + [0x1900, 0x1980] * 3 + [0x1200, 0x1202] * 3
                              + [0x1100, 0x1180],
                              (5 + 5 + 2 + 5 + 2 + 2 + 6 + 1,
                               5 + 5 + 2 + 5 + 5 + 2 + 6 + 4,
                               5 + 5 + 2 + 5 + 5 + 2 + 6 + 4)),
    # Returns: a call (new, 1 + 3) then its return by the stack (1);
    # a return with an empty stack is mispredicted.
    "return stack": ([0x126, 0x124, 0x128], (4 + 1, 4 + 1, 4 + 1)),
    "empty return stack": ([0x124, 0x128], (4, 4, 4)),
    # A call through a register (new) and its return.
    "call through a register": ([0x116, 0x124, 0x11a], (4 + 1, 4 + 1, 4 + 1)),
}


class RiscV(unittest.TestCase):
    def test_instructions_read_from_objdump(self):
        found = riscv.parse_disassembly(RISCV)
        multiplier = riscv.MULDIV_UNIT
        cases = {
            # address: (size, class, reads, writes)
            0x100: (2, "load_word", {11}, {10}),
            0x102: (2, "alu", {10}, {10}),       # c.addi reads its destination
            0x104: (4, "load_subword", {11}, {13}),
            0x108: (4, "multiply", {12, multiplier}, {14, multiplier}),
            0x10c: (4, "csr", set(), {16}),        # the CSR's name is no register
            0x110: (4, "store", {10, 11}, set()),
            0x114: (2, "branch", {10}, set()),
            0x116: (4, "call_register", {1}, {1}),
            0x11a: (4, "return", {1}, set()),      # x0 is never written
            0x11e: (4, "jump_register", {15}, set()),
            0x122: (2, "jump_register", {15}, set()),
            0x124: (2, "return", {1}, set()),
            0x126: (2, "call", set(), {1}),
            0x128: (4, "jump", set(), set()),
            0x12c: (2, "alu", {11}, {10}),         # c.mv does not read its destination
            0x12e: (2, "alu", set(), set()),       # c.nop
            0x130: (2, "store", {2, 10}, set()),
            0x132: (4, "divide", {11, 12, multiplier}, {10, multiplier}),
            0x136: (4, "fence", set(), set()),
            # A branch to 0xa4 reads no a4.
            0x13e: (4, "branch", {10, 11}, set()),
        }
        for address, (size, kind, reads, writes) in cases.items():
            with self.subTest(found[address].text):
                instruction = found[address]
                self.assertEqual((instruction.size, instruction.kind, set(instruction.reads),
                                  {r for r, _ in instruction.writes}),
                                 (size, kind, reads, writes))
        self.assertEqual(dict(found[0x104].writes)[13], "subword")
        self.assertEqual(found[0x102].text, "c.addi a0,1")
        self.assertNotIn(0x13a, found)
        self.assertIsNone(riscv.decode(0x200, 4, "frob", "a0,a1"))

    def test_e31_rules(self):
        for name, (addresses, expected) in E31_CASES.items():
            with self.subTest(name):
                self.assertEqual(timed("e31", E31_LISTING, addresses), (expected, 0))
        # A fence has no published timing: 1 cycle, and told.
        self.assertEqual(timed("e31", E31_LISTING, [0x136, 0x1500]), ((1, 1, 1), 1))
        # It passes a cycle of a multiply's 4: 1 + 1 + (1 + 3).
        self.assertEqual(timed("e31", E31_LISTING, [0x108, 0x136, 0x1402, 0x1500]),
                         ((6, 6, 6), 1))

    def test_the_direction_counters_saturate(self):
        """Two bits a branch, from 1: taken three times saturates at 3, so
        two not taken bring it to 1, below the prediction of taken; not
        taken twice saturates at 0, so the second of two taken is missed
        still, and the third of three is not."""
        from velm.cycles import inorder
        branch = dataclasses.make_dataclass("Branch", ["address", "kind", "size"])(
            0x1000, "branch", 2)
        taken, not_taken = 0x2000, 0x1002
        cases = [
            # (where the branch goes, in turn; whether the last was mispredicted)
            ([taken] * 3 + [not_taken] * 2 + [taken], True),
            ([taken] * 3 + [not_taken] + [taken], False),
            ([not_taken] * 2 + [taken] * 2, True),
            ([not_taken] * 4 + [taken] * 3, False),
        ]
        for outcomes, missed in cases:
            with self.subTest(outcomes=outcomes):
                predictor = inorder.Predictor(btb=8, bht=128, ras=2)
                for next_address in outcomes[:-1]:
                    predictor.mispredicted(branch, next_address)
                self.assertEqual(predictor.mispredicted(branch, outcomes[-1]), missed)


class Counting(unittest.TestCase):
    class FakeTiming:
        """Costs each instruction its address's last hex digit, once its
        successor is seen, as a model's Timing does."""

        def __init__(self):
            self.last = None

        def step(self, address):
            last, self.last = self.last, address
            return None if last is None else (last % 16, last % 16, last % 16 + 1)

    def test_an_instruction_s_cycles_are_its_own_function_s(self):
        # main calls Func_1 (2 instructions) and the comparison, known by its
        # start only, whose code counts until the log returns to main.
        symbols = {"Func_1": (0x100, 0x108), "main": (0x200, 0x210), "strcmp": (0x300, 0x300)}
        addresses = [0x201, 0x202, 0x101, 0x102, 0x203, 0x300, 0x704, 0x205, 0x206]
        lines = [f"Trace 0: 0x7f0000 [00000400/{a:08x}/00000020/ff000201] \n".encode()
                 for a in addresses]
        total, own, calls, sums = trace.count_trace(lines, symbols, 0, self.FakeTiming())
        # The last instruction has no successor yet, so no cost.
        self.assertEqual(sums["main"], [1 + 2 + 3 + 5, 1 + 2 + 3 + 5, 2 + 3 + 4 + 6])
        self.assertEqual(sums["Func_1"], [1 + 2, 1 + 2, 2 + 3])
        self.assertEqual(sums["strcmp"], [0 + 4, 0 + 4, 1 + 5])
        self.assertEqual(sums[None], [0, 0, 0])

    def test_between_counts_from_start_to_the_next_stop(self):
        addresses = [0x10, 0x14, 0x18, 0x14, 0x18, 0x1c, 0x14, 0x20]
        lines = [f"Trace 0: 0x7f0000 [00000400/{a:08x}/00000020/ff000201] \n".encode()
                 for a in addresses]
        cases = {
            # (start, stop): (instructions, their cycles as FakeTiming costs them)
            (0x14, 0x1c): (4, [4 + 8 + 4 + 8] * 2 + [4 + 8 + 4 + 8 + 4]),
            # One pass of a loop: the same symbol as start and stop.
            (0x14, 0x14): (2, [4 + 8] * 2 + [4 + 8 + 2]),
            (0x18, 0x20): (5, [8 + 4 + 8 + 12 + 4] * 2 + [8 + 4 + 8 + 12 + 4 + 5]),
        }
        for (start, stop), (instructions, sums) in cases.items():
            with self.subTest(start=start, stop=stop):
                self.assertEqual(trace.count_between(lines, start, stop, self.FakeTiming()),
                                 (instructions, sums, 0))
        self.assertIsNone(trace.count_between(lines, 0x20, 0x14))
        self.assertEqual(trace.count_between(lines, 0x14, 0x1c), (4, None, 0))
        # Only the interval's unmodelled instructions count: here 0x10, before
        # it, and 0x18 twice inside it.
        listing = ("      14:\t4b02      \tldr\tr3, [pc, #8]\n"
                   "      1c:\t4b02      \tldr\tr3, [pc, #8]\n")
        timing = cycles.timing(cycles.model("cortex-m3"), decode.parse_disassembly(listing))
        self.assertEqual(trace.count_between(lines, 0x14, 0x1c, timing)[2], 2)

    def test_the_command_refuses_in_one_line(self):
        cases = {
            "a model for a native program": (["--cycle-model", "arm926", "velm"],
                                             "give --nm"),
            "--between without --nm": (["--between", "a", "b", "velm"], "give --nm"),
            "an unknown model": (["--nm", "nm", "--cycle-model", "cortex-z9", "velm"],
                                 "no cycle model 'cortex-z9'"),
            "a run script without --nm": (["port/semihosting/run-semihosted", "velm.elf"],
                                          "run-semihosted runs the program under an emulator: "
                                          "give --nm"),
            # Its own options after the program alone are read as options.
            "--timeout 0 after the program": (["velm", "--timeout", "0"],
                                              "argument --timeout: '0' must be a number above 0"),
            "--timeout=0 after the program": (["velm", "--timeout=0"],
                                              "argument --timeout: '0' must be a number above 0"),
            "a model after a native program": (["velm", "--cycle-model", "arm926"],
                                               "give --nm"),
        }
        for name, (argv, message) in cases.items():
            with self.subTest(name):
                error = io.StringIO()
                with contextlib.redirect_stderr(error):
                    status = velm_count.main(argv)
                self.assertEqual(status, 2)
                self.assertIn(message, error.getvalue())
                self.assertEqual(len(error.getvalue().strip().splitlines()), 1)
        with tempfile.TemporaryDirectory() as folder:
            arm = os.path.join(folder, "velm.elf")
            with open(arm, "wb") as file:
                file.write(elf_fixtures.elf(arch=5))
            error = io.StringIO()
            with contextlib.redirect_stderr(error):
                self.assertEqual(velm_count.main([arm]), 2)
            self.assertEqual(error.getvalue(),
                             f"velm-count: {arm} is built for ARMv5TE, not for this host: "
                             "give --nm (its toolchain's nm) and its run script, to count it "
                             "through the emulator's execution log (see velm-count --help)\n")
        with self.assertRaisesRegex(CountingFailed, "cannot run /nonexistent/objdump"):
            cyclemodel.CycleModel("arm926", sys.executable, "/nonexistent/objdump")
        with self.assertRaisesRegex(CountingFailed, "found no instructions|failed on"):
            cyclemodel.CycleModel("arm926", __file__, "objdump")

    def test_the_build_names_its_model(self):
        cases = {"a modelled core": ('{"cycle_model": "cortex-m3"}', "cortex-m3"),
                 "a core without a model": ('{"cycle_model": ""}', None),
                 "an older build": ('{"program": "velm"}', None),
                 "no description": (None, None)}
        for name, (description, model) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if description is not None:
                    with open(os.path.join(folder, "velm-target.json"), "w") as file:
                        file.write(description)
                self.assertEqual(cyclemodel.build_cycle_model(os.path.join(folder, "velm.elf")),
                                 model)

    def test_a_board_s_build_is_run_on_its_board(self):
        board = {"name": "hifive1", "qemu": "qemu-system-riscv32", "qemu_machine": "sifive_e"}
        cases = {"a board's build": ({"cycle_model": "e31", "board": board}, board),
                 "another build": ({"cycle_model": "e31"}, None),
                 "a board without its emulator": ({"board": {"name": "x"}}, None)}
        for name, (description, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "velm-target.json"), "w") as file:
                    json.dump(description, file)
                self.assertEqual(running.build_board(os.path.join(folder, "velm.elf")),
                                 expected)
        # A board's image never exits, which --between needs: refused.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "velm-target.json"), "w") as file:
                json.dump({"board": board}, file)
            error = io.StringIO()
            with contextlib.redirect_stderr(error):
                status = velm_count.main(["--nm", "nm", "--between", "a", "b",
                                        os.path.join(folder, "velm.elf")])
            self.assertEqual(status, 2)
            self.assertIn("a board's image never does", error.getvalue())
            self.assertEqual(len(error.getvalue().strip().splitlines()), 1)


def parse_options():
    args = sys.argv
    for name, width in (("--model", 1), ("--compiler", 1), ("--flags", 1), ("--nm", 1),
                        ("--memory", 2)):
        if name in args:
            at = args.index(name)
            values = args[at + 1:at + 1 + width]
            OPTIONS[name[2:]] = values[0] if width == 1 else values
            del args[at:at + 1 + width]


if __name__ == "__main__":
    parse_options()
    Examples.run_script = velm_program.program_command()
    if "model" not in OPTIONS:
        del Examples
    unittest.main()
