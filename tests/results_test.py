"""velm-matrix compare and report, and what they stand on: the results
files' reader (schema 3), the gate, the report's labels and per-host axes, its
results page (--html: content, escaping, refusals; results_page_browser_test.py
renders it in a browser), the chart's legend and number formats. Fixtures:
tests/fixtures/results/.

Usage: results_test.py [unittest options]
"""

import concurrent.futures
import copy
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import xml.etree.ElementTree as ET

from velm_package import HERE, ROOT
import page_dom
from velm import formats, stats, terminal, workload
from velm.results import provenance, schema
from velm.views import chart, page, summary
from velm.views import report
from velm.views import table
from velm.cli import Usage

MATRIX = os.path.join(ROOT, "tools", "velm-matrix")
FIXTURES = os.path.join(HERE, "fixtures", "results")
SVG = "{http://www.w3.org/2000/svg}"


def fixture_path(name):
    return os.path.join(FIXTURES, name)


def fixture(name):
    with open(fixture_path(name), encoding="utf-8") as file:
        return json.load(file)


def write(folder, name, document):
    """A results file; NaN and infinities are written as JSON's extensions."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as file:
        if isinstance(document, str):
            file.write(document)
        else:
            json.dump(document, file)
    return path


def velm_matrix(*arguments, **options):
    return subprocess.run([sys.executable, MATRIX, *arguments], capture_output=True, text=True,
                          check=False, timeout=120, **options)


def velm_matrix_side_by_side(argument_lists):
    """velm-matrix with each list of arguments, run side by side: its start
    costs a third of a second."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(lambda arguments: velm_matrix(*arguments), argument_lists))


def runs(rates):
    return [{"runs_per_second": rate, "microseconds": round(1e6 / rate, 1), "count": 1000,
             "cpu_seconds": 1000 / rate + 0.002, "startup_seconds": 0.002,
             "interval_seconds": 1000 / rate, "wall_seconds": 1000 / rate + 0.01, "cpu": 3,
             "round": index + 1} for index, rate in enumerate(rates)]


def configuration(name, rates, instructions=223.0, code=2739, status="ok", kind="native",
                  **fields):
    """A configuration of schema 3, from the fixture's first one."""
    config = copy.deepcopy(fixture("host-a.json")["configurations"][0])
    config.update(name=name, kind=kind, status=status, runs=runs(rates), timed=bool(rates),
                  rating=stats.summary(rates) if rates and status == "ok" else None)
    config["counts"]["instructions_per_run"] = instructions
    config["size"]["workload_code_bytes"] = code
    if status == "FAILED":
        config.update(reason="calls per run: Func_1 is called 2 times a run, not 3",
                      failed_phase="calls")
    config.update(fields)
    return config


def interrupted(name, rates, instructions=223.0, **fields):
    """A configuration whose rated rounds a signal stopped after len(rates)."""
    config = configuration(name, rates, instructions, status="interrupted",
                           reason=f"stopped by signal 2 after {len(rates)} of 5 rounds",
                           **fields)
    config["rating"] = stats.summary(rates) if rates else None
    config["phases"]["rating"] = {"status": "interrupted", "detail": config["reason"]}
    return config


def modelled(name, cycles, instructions=285.0, rates=(), model="cortex-m4", **fields):
    """An emulated configuration whose core's model estimated `cycles`
    (low, estimate, high) a run."""
    config = configuration(name, list(rates), instructions, kind="emulated", **fields)
    low, estimate, high = cycles

    def band(low, estimate, high):
        return {"low": low, "estimate": estimate, "high": high}
    config["counts"]["cycles"] = {
        "model": model, "core": "Cortex-M4", "assumptions": "zero-wait-state memory",
        "cycles": band(low, estimate, high),
        "cycles_per_instruction": band(low / instructions, estimate / instructions,
                                       high / instructions),
        "runs_per_second_per_mhz": band(1e6 / high, 1e6 / estimate, 1e6 / low),
        "own": {}, "unmodelled": 0}
    return config


def document(configurations, **provenance):
    data = fixture("host-a.json")
    data["provenance"].update(provenance)
    data["configurations"] = configurations
    data["baseline"] = None
    return data


# The statistics.


# compare.


COMPARE_HEADINGS = ("configuration", "new / old runs/s", "interval", "verdict",
                    "instructions per run", "code / text (bytes)",
                    "new / old runs/s per MHz (band ends)")


def compare_table(stdout):
    """compare's terminal table read back by its columns (the dashes under
    the headings give their places), each row written as a Markdown row of
    every column (a column left out, empty in every row, as empty cells),
    after checking that every line of the output fits 160 columns and that
    each cell stays in its column."""
    lines = stdout.splitlines()
    assert max(map(len, lines)) <= 160, stdout
    rule = next(index for index, line in enumerate(lines) if re.fullmatch(r"[- ]+", line))
    spans = [match.span() for match in re.finditer(r"-+", lines[rule])]
    headings = [" ".join(line[start:end].strip() for line in lines[:rule]
                         if line[start:end].strip()) for start, end in spans]
    assert set(headings) <= set(COMPARE_HEADINGS), headings
    rows = []
    for line in lines[rule + 1:]:
        if not line:
            break
        cells = dict.fromkeys(COMPARE_HEADINGS, "")
        for heading, (start, end) in zip(headings, spans):
            # Nothing between the columns but their gap.
            assert line[end:end + 2].strip() == "", line
            cells[heading] = line[start:end].strip()
        rows.append("| " + " | ".join(cells.values()) + " |")
    return "\n".join(rows)


class Compare(unittest.TestCase):
    def compare(self, old, new, *options, **provenance):
        with tempfile.TemporaryDirectory() as folder:
            old_path = write(folder, "old.json", document(old))
            new_path = write(folder, "new.json", document(new, **provenance))
            result = velm_matrix("compare", *options, old_path, new_path)
        self.assertNotIn("Traceback", result.stderr)
        return result

    def test_gate(self):
        steady = [100, 101, 102, 103, 104]
        old_set = [100, 101, 102, 103, 104]
        slower_by_20_7 = [83, 83.5, 84, 84.2, 84.4, 84.6, 84.8, 85, 85.5, 86]
        a = configuration("a", steady)
        emulated = configuration("e", [], kind="emulated")
        cases = [
            # (name, old, new, PCT, exit status, in the table, in the gate's messages)
            # A rating 82 against 102: 19.6% lower in runs per second (the time
            # of a run 24.4% longer, which the gate does not say).
            ("19.6% lower", [a], [configuration("a", [80, 81, 82, 83, 84])], "5", 1,
             "| slower |", "a rates 19.6% lower in runs per second, significantly"),
            ("19.6% lower, under 20%", [a], [configuration("a", [80, 81, 82, 83, 84])], "20",
             0, "| slower |", None),
            ("half the rating", [a], [configuration("a", [50, 50.5, 51, 51.5, 52])], "5", 1,
             "| 0.500 |", "a rates 50.0% lower in runs per second"),
            ("slower, but under 5%", [a], [configuration("a", [97, 98, 99, 100, 101])], "5", 0,
             "| slower |", None),
            ("no change", [a], [configuration("a", [99, 101, 102, 103, 105])], "5", 0,
             "| no significant change |", None),
            ("one instruction more", [a], [configuration("a", steady, 224.0)], "5", 1,
             "| +1 |", "a executes +1 instructions a run"),
            ("faster, fewer instructions", [a], [configuration("a", [120, 121, 122, 123, 124],
                                                               222.0)], "5", 0, "| faster |",
             None),
            # 84.5 against 102: 17.2% lower.
            ("5 against 10, 17.2% lower", [configuration("a", old_set)],
             [configuration("a", slower_by_20_7)], "17", 1, "| slower |",
             "a rates 17.2% lower in runs per second"),
            ("5 against 10, under the limit", [configuration("a", old_set)],
             [configuration("a", slower_by_20_7)], "18", 0, "| slower |", None),
            ("3 against 3, 1000 times slower", [configuration("a", [1000, 1001, 1002])],
             [configuration("a", [1, 1.001, 1.002])], "3", 2,
             "| cannot decide: 3 runs against 3 |", "a: cannot decide: 3 runs against 3"),
            ("1 against 1", [configuration("a", [100])], [configuration("a", [100])], "3", 2,
             "| a | 1.000 |  | cannot decide: 1 run against 1 |", "cannot decide"),
            ("ok, then FAILED", [a], [configuration("a", steady, status="FAILED")], "3", 1,
             "| old ok, new FAILED |",
             "a is ok in the old results and FAILED in the new: calls per run"),
            ("ok, then missing", [a, configuration("b", steady)], [configuration("b", steady)],
             "3", 1, "| only in the old results |",
             "a is ok in the old results and missing in the new"),
            ("FAILED, then missing", [configuration("a", steady, status="FAILED"),
                                      configuration("b", steady)],
             [configuration("b", steady)], "3", 0, "| only in the old results |", None),
            ("FAILED, then ok", [configuration("a", steady, status="FAILED")], [a], "3", 0,
             "| old FAILED, new ok |", None),
            ("nothing in common", [a], [configuration("b", steady)], "3", 2,
             "| only in the new results |", "no configuration in common"),
            ("emulated, counted alike", [emulated], [copy.deepcopy(emulated)], "3", 0,
             "| e |  |  | not timed | +0 |", None),
            ("emulated, counted higher", [emulated],
             [configuration("e", [], 224.5, kind="emulated")], "3", 1, "| +1.50 |",
             "e executes +1.50 instructions a run"),
            ("timed in the old only", [a], [configuration("a", [])], "3", 2,
             "| timed only in the old results |", "a: timed only in the old results"),
            ("timed in the new only", [configuration("a", [])], [a], "3", 2,
             "| timed only in the new results |", "a: timed only in the new results"),
            ("emulated, timed in the old only", [configuration("e", [1, 2, 3, 4, 5],
                                                               kind="emulated")],
             [copy.deepcopy(emulated)], "3", 0, "| timed only in the old results |", None),
            ("counted in the old only", [a], [not_counted(())(configuration("a", steady))], "3", 2,
             "| no significant change |", "a: instructions per run counted only in the old"),
            # The emulator's speed on the host, timed on both sides, is no figure of
            # the build: shown, not judged.
            ("emulated, timed, the emulator slower", [configuration("e", steady,
                                                                    kind="emulated")],
             [configuration("e", [80, 81, 82, 83, 84], kind="emulated")], "3", 0,
             "| slower (the emulator's speed, not judged) | +0 |", None),
            ("emulated, timed, 3 against 3", [configuration("e", [1, 2, 3], kind="emulated")],
             [configuration("e", [1, 2, 3], kind="emulated")], "3", 0,
             "| cannot decide: 3 runs against 3 (the emulator's speed, not judged) |", None),
            # A modelled core's cycles are its speed: runs per second per MHz,
            # end for end of the band.
            ("cycles alike", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (440, 497.5, 556))], "3", 0, "| 1.000 (1.000 to 1.000) |", None),
            ("1.5 times the cycles", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (660, 746.25, 834))], "3", 1, "| 0.667 (0.667 to 0.667) |",
             "m rates 33.3% lower in runs per second per MHz, estimated (33.3% at the band's "
             "low end, 33.3% at its high end)"),
            ("cycles 2% more, under 3%", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (448.8, 507.45, 567.12))], "3", 0, "| 0.980 (0.980 to 0.980) |",
             None),
            ("cycles more at one end of the band only", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (445, 530, 600))], "3", 2, "| 0.939 (0.989 to 0.927) |",
             "m rates 6.1% lower in runs per second per MHz, estimated (1.1% at the band's low "
             "end, 7.3% at its high end): lower by more than 3% only at some ends of the band"),
            ("cycles fewer", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (400, 450, 500))], "3", 0, "| 1.106 (1.100 to 1.112) |", None),
            ("cycles of another model", [modelled("m", (440, 497.5, 556))],
             [modelled("m", (440, 497.5, 556), model="cortex-m3")], "3", 2, "| +0 | +0 / +0 |  |",
             "m: cycles estimated by the cortex-m4 model in the old results and by the "
             "cortex-m3 model in the new"),
            ("cycles in the old only", [modelled("m", (440, 497.5, 556))],
             [configuration("m", [], 285.0, kind="emulated")], "3", 2, "| +0 | +0 / +0 |  |",
             "m: cycles per run estimated only in the old results"),
            # A run stopped by a signal: its rounds decide nothing.
            ("interrupted in the new", [a], [interrupted("a", [50, 51, 52])], "3", 2,
             "| interrupted in the new results | +0 |",
             "a: cannot decide: its rated runs were interrupted in the new results"),
            ("interrupted in both, before any round ended", [interrupted("a", [])],
             [interrupted("a", [])], "3", 2, "| interrupted in the old and the new results |",
             "a: cannot decide: its rated runs were interrupted in the old and the new results"),
            ("interrupted, and an instruction more", [a], [interrupted("a", steady, 224.0)],
             "3", 1, "| +1 |", "a executes +1 instructions a run"),
            # A board's long name and a long verdict: the verdict is cut to fit
            # 160 columns, the gate's message says it whole.
            ("a long name, an undecided verdict",
             [modelled("stm32f4 on QEMU netduinoplus2 (emulated)",
                       (440, 497.5, 556), rates=[1, 2, 3])],
             [modelled("stm32f4 on QEMU netduinoplus2 (emulated)",
                       (445, 530, 600), rates=[1, 2, 3])], "3", 2,
             "| stm32f4 on QEMU netduinoplus2 (emulated) | 1.000 | 0.333 to 3.000 | "
             "cannot decide: 3 runs against 3 (the em… | +0 | +0 / +0 | 0.939 (0.989 to 0.927) |",
             "stm32f4 on QEMU netduinoplus2 (emulated) rates 6.1% lower in "
             "runs per second per MHz, estimated (1.1% at the band's low end, 7.3% at its high "
             "end): lower by more than 3% only at some ends of the band"),
            ("a fault outweighs an undecided", [a, configuration("b", [1, 2, 3])],
             [configuration("a", steady, 230.0), configuration("b", [1, 2, 3])], "3", 1,
             "| cannot decide: 3 runs against 3 |", "a executes +7 instructions a run"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            commands = []
            for index, (_, old, new, percent, *_) in enumerate(cases):
                files = [write(folder, f"{index}-old.json", document(old)),
                         write(folder, f"{index}-new.json", document(new))]
                commands += [["compare", "--fail-on-slowdown", percent, *files],
                             ["compare", *files]]
            outcomes = velm_matrix_side_by_side(commands)
        for index, (name, _, _, _, status, shown, message) in enumerate(cases):
            with self.subTest(name):
                result, ungated = outcomes[2 * index], outcomes[2 * index + 1]
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(shown, compare_table(result.stdout))
                if message:
                    # Said whole, in lines that fit 160 columns.
                    self.assertLessEqual(max(map(len, result.stderr.splitlines())), 160)
                    self.assertIn(message, " ".join(result.stderr.split()))
                else:
                    self.assertEqual(result.stderr, "")
                # Without the gate, compare shows the same table and passes.
                self.assertEqual(ungated.returncode, 0, ungated.stderr)
                self.assertEqual(ungated.stdout, result.stdout)

    def test_size_and_instruction_changes_and_changed_provenance(self):
        result = self.compare([configuration("a", [1, 2, 3, 4], 223.0, 2739)],
                              [configuration("a", [1, 2, 3, 4], 220.5, 2700,
                                             compiler_version="g++ (Debian 13.2.0-4) 13.2.0")],
                              host_processor="another cpu")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("| -2.50 | -39 / +0 |", compare_table(result.stdout))
        self.assertIn("warning: a: the compiler version differs: g++ (Debian 12.2.0-14) 12.2.0 "
                      "and g++ (Debian 13.2.0-4) 13.2.0", result.stderr)
        self.assertIn("warning: the host processors differ: AMD EPYC 7763 64-Core Processor "
                      "and another cpu", result.stderr)

    def test_fixture_files_compare(self):
        result = velm_matrix("compare", "--fail-on-slowdown", "3", fixture_path("host-a.json"),
                             fixture_path("host-a-later.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        table = compare_table(result.stdout)
        self.assertIn("| host:g++:-O2 | 1.028 | 1.014 to 1.042 | faster | +0 | +0 / +0 |",
                      table)
        self.assertIn("| arm926:arm-none-eabi-g++:-O2 |  |  | not timed | +0 | +0 / +0 |",
                      table)
        self.assertIn("| cortex-m0:arm-none-eabi-g++:-O2 |  |  | old FAILED, new FAILED |",
                      table)
        # The table and its note fit the terminal's 160 columns.
        self.assertLessEqual(max(map(len, result.stdout.splitlines())), 160)
        self.assertIn("Verdict: the exact two-sided Mann-Whitney U test", result.stdout)


# The results files' reader.


def mutated(change):
    """host-a.json with one change: a function of the document, or raw text."""
    data = fixture("host-a.json")
    return change(data) if callable(change) else change


def setting(path, value):
    """A change that sets (or, with DELETE, removes) the key at `path`."""
    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        if value is DELETE:
            del target[path[-1]]
        else:
            target[path[-1]] = value
        return data
    return change


DELETE = object()
G = ("configurations", 0)         # host:g++:-O2
RUN = G + ("runs", 1)
A = ("configurations", 3)         # arm926:arm-none-eabi-g++:-O2, emulated
CYCLES = A + ("counts", "cycles")


def band(low, estimate, high):
    return {"low": low, "estimate": estimate, "high": high}


def with_cycles(data):
    """host-a.json with the arm926 configuration's cycles, as its model gives them."""
    instructions = data["configurations"][3]["counts"]["instructions_per_run"]
    low, estimate, high = 520.5, 525.65, 531.25
    data["configurations"][3]["counts"]["cycles"] = {
        "model": "arm926", "core": "ARM926EJ-S", "assumptions": "every access hits the caches",
        "cycles": band(low, estimate, high),
        "cycles_per_instruction": band(low / instructions, estimate / instructions,
                                       high / instructions),
        "runs_per_second_per_mhz": band(1e6 / high, 1e6 / estimate, 1e6 / low),
        "own": {"main": band(100.0, 101.5, 103.0)}, "unmodelled": 0}
    return data


def cycled(change):
    """A change of host-a.json with the arm926 configuration's cycles."""
    return lambda data: change(with_cycles(data))


def not_counted(at):
    """A change that leaves the configuration at `at` uncounted, as where
    valgrind is not installed: its counting phases skipped, no counts."""
    def change(data):
        config = data
        for key in at:
            config = config[key]
        config["counts"] = None
        for phase in ("calls", "instructions"):
            config["phases"][phase] = {"status": "skipped", "detail": "valgrind not installed"}
        return data
    return change


def not_sized(at):
    """A change that leaves the configuration at `at` with its size unread."""
    return lambda data: setting(at + ("size",), None)(setting(
        at + ("phases", "size"), {"status": "skipped", "detail": None})(data))


MALFORMED = [
    # (what, change, part of the one line)
    ("a string where a number stands", setting(RUN + ("runs_per_second",), "36e6"),
     "configuration 'host:g++:-O2': runs[1].runs_per_second is \"36e6\", not a finite number "
     "above 0"),
    ("no counts", setting(G + ("counts",), DELETE), "configurations[0] has no 'counts'"),
    ("no size", setting(G + ("size",), DELETE), "configurations[0] has no 'size'"),
    ("size without text", setting(G + ("size", "text"), DELETE), "size has no 'text'"),
    ("NaN", setting(RUN + ("runs_per_second",), float("nan")),
     "runs[1].runs_per_second is NaN, not a finite number above 0"),
    ("negative runs per second", setting(RUN + ("runs_per_second",), -36e6),
     "runs_per_second is -36000000.0, not a finite number above 0"),
    ("zero runs per second", setting(RUN + ("runs_per_second",), 0),
     "runs_per_second is 0, not a finite number above 0"),
    ("infinite runs per second", setting(RUN + ("runs_per_second",), float("inf")),
     "runs_per_second is Infinity, not a finite number above 0"),
    ("a number too large for a float", lambda data: json.dumps(data).replace(
        '"runs_per_second": 36400000.0', '"runs_per_second": 1e400', 1),
     "runs[1].runs_per_second is Infinity"),
    ("negative run count", setting(RUN + ("count",), -3),
     "runs[1].count is -3, not an integer of at least 1"),
    ("a fractional run count", setting(G + ("count",), 2.5e8),
     "count is 250000000.0, not an integer of at least 1 or null"),
    ("a Boolean for a number", setting(("provenance", "repeat"), True),
     "provenance.repeat is true, not an integer of at least 1"),
    ("a Boolean for a fraction", setting(("provenance", "min_seconds"), True),
     "provenance.min_seconds is true, not a finite number above 0"),
    ("a processor by name", setting(("provenance", "cpus"), ["cpu0"]),
     "provenance.cpus[0] is \"cpu0\", not an integer of at least 0"),
    ("negative processor time", setting(RUN + ("cpu_seconds",), -1.0),
     "runs[1].cpu_seconds is -1.0, not a finite number of at least 0"),
    ("a processor of -1", setting(RUN + ("cpu",), -1),
     "runs[1].cpu is -1, not an integer of at least 0 or null"),
    ("a round of -1", setting(RUN + ("round",), -1),
     "runs[1].round is -1, not an integer of at least 0"),
    ("a note that is no text", setting(G + ("note",), 5), "note is 5, not a string or null"),
    ("configurations: [1, 2]", setting(("configurations",), [1, 2]),
     "configurations[0] is 1, not an object"),
    ("configurations: an object", setting(("configurations",), {}),
     "configurations is {}, not a list"),
    ("provenance: []", setting(("provenance",), []), "provenance is [], not an object"),
    ("provenance without a date", setting(("provenance", "date"), DELETE),
     "provenance has no 'date'"),
    ("schema 2", setting(("schema_version",), 2),
     "it is of schema_version 2; this velm-matrix reads schema_version 3 and 4 only"),
    ("schema 5", setting(("schema_version",), 5), "it is of schema_version 5"),
    ("schema 4 without the machine's state", setting(("schema_version",), 4),
     "provenance has no 'aslr'"),
    ("schema as a string", setting(("schema_version",), "3"), "it is of schema_version \"3\""),
    ("schema as a fraction", setting(("schema_version",), 3.0), "it is of schema_version 3.0"),
    ("no schema", setting(("schema_version",), DELETE), "the file has no 'schema_version'"),
    ("an empty name", setting(G + ("name",), ""), "configurations[0].name is empty"),
    ("a status of another name", setting(G + ("status",), "passed"),
     "status is \"passed\", not 'ok' or 'FAILED'"),
    ("FAILED without a reason", setting(G + ("status",), "FAILED"),
     "reason is null, not a string"),
    ("an unknown phase failed", setting(G + ("failed_phase",), "linking"),
     "failed_phase is \"linking\", not 'build' or"),
    ("a phase missing", setting(G + ("phases", "report"), DELETE), "phases has no 'report'"),
    ("a kind of another name", setting(G + ("kind",), "simulated"),
     "kind is \"simulated\", not 'native' or 'emulated'"),
    ("a call count as text", setting(G + ("counts", "calls_per_run", "Proc_1"), "1"),
     "counts.calls_per_run.Proc_1 is \"1\""),
    ("the interval of one run", lambda data: setting(G + ("rating",), {
        "median": 1.0, "low": 1.0, "high": 1.0, "coverage": 0.0, "n": 1})(data),
     "rating of one run has an interval"),
    ("two configurations of one name", lambda data: setting(
        ("configurations", 1, "name"), "host:g++:-O2")(data),
     "configuration 'host:g++:-O2' stands twice"),
    # Parts of one configuration that deny each other.
    ("a rating of other runs", setting(G + ("rating", "n"), 4),
     "rating.n is 4, but it has 5 runs"),
    ("runs of a configuration not timed", setting(G + ("timed",), False),
     "timed is false, but it has runs"),
    ("ok with a phase FAILED", setting(G + ("phases", "report", "status"), "FAILED"),
     "status is ok, but its phase report FAILED"),
    ("ok with calls that are not the workload's",
     setting(G + ("counts", "calls_per_run", "Proc_1"), 0.0),
     "status is ok, but its calls per run are not the workload's"),
    ("a stored rating twice its runs'", lambda data: setting(G + ("rating", "median"), 2 * data[
        "configurations"][0]["rating"]["median"])(data),
     "rating.median is 72200000.0, but its runs give 36100000.0"),
    ("a coverage of 7", setting(G + ("rating", "coverage"), 7),
     "rating.coverage is 7, more than 1, the most it can be"),
    ("a coverage that its runs do not give", setting(G + ("rating", "coverage"), 0.99),
     "rating.coverage is 0.99, but its runs give 0.9375"),
    ("a low above its high", lambda data: setting(G + ("rating", "low"), data[
        "configurations"][0]["rating"]["high"] + 1)(data),
     "rating.low is 36400001.0, but its runs give 35800000.0"),
    ("ok, with runs and no rating", setting(G + ("rating",), None),
     "status is ok and it has runs, but no rating"),
    ("1e300 instructions a run", setting(G + ("counts", "instructions_per_run"), 1e300),
     "counts.instructions_per_run is 1e+300, more than 1e+06, the most it can be"),
    ("0 instructions a run", setting(G + ("counts", "instructions_per_run"), 0),
     "counts.instructions_per_run is 0, not a finite number above 0"),
    ("1e300 runs per second", setting(RUN + ("runs_per_second",), 1e300),
     "runs[1].runs_per_second is 1e+300, more than 1e+12, the most it can be"),
    ("a run count past the program's largest", setting(RUN + ("count",), 2**31),
     "runs[1].count is 2147483648, more than 2.14748e+09, the most it can be"),
    ("a name with a line break", setting(G + ("name",), "a\n| b | c |"),
     "configurations[0].name \"a\\n| b | c |\" holds a control character or '|'"),
    ("a name with a bar", setting(G + ("name",), "a|b"),
     "configurations[0].name \"a|b\" holds a control character or '|'"),
    # What its phases say was counted and read, it holds.
    ("counted, with no counts", setting(G + ("counts",), None),
     "configuration 'host:g++:-O2': counts is null, but its calls phase is ok"),
    ("its size read, with no size", setting(G + ("size",), None),
     "configuration 'host:g++:-O2': size is null, but its size phase is ok"),
    ("FAILED in its rating, counted, with no counts",
     setting(("configurations", 2, "counts"), None),
     "configuration 'host:g++:-O3': counts is null, but its calls phase is ok"),
    ("an emulated configuration ok and not counted", not_counted(A),
     "configuration 'arm926:arm-none-eabi-g++:-O2': status is ok, but its calls phase is "
     "skipped: an emulated configuration is always counted"),
    ("ok, and its size not read", not_sized(G),
     "configuration 'host:g++:-O2': status is ok, but its size phase is skipped: every "
     "build's size is read"),
    ("interrupted, and its size not read", lambda data: not_sized(G)(setting(
        G, interrupted("host:g++:-O2", [36e6, 36.2e6]))(data)),
     "status is interrupted, but its size phase is skipped"),
    # A modelled core's cycles.
    ("cycles of a low above the estimate", cycled(setting(CYCLES + ("cycles", "low"), 600.0)),
     "counts.cycles.cycles is not low <= estimate <= high"),
    ("cycles of an estimate above the high end",
     cycled(setting(CYCLES + ("cycles", "estimate"), 540.0)),
     "counts.cycles.cycles is not low <= estimate <= high"),
    ("1e300 cycles", cycled(setting(CYCLES + ("cycles", "high"), 1e300)),
     "counts.cycles.cycles.high is 1e+300, more than 1e+06, the most it can be"),
    ("cycles of 0", cycled(setting(CYCLES + ("cycles", "low"), 0)),
     "counts.cycles.cycles.low is 0, not a finite number above 0"),
    ("cycles per instruction that the cycles do not give",
     cycled(setting(CYCLES + ("cycles_per_instruction", "estimate"), 1.48)),
     "counts.cycles.cycles_per_instruction.estimate is 1.48, but the cycles give 1.47588"),
    ("runs per second per MHz that the cycles do not give",
     cycled(setting(CYCLES + ("runs_per_second_per_mhz", "estimate"), 1910.0)),
     "counts.cycles.runs_per_second_per_mhz.estimate is 1910.0, but the cycles give 1902.41"),
    ("a function's cycles as text", cycled(setting(CYCLES + ("own", "main", "low"), "100")),
     "counts.cycles.own.main.low is \"100\", not a finite number of at least 0"),
    ("negative unmodelled instructions", cycled(setting(CYCLES + ("unmodelled",), -1)),
     "counts.cycles.unmodelled is -1, not a finite number of at least 0"),
    ("cycles without a model", cycled(setting(CYCLES + ("model",), DELETE)),
     "counts.cycles has no 'model'"),
    ("interrupted with a rating phase ok", lambda data: setting(G + ("status",), "interrupted")(
        setting(G + ("reason",), "stopped by signal 2 after 5 of 5 rounds")(data)),
     "status is interrupted, but its rating phase is ok"),
    ("ok with an interrupted rating phase", setting(G + ("phases", "rating", "status"),
                                                    "interrupted"),
     "status is ok, but its rating phase is interrupted"),
    ("an interrupted build", lambda data: setting(G + ("phases", "build", "status"),
                                                  "interrupted")(setting(
        G + ("phases", "rating", "status"), "interrupted")(setting(
            G + ("status",), "interrupted")(setting(G + ("reason",), "stopped")(data)))),
     "only the rating phase can be interrupted"),
    ("interrupted without a reason", lambda data: setting(G + ("phases", "rating", "status"),
                                                          "interrupted")(setting(
        G + ("status",), "interrupted")(data)), "reason is null, not a string"),
    ("a baseline that names none", setting(("baseline",), "host:icc:-O2"),
     "baseline 'host:icc:-O2' names none of the configurations"),
    ("a key twice", lambda data: json.dumps(data).replace(
        '"reason": null', '"reason": null, "reason": "x"', 1),
     "the key 'reason' stands twice in one object"),
    ("a list for the document", "[]", "the file is [], not an object"),
    ("not JSON", "{\"schema_version\": 3,", "Expecting property name"),
    ("empty", "", "Expecting value: line 1 column 1"),
    ("nested past any reason", "[" * 100000 + "]" * 100000, "nested too deeply"),
    # A run's figures follow from one another and from the processor time counted.
    ("an interval that its count over its rate does not give",
     setting(RUN + ("interval_seconds",), 6.5),
     "configuration 'host:g++:-O2': runs[1].interval_seconds is 6.5, but its count over its "
     "runs per second gives 5.49451"),
    ("runs per second and interval twice the processor time's", lambda data: setting(
        RUN + ("interval_seconds",), 2 * 5.4945054945054945)(setting(
            RUN + ("runs_per_second",), 36400000.0 / 2)(data)),
     "runs[1]: the system's clock does not confirm the rating: the program reported "
     "10.989 s for 200000000 runs, the system counted 5.495 s of processor time"),
    ("a processor time that does not confirm the interval",
     setting(RUN + ("cpu_seconds",), 4.0), "runs[1]: the system's clock does not confirm"),
    ("runs per second so few that the interval is infinite",
     setting(RUN + ("runs_per_second",), 5e-324),
     "runs[1].interval_seconds: its count over its runs per second gives inf"),
    # More than a results file may hold.
    ("more runs than a file may hold", lambda data: setting(G + ("runs",), runs(
        [36e6] * (schema.MAX_RATED_RUNS + 1)))(data),
     f"runs holds {schema.MAX_RATED_RUNS + 1} runs, more than the {schema.MAX_RATED_RUNS} a "
     "results file may hold"),
    ("more configurations than a file may hold", lambda data: setting(
        ("configurations",), [1] * (schema.MAX_CONFIGURATIONS + 1))(data),
     f"configurations holds {schema.MAX_CONFIGURATIONS + 1}, more than the "
     f"{schema.MAX_CONFIGURATIONS} a results file may hold"),
]


class Malformed(unittest.TestCase):
    def test_the_fixtures_are_of_the_schema(self):
        for name in ("host-a.json", "host-a-later.json", "host-b.json", "markup-names.json"):
            with self.subTest(name):
                schema.check_document(fixture(name))

    def test_what_has_no_counts_or_size_by_right_is_of_the_schema(self):
        def failed_build(data):
            config = data["configurations"][4]
            config.update(counts=None, size=None, failed_phase="build",
                          reason="build: no such compiler")
            config["phases"] = {phase: {"status": "skipped", "detail": "not built"}
                                for phase in config["phases"]}
            config["phases"]["build"] = {"status": "FAILED", "detail": "no such compiler"}
            return data

        def board_unread(data):
            config = data["configurations"][0]
            not_counted(("configurations", 0))(data)
            not_sized(("configurations", 0))(data)
            return data
        cases = [
            ("native, valgrind not installed", not_counted(G)(fixture("host-a.json"))),
            ("interrupted, valgrind not installed", not_counted(G)(setting(
                G, interrupted("host:g++:-O2", [36e6, 36.2e6]))(fixture("host-a.json")))),
            ("FAILED in its build", failed_build(fixture("host-a.json"))),
            ("a board not counted (--no-model), its image unread",
             board_unread(fixture("board-stm32f4.json"))),
        ]
        for what, data in cases:
            with self.subTest(what):
                schema.check_document(data)

    def test_every_figure_of_the_schema_refuses_text(self):
        # Every figure kind that a results file holds, the cycles' too: a
        # string where it stands is refused, naming where.
        base = with_cycles(fixture("host-a.json"))
        schema.check_document(copy.deepcopy(base))      # with its cycles, of the schema
        paths = [("provenance", key) for key in (
            "logical_processors", "repeat", "min_seconds", "seconds_taken", "rated_seconds",
            "seed", "jobs", "pinned_cpu")] + [("provenance", "cpus", 0)]
        paths += [RUN + (key,) for key in (
            "runs_per_second", "microseconds", "count", "cpu_seconds", "startup_seconds",
            "interval_seconds", "wall_seconds", "cpu", "round")]
        paths += [G + ("rating", key) for key in ("median", "low", "high", "coverage", "n")]
        paths += [G + ("count",), G + ("counts", "instructions_per_run"),
                  G + ("counts", "own_instructions_per_run", "main"),
                  G + ("counts", "calls_per_run", "Func_1")]
        paths += [G + ("size", key) for key in ("workload_code_bytes", "text", "data", "bss")]
        paths += [CYCLES + (kind, end) for kind in (
            "cycles", "cycles_per_instruction", "runs_per_second_per_mhz") for end in (
            "low", "estimate", "high")]
        paths += [CYCLES + ("own", "main", "estimate"), CYCLES + ("unmodelled",)]
        for path in paths:
            with self.subTest(path=path):
                data = setting(path, "12")(copy.deepcopy(base))
                with self.assertRaises(schema.Malformed) as raised:
                    schema.check_document(data)
                where = f"[{path[-1]}]" if isinstance(path[-1], int) else path[-1]
                self.assertIn(f"{where} is \"12\", not ", str(raised.exception))

    def test_the_reader_names_what_is_wrong(self):
        with tempfile.TemporaryDirectory() as folder:
            for what, change, message in MALFORMED:
                with self.subTest(what):
                    path = write(folder, "bad.json", mutated(change))
                    with self.assertRaises(Usage) as raised:
                        schema.load_results(path)
                    self.assertIn(message, str(raised.exception))
                    self.assertTrue(str(raised.exception).startswith(
                        f"{path} is not a velm-matrix results file: "), str(raised.exception))

    def test_a_file_larger_than_a_results_file_may_hold(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write(folder, "large.json", fixture("host-a.json"))
            size = os.path.getsize(path)
            saved = schema.MAX_FILE_BYTES
            try:
                schema.MAX_FILE_BYTES = size
                self.assertEqual(schema.load_results(path)["schema_version"], 3)
                schema.MAX_FILE_BYTES = size - 1
                with self.assertRaisesRegex(Usage, "is larger than the 0 MB a results file may "
                                                   "hold"):
                    schema.load_results(path)
            finally:
                schema.MAX_FILE_BYTES = saved

    def test_compare_and_report_refuse_in_one_line(self):
        cases = [(what, mutated(change)) for what, change, _ in MALFORMED] + [
            ("the file of schema 2 that velm-matrix used to write", fixture("schema-2.json"))]
        good = fixture_path("host-a.json")
        with tempfile.TemporaryDirectory() as folder:
            commands = []
            for index, (_, content) in enumerate(cases):
                bad = write(folder, f"bad-{index}.json", content)
                out = os.path.join(folder, f"report-{index}")
                page_path = os.path.join(folder, f"page-{index}.html")
                commands.append([(arguments, bad, made) for arguments, made in (
                    (["compare", good, bad], out), (["compare", bad, good], out),
                    (["compare", "--fail-on-slowdown", "3", good, bad], out),
                    (["report", "--out", out, good, bad], out),
                    (["report", "--html", page_path, good, bad], page_path))])
            outcomes = iter(velm_matrix_side_by_side(
                [arguments for runs_of_a_case in commands for arguments, _, _ in runs_of_a_case]))
            for (what, _), runs_of_a_case in zip(cases, commands):
                for arguments, bad, made in runs_of_a_case:
                    result = next(outcomes)
                    with self.subTest(what, command=arguments[0]):
                        self.assertEqual(result.returncode, 2, (arguments, result.stderr))
                        self.assertEqual(result.stdout, "")
                        self.assertRegex(result.stderr, rf"^velm-matrix: {bad} is not a "
                                                        r"velm-matrix results file: [^\n]+\n$")
                        self.assertFalse(os.path.exists(made), "report left a file behind")

    def test_files_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [(os.path.join(folder, "absent.json"), "No such file or directory"),
                     (os.path.join(folder, "two\nlines.json"), "two\\nlines.json"),
                     (folder, f"{folder} is a folder, not a results file"),
                     (write(folder, "latin.json", "\xff"), None)]
            with open(cases[-1][0], "wb") as file:
                file.write(b"\xff\xfe{}")
            for path, message in cases:
                with self.subTest(path):
                    result = velm_matrix("compare", fixture_path("host-a.json"), path)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    if message:
                        self.assertIn(message, result.stderr)

    def test_what_is_no_regular_file_is_named_for_what_it_is(self):
        # Each refused before it is read, in one line that says what it is:
        # a FIFO without a writer never hangs the command, a device is not
        # read to its size limit, a link to nothing is not "no such file".
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fifo.json")
            os.mkfifo(fifo)
            dangling = os.path.join(folder, "link.json")
            os.symlink(os.path.join(folder, "gone.json"), dangling)
            listening = socket.socket(socket.AF_UNIX)
            self.addCleanup(listening.close)
            listening.bind(os.path.join(folder, "socket.json"))
            cases = [
                (fifo, f"{fifo} is a FIFO (a named pipe), not a results file"),
                ("/dev/zero", "/dev/zero is a character device, not a results file"),
                (os.path.join(folder, "socket.json"),
                 f"{folder}/socket.json is a socket, not a results file"),
                (dangling, f"{dangling} is a symbolic link to {folder}/gone.json, which does "
                           "not exist"),
            ]
            for path, message in cases:
                for command in (["compare", fixture_path("host-a.json"), path],
                                ["report", "--html", os.path.join(folder, "page.html"),
                                 fixture_path("host-a.json"), path]):
                    with self.subTest(path, command=command[0]):
                        result = subprocess.run([sys.executable, MATRIX, *command],
                                                capture_output=True, text=True, check=False,
                                                timeout=30)
                        self.assertEqual((result.returncode, result.stdout), (2, ""))
                        self.assertEqual(result.stderr, f"velm-matrix: {message}\n")
                        self.assertFalse(os.path.exists(os.path.join(folder, "page.html")))

    def test_the_reader_gives_the_chart_every_figure(self):
        data = fixture("host-a.json")
        failed = schema.loaded_configuration(data["configurations"][2])
        self.assertEqual(failed.failure, data["configurations"][2]["reason"])
        self.assertEqual(failed.counts["instructions_per_run"], 220.0)
        self.assertIsNone(failed.rating())          # a refused rating stays refused
        ok = schema.loaded_configuration(data["configurations"][0])
        self.assertEqual(ok.rating()["median"], 36.1e6)


# Standard output lost.


class LostOutput(unittest.TestCase):
    def run_with_output(self, how, buffered, *arguments):
        environment = {key: value for key, value in os.environ.items()
                       if key != "PYTHONUNBUFFERED"}
        if not buffered:
            environment["PYTHONUNBUFFERED"] = "1"
        command = [sys.executable, MATRIX, *arguments]
        if how == "closed":
            return subprocess.run(command, stderr=subprocess.PIPE, text=True, check=False,
                                  timeout=120, env=environment, preexec_fn=lambda: os.close(1))
        with open("/dev/full", "w", encoding="utf-8") as full:
            return subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True,
                                  check=False, timeout=120, env=environment)

    def test_compare_and_report_say_so_in_one_line(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with tempfile.TemporaryDirectory() as folder:
            for how, reason in (("closed", "it is closed"),
                                ("/dev/full", "No space left on device")):
                for buffered in (True, False):
                    for command in ("compare", "report"):
                        with self.subTest(how=how, buffered=buffered, command=command):
                            out = os.path.join(folder, f"report-{how[-4:]}-{buffered}")
                            arguments = ([command, fixture_path("host-a.json"),
                                          fixture_path("host-a-later.json")]
                                         + (["--out", out] if command == "report" else []))
                            result = self.run_with_output(how, buffered, *arguments)
                            self.assertEqual(result.returncode, 1, result.stderr)
                            self.assertEqual(result.stderr, "velm-matrix: cannot write to "
                                                            f"standard output: {reason}\n")
                            if command == "report":
                                self.assertEqual(sorted(os.listdir(out)),
                                                 ["chart.svg", "report.md"])


# report.


def parse_svg(text):
    return ET.fromstring(text)


def texts(element):
    return ["".join(node.itertext()) for node in element.iter(f"{SVG}text")]


def panels(svg, kind):
    """The panels of a kind ("rates", "per-mhz", "model-mhz"...)."""
    return [g for g in svg.iter(f"{SVG}g")
            if (g.get("class") or "").split()[:1] == ["panel"] and kind in g.get("class").split()]


class Report(unittest.TestCase):
    def report(self, *arguments):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder], check=False))
        out = os.path.join(folder, "out")
        result = velm_matrix("report", "--out", out, *arguments)
        self.assertNotIn("Traceback", result.stderr)
        chart_svg = None
        result.report_md = None
        if result.returncode == 0:
            with open(os.path.join(out, "chart.svg"), encoding="utf-8") as file:
                chart_svg = parse_svg(file.read())
            with open(os.path.join(out, "report.md"), encoding="utf-8") as file:
                result.report_md = file.read()
            # The terminal has the summary in 160 columns, and says where the rest is.
            self.assertLessEqual(max(map(len, result.stdout.splitlines())), 160)
            self.assertTrue(result.stdout.endswith(
                f"Every figure, file by file: {os.path.join(out, 'report.md')}\n"))
        return result, chart_svg, out

    def rows(self, stdout):
        return [line.split(" | ") for line in stdout.splitlines()
                if line.startswith("| ") and not line.startswith("| results")]

    def test_reports_of_one_second_get_folders_of_their_own(self):
        from velm.views import report
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder], check=False))
        original = report.ROOT
        report.ROOT = folder
        self.addCleanup(setattr, report, "ROOT", original)
        with open(os.devnull, "w", encoding="utf-8") as null:
            saved = sys.stdout, sys.stderr
            sys.stdout = sys.stderr = null
            try:
                statuses = [report.report([fixture_path("host-a.json")])
                            for _ in range(2)]
            finally:
                sys.stdout, sys.stderr = saved
        self.assertEqual(statuses, [0, 0])
        made = sorted(os.listdir(os.path.join(folder, "results")))
        self.assertEqual(len(made), 2, made)
        for name in made:
            self.assertIn("report.md", os.listdir(os.path.join(folder, "results", name)))

    def test_each_row_names_its_file_and_two_files_of_one_host_are_told_apart(self):
        a, later, b = (fixture_path(name) for name in ("host-a.json", "host-a-later.json",
                                                       "host-b.json"))
        cases = [
            # (arguments, the label of each file's rows)
            ([a, later], [a, later]),
            (["--label", "monday", "--label", "tuesday", a, later], ["monday", "tuesday"]),
            ([a, a], [f"{a} (#1)", f"{a} (#2)"]),
            (["--label", "x|y", a], ["x/y"]),
        ]
        for arguments, labels in cases:
            with self.subTest(arguments):
                result, svg, _ = self.report(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = self.rows(result.report_md)
                per_file = len(fixture("host-a.json")["configurations"])
                self.assertEqual([row[0][2:] for row in rows],
                                 [label for label in labels for _ in range(per_file)])
                self.assertTrue(all(row[1] == "host-a" for row in rows))
                headings = [text for text in texts(svg) if text.startswith(tuple(labels))]
                self.assertEqual(len(headings), 2 * len(labels) if len(labels) > 1 else 0,
                                 headings)

    def test_each_host_has_an_axis_of_its_own(self):
        result, svg, _ = self.report(fixture_path("host-a.json"), fixture_path("host-b.json"),
                                     fixture_path("host-a-later.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        rates = panels(svg, "rates")
        self.assertEqual([texts(panel)[0].split(":")[0] for panel in rates],
                         ["Runs per second on host-a", "Runs per second on host-b"])
        ticks = [[t.text for t in panel.iter(f"{SVG}text") if t.get("class") == "tick"]
                 for panel in rates]
        # host-a's rates lie near 36 M, host-b's near 5 M: fitted axes, not one from 5 to 37 M.
        self.assertEqual(ticks, [["32 M", "34 M", "36 M", "38 M"],
                                 ["4.4 M", "4.6 M", "4.8 M", "5.0 M", "5.2 M", "5.4 M"]])
        a_groups = [text for text in texts(rates[0]) if text.startswith(FIXTURES)]
        self.assertEqual(len(a_groups), 2)      # both of host-a's files on host-a's axis
        self.assertEqual(len(panels(svg, "instructions")), 1)   # one axis: they compare

    def test_hosts_of_one_name_and_another_processor_are_two(self):
        with tempfile.TemporaryDirectory() as folder:
            other = fixture("host-b.json")
            other["provenance"]["host_name"] = "host-a"
            path = write(folder, "other.json", other)
            result, svg, _ = self.report(fixture_path("host-a.json"), path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([texts(panel)[0].split(":")[0] for panel in panels(svg, "rates")],
                         ["Runs per second on host-a (AMD EPYC 7763 64-Core Processor)",
                          "Runs per second on host-a (ARM Cortex-A72)"])

    def test_usage_errors_leave_no_folder(self):
        a = fixture_path("host-a.json")
        cases = [
            (["--label", "one", a, a], "--label given 1 time for 2 results files"),
            (["--label", "one", "--label", "two", "--label", "three", a],
             "--label given 3 times for 1 results file:"),
            ([FIXTURES], f"{FIXTURES} is a folder, not a results file"),
            (["--label", "one", "--label", "one", a, a], "--label 'one' stands twice"),
            (["--label", "", a], "is empty or holds a control character"),
            (["--label", "new\nline", a], "is empty or holds a control character"),
            ([], "the following arguments are required"),
            (["--bogus", a], "unrecognized arguments"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments):
                result, _, out = self.report(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_an_out_that_is_empty_or_a_run_s_folder_is_refused(self):
        a = fixture_path("host-a.json")
        with tempfile.TemporaryDirectory() as run:
            write(run, "results.json", fixture("host-a.json"))
            with open(os.path.join(run, "chart.svg"), "w", encoding="utf-8") as file:
                file.write("the run's own chart")
            inside = os.path.join(run, "results.json")
            cases = [
                (["--out", "", a], "--out is empty"),
                (["--out", run, "--force", a], "holds a velm-matrix run's results "
                                               "(results.json), whose chart.svg the report "
                                               "would replace"),
                ([run], f"{run} is a folder: give its results file, {inside}"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments):
                    result = velm_matrix("report", *arguments)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)
            with open(os.path.join(run, "chart.svg"), encoding="utf-8") as file:
                self.assertEqual(file.read(), "the run's own chart")
            compared = velm_matrix("compare", run, a)
            self.assertEqual(compared.returncode, 2)
            self.assertIn(f"is a folder: give its results file, {inside}", compared.stderr)

    def test_a_usage_error_without_out_leaves_no_dated_folder(self):
        folder = os.path.join(ROOT, "results")
        before = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
        result = velm_matrix("report", "--label", "one", fixture_path("host-a.json"),
                             fixture_path("host-b.json"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)) if os.path.isdir(folder) else None, before)

    def test_text_from_a_file_stays_in_its_cell(self):
        # A host name or a failure's reason edited to hold a line break or
        # a bar adds no row and no column to report.md or compare's table.
        data = fixture("host-a.json")
        data["provenance"]["host_name"] = "host\n| injected | row |"
        data["configurations"][2]["reason"] = "build: no\n| injected | row |"
        data["configurations"][3]["note"] = "\x1b[2J cleared"
        with tempfile.TemporaryDirectory() as folder:
            path = write(folder, "a.json", data)
            result, _, _ = self.report("--label", "a|b", path)
            compared = velm_matrix("compare", "--fail-on-slowdown", "3",
                                   fixture_path("host-a.json"), path)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Nor to the terminal's table, where no control character arrives.
        self.assertIn("a|b: host\\n| injected | row |, ", result.stdout)
        self.assertIn("a|b: arm926:arm-none-eabi-g++:-O2: \\x1b[2J cleared", result.stdout)
        self.assertNotIn("\x1b", result.stdout)
        rows = [line for line in result.report_md.splitlines() if line.startswith("|")]
        self.assertEqual(len(rows), 2 + len(data["configurations"]))
        self.assertTrue(all(line.count("|") == rows[0].count("|") for line in rows), rows)
        self.assertIn("| a/b | host\\n/ injected / row / |", result.report_md)
        self.assertIn("FAILED: build: no\\n/ injected / row /", result.report_md)
        self.assertNotIn("\n| injected", result.report_md)
        self.assertNotIn("\x1b", compared.stdout)
        self.assertEqual(len(compare_table(compared.stdout).splitlines()),
                         len(data["configurations"]))

    def test_a_baseline_of_no_instructions_is_refused_and_no_ratio_divides_by_it(self):
        data = fixture("host-a.json")
        data["configurations"][0]["counts"]["instructions_per_run"] = 0
        with tempfile.TemporaryDirectory() as folder:
            result = velm_matrix("report", "--out", os.path.join(folder, "out"),
                                 write(folder, "a.json", data))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("counts.instructions_per_run is 0, not a finite number above 0",
                      result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        # The table itself divides by no zero, whatever it is given.
        from velm.views import table
        configs = [schema.loaded_configuration(c) for c in fixture("host-a.json")[
            "configurations"]]
        configs[0].counts = dict(configs[0].counts, instructions_per_run=0)
        self.assertIsNone(table.figures(configs[1], configs[0])["instructions_ratio"])

    def test_instructions_across_instruction_sets_are_said_not_to_compare(self):
        from velm.views import table
        data = fixture("host-a.json")
        configs = {c["name"]: c for c in data["configurations"]}
        host, clang, arm = (configs[name] for name in (
            "host:g++:-O2", "host:clang++:-O2", "arm926:arm-none-eabi-g++:-O2"))
        cases = [
            # (its instruction set, the baseline's, what the ratio's cell adds)
            ("ARMv5TE", "x86-64", " (another instruction set: ARMv5TE, baseline x86-64)"),
            ("ARMv7E-M", "ARMv5TE", " (another instruction set: ARMv7E-M, baseline ARMv5TE)"),
            (None, None, " (another instruction set: target arm926, baseline target host)"),
        ]
        for own, base, added in cases:
            with self.subTest(own=own, base=base):
                baseline = schema.loaded_configuration(dict(host, instruction_set=base))
                config = schema.loaded_configuration(dict(arm, instruction_set=own))
                ratio = arm["counts"]["instructions_per_run"] / host["counts"][
                    "instructions_per_run"]
                self.assertEqual(table.table_cells(config, baseline)["instructions_ratio"],
                                 f"{ratio:.3f}{added}")
        # One instruction set, or one target: a plain ratio.
        for own in ("x86-64", None):
            baseline = schema.loaded_configuration(dict(host, instruction_set=own))
            config = schema.loaded_configuration(dict(clang, instruction_set=own))
            self.assertEqual(table.table_cells(config, baseline)["instructions_ratio"], "1.076")
        result, _, _ = self.report(fixture_path("host-a.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("compare across hosts and targets", result.report_md)
        self.assertIn("across instruction sets (x86-64 against ARM, ARM state against Thumb) "
                      "they count unlike instructions", result.report_md)

    def test_coverage_is_each_groups_own(self):
        with tempfile.TemporaryDirectory() as folder:
            ten = fixture("host-b.json")
            for config in ten["configurations"]:
                rates = [5.0e6 + 0.01e6 * index for index in range(10)]
                config["runs"], config["rating"] = runs(rates), stats.summary(rates)
            path = write(folder, "ten.json", ten)
            result, svg, _ = self.report("--label", "five", "--label", "ten",
                                         fixture_path("host-a.json"), path)
        self.assertEqual(result.returncode, 0, result.stderr)
        headings = {text.split(":")[0]: text for text in texts(svg)
                    if text.startswith(("five:", "ten:")) and "coverage" in text}
        self.assertIn("(coverage 93.8%)", headings["five"])
        self.assertIn(f"(coverage {formats.coverage(stats.summary(list(range(10)))['coverage'])})",
                      headings["ten"])
        self.assertNotEqual(headings["five"][-8:], headings["ten"][-8:])
        ten_coverage = formats.coverage(stats.summary(list(range(10)))["coverage"])
        sources = [line for line in result.report_md.splitlines() if line.startswith("- ")]
        self.assertTrue(sources[0].startswith("- five: ") and
                        sources[0].endswith("; intervals of the median: coverage 93.8%"),
                        sources[0])
        self.assertTrue(sources[1].endswith(f"; intervals of the median: coverage {ten_coverage}"),
                        sources[1])


# The results page (report --html).


def page_expectations(labels, paths):
    """What check_page looks for in a page made from `paths` under `labels`."""
    names, failed = {}, []
    hosts = []
    for label, path in zip(labels, paths):
        data = fixture(os.path.basename(path))
        names[label] = [c["name"] for c in data["configurations"]]
        failed += [f"{label}: {c['name']}" for c in data["configurations"]
                   if c["status"] == "FAILED"]
        hosts.append(data["provenance"]["host_name"])
    return {"labels": labels, "hosts": hosts, "names": names, "failed": failed,
            "hosts_charted": len(set(hosts))}


PAGE_FILES = [fixture_path(name) for name in ("markup-names.json", "host-a.json", "host-b.json")]
PAGE_LABELS = ['<i>lab</i> & "bench"', "a", "b"]


class ResultsPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "page.html")
        arguments = [argument for label in PAGE_LABELS for argument in ("--label", label)]
        cls.result = velm_matrix("report", "--html", cls.path, *arguments, *PAGE_FILES)
        with open(cls.path, encoding="utf-8") as file:
            cls.text = file.read()
        cls.root = page_dom.parse(cls.text)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def section(self, label):
        return next(s for s in self.root.all("section", "file")
                    if s.one("h2").text().startswith(label + ": "))

    def test_every_file_configuration_table_and_chart_is_in_the_page(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, f"velm-matrix: results page in {self.path}\n")
        page_dom.check_page(self, self.root, page_expectations(PAGE_LABELS, PAGE_FILES))
        svg = self.root.one("div", "chart").one("svg")
        self.assertEqual(len(list(svg.all("g", "per-mhz"))), 1)     # the modelled core's

    def test_names_break_only_after_a_colon_or_at_a_space_and_bytes_are_grouped(self):
        self.assertIn("span.whole { white-space: nowrap; }", self.text)
        checked = 0
        for shown in self.root.all("table"):
            if [th.text() for th in shown.all("th")][:1] != ["configuration"]:
                continue
            for row in shown.all("tr"):
                cells = list(row.all("td"))
                if not cells:
                    continue
                name = cells[0]
                # The whole name, in parts that hold no break inside: each
                # ends at a ':' (a <wbr> after it) or at a space.
                parts = [child for child in name.children if not isinstance(child, str)]
                wholes = [part.text() for part in parts if part.tag == "span"]
                self.assertEqual("".join(wholes), name.text().replace(" ", ""), name.text())
                for part in wholes:
                    self.assertNotIn(":", part[:-1], part)
                    self.assertNotIn(" ", part, part)
                self.assertEqual([part.tag for part in parts].count("wbr"),
                                 name.text().count(":"), name.text())
                checked += 1
        self.assertGreater(checked, 10)
        flags = [span.text() for span in self.root.all("span", "whole")]
        self.assertIn("-O2", flags)
        # Bytes thousands separated, as the runs per second beside them.
        work = page_dom.rows(self.section(PAGE_LABELS[0]).one("table", "work"))
        self.assertTrue(any(re.fullmatch(r"\d{1,3}(,\d{3})+ / \d[\d,]* / \d[\d,]*", cell)
                            for row in work for cell in row), work)

    def test_the_tables_say_what_the_text_report_says(self):
        documents = [schema.load_results(path) for path in PAGE_FILES]
        hosts = report.host_names(documents)
        text, _ = report.report_text(PAGE_FILES, PAGE_LABELS, documents, hosts)
        text_rows = [line[2:-2].split(" | ") for line in text.splitlines()
                     if line.startswith("| ") and not line.startswith("| results")]
        # The file and its host once, in a row above the file's configurations.
        summary = self.root.one("table", "summary")
        groups = [row.one("th").text() for row in summary.all("tr", "group")]
        self.assertEqual(groups, [page.group_heading(label, host, document) for label, host,
                                  document in zip(PAGE_LABELS, hosts, documents)])
        self.assertEqual(page_dom.rows(summary), [row[2:] for row in text_rows])
        # And every line of the text that is not the table: the files, their
        # hosts and coverage, and what compares with what.
        section = next(s for s in self.root.all("section") if s.attrs.get("id") == "notes")
        page_text = " ".join(section.text().split())
        notes = [line.removeprefix("- ").replace("`", "") for line in
                 text.splitlines() if line and not line.startswith(("|", "#"))]
        self.assertGreaterEqual(len(notes), 4)
        for line in notes:
            self.assertIn(" ".join(page.visible(line).split()), page_text)

    def test_each_files_own_table_notes_and_provenance(self):
        mine = self.section(PAGE_LABELS[0])
        data = fixture("markup-names.json")
        configs = [schema.loaded_configuration(c) for c in data["configurations"]]
        baseline = configs[0]
        cells = [table.table_cells(config, baseline) for config in configs]
        # Every cell that a row fills, the modelled core's cycles among them,
        # in two tables: speed, and work and code.
        for css, keys in (("configurations", ("instructions", "cycles", "per_mhz", "interval",
                                              "status")),
                          ("work", ("instructions_ratio", "sections"))):
            shown = mine.one("table", css)
            headings = [th.text() for th in shown.all("th")]
            self.assertEqual(headings[0], "configuration")
            for key in keys:
                column = headings.index(page.HEADINGS[key])
                self.assertEqual([row[column] for row in page_dom.rows(shown)],
                                 [row[key] for row in cells], key)
        shown = mine.one("table", "configurations")
        headings = [th.text() for th in shown.all("th")]
        self.assertIn("497.5 (480 to 530)", [row[headings.index(page.HEADINGS["cycles"])]
                                             for row in page_dom.rows(shown)])
        text = " ".join(mine.text().split())
        for line in table.markdown(configs, baseline, data["provenance"],
                                          full=False).splitlines():
            if line and not line.startswith("|"):
                self.assertIn(" ".join(page.visible(line).split()), text)
        shown = {dt.text(): dd.text() for dt, dd in zip(mine.all("dt"), mine.all("dd"))}
        self.assertEqual(shown["results file"], PAGE_FILES[0])
        for key, value in data["provenance"].items():
            wanted = (", ".join(map(str, value)) if isinstance(value, list) else
                      {True: "yes", False: "no"}.get(value, value) if isinstance(value, bool)
                      else page.visible(value))
            self.assertEqual(shown[provenance.words(key)], str(wanted), key)
        self.assertEqual(shown["operating system"], "Linux\\t6.1 <x>")   # the tab shows
        builds = page_dom.rows(mine.one("table", "builds"))
        self.assertIn("QEMU emulator version 7.2.15", builds[1])
        # The compile commands, each in a box of its own below the table.
        commands = [pre.text() for pre in mine.all("pre", "command")]
        self.assertEqual(commands[0], "src/velm_1.cpp: g++ -O2 -DNAME='<y>' -c src/velm_1.cpp")

    def test_provenance_reads_as_lists_and_warnings_show_only_where_there_are_some(self):
        path = fixture_path("copies-and-clock.json")
        document = schema.load_results(path)
        text, groups = report.report_text([path], ["run"], [document], ["vm"])
        made = page.results_page([path], ["run"], [document], ["vm"], text,
                                 chart.svg_chart(groups), report.COLUMNS)
        root = page_dom.parse(made)
        # No configuration failed and the clock agrees: no warnings at all.
        self.assertEqual([s.attrs.get("id") for s in root.all("section")][:2],
                         ["notes", "summary"])
        self.assertEqual(list(root.all("ul", "warnings")), [])
        shown = {dt.text(): dd for dt, dd in zip(root.all("dt"), root.all("dd"))}
        clock = [li.text() for li in shown["host clock"].all("li")]
        self.assertIn("source: measured", clock)
        self.assertIn("round 1, when before, MHz 3197.1, spread 0.0052, samples 41", clock)
        self.assertIn("/proc/cpuinfo's MHz: 2445.4", clock)
        copies = [li.text() for li in shown["copies"].all("li")]
        self.assertIn("processor 0, package 0, core 0", copies)
        self.assertFalse(any("{" in dd.text() for dd in shown.values()), "no JSON")
        # The copies' aggregate beside one copy's.
        rows = page_dom.rows(root.one("table", "copies"))
        self.assertEqual([row[:3] for row in rows], [["host:g++:-O2", "2", "46,596,837"],
                                                     ["host:clang++:-O2", "2", "47,332,393"]])
        # A clock that disagrees with the system is a warning.
        document["provenance"]["host_clock"]["disagreement"] = "the system says 2445 MHz"
        made = page.results_page([path], ["run"], [document], ["vm"], text,
                                 chart.svg_chart(groups), report.COLUMNS)
        warnings = [li.text() for li in page_dom.parse(made).one("ul", "warnings").all("li")]
        self.assertEqual(warnings, ["run: the host's clock: the system says 2445 MHz"])

    def test_counts_of_every_routine_and_the_wrong_ones_marked(self):
        mine = self.section(PAGE_LABELS[0])
        calls = mine.one("table", "calls")
        headings = [th.text() for th in calls.all("th")]
        self.assertEqual(headings, ["configuration", *workload.ROUTINES, "strcmp"])
        body = [[(cell.text(), "fault" in cell.classes()) for cell in row.all("td")]
                for row in calls.all("tr") if list(row.all("td"))]
        self.assertEqual([text for text, _ in body[0][1:]],
                         [str(workload.CALLS_PER_RUN[name]) for name in headings[1:]])
        failing = dict(zip(headings, body[3]))
        self.assertEqual(failing["Func_1"], ("2", True))
        self.assertEqual([name for name, (_, fault) in failing.items() if fault], ["Func_1"])
        self.assertFalse(any(fault for row in body[:3] for _, fault in row))
        own = page_dom.rows(mine.one("table", "own"))
        own_headings = [th.text() for th in mine.one("table", "own").all("th")]
        self.assertEqual(own_headings[-3:], ["main", "strcmp", "other"])
        self.assertEqual(dict(zip(own_headings, own[1]))["Proc_1"], "40")
        self.assertEqual(dict(zip(own_headings, own[1]))["Proc_2"], "")
        cycles = page_dom.rows(mine.one("table", "own-cycles"))
        self.assertEqual(cycles, [["cortex-m4:arm-none-eabi-g++:-O2 <i>&amp;</i>", "Cortex-M4",
                                   "64.5 (60 to 70)", "104 (100 to 110)"]])
        phases = page_dom.rows(mine.one("table", "phases"))
        self.assertEqual(phases[2][3], "FAILED: Func_1 is called 2 times a run, not 3 <bad>")

    def test_text_from_the_files_is_text_and_nothing_is_fetched(self):
        self.assertEqual(page_dom.fetching(self.text), [])
        for markup in ("<script", "<b>", "<i>", "<bad>", "<r0p4>", "<y>"):
            self.assertNotIn(markup, self.text)
        self.assertIn('&lt;script&gt;alert(&quot;velm&quot;)&lt;/script&gt; &amp; co',
                      self.text)
        heading = self.section(PAGE_LABELS[0]).one("h2").text()
        self.assertEqual(heading, '<i>lab</i> & "bench": <b>bench</b> & "lab", '
                                  '2026-12-20T11:00:00+00:00')
        cases = [("<script>", "&lt;script&gt;"), ("a & b", "a &amp; b"), ('"q\'', "&quot;q&#x27;"),
                 ("tab\there", "tab\\there"), ("\x00\x1b", "\\x00\\x1b"),
                 ("\ud800", "\\ud800"), ("line\u2028break", "line\\u2028break"),
                 ("×…é", "×…é")]
        for raw, shown in cases:
            with self.subTest(raw=raw):
                self.assertEqual(page.escaped(raw), shown)

    def test_a_text_of_any_character_keeps_the_page_whole(self):
        # A configuration's name may not hold a control character (the
        # results file is refused), but other texts of a file may.
        data = fixture("host-b.json")
        data["configurations"][0]["name"] = "</td></table> & <b>"
        data["baseline"] = data["configurations"][0]["name"]
        data["provenance"]["host_name"] = "nul\x00 esc\x1b lone\udc80 </td></table>"
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "odd.json")
            with open(source, "w", encoding="utf-8") as file:
                json.dump(data, file)          # as \u escapes: JSON holds any of them
            document = schema.load_results(source)
            text, groups = report.report_text([source], ["odd"], [document], ["host-b"])
            made = page.results_page([source], ["odd"], [document], ["host-b"], text,
                                     chart.svg_chart(groups), report.COLUMNS)
        root = page_dom.parse(made)
        self.assertEqual(page_dom.rows(root.one("table", "summary"))[0][0],
                         "</td></table> & <b> (baseline)")
        self.assertIn("nul\\x00 esc\\x1b lone\\udc80 </td></table>", root.text())
        made.encode("utf-8")               # no lone surrogate left to fail the write
        self.assertNotIn("\x00", made)

    def test_alone_no_folder_is_made_and_with_out_both(self):
        folder = os.path.join(ROOT, "results")
        before = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
        with tempfile.TemporaryDirectory() as scratch:
            alone = os.path.join(scratch, "alone.html")
            out = os.path.join(scratch, "out")
            both = os.path.join(scratch, "both.html")
            first, second = velm_matrix_side_by_side([
                ["report", "--html", alone, fixture_path("host-a.json")],
                ["report", "--html", both, "--out", out, fixture_path("host-a.json")]])
            self.assertEqual((first.returncode, second.returncode), (0, 0),
                             first.stderr + second.stderr)
            self.assertEqual(sorted(os.listdir(scratch)), ["alone.html", "both.html", "out"])
            self.assertEqual(sorted(os.listdir(out)), ["chart.svg", "report.md"])
            # The same summary, which names report.md only where there is one.
            self.assertEqual(first.stdout + f"Every figure, file by file: {out}/report.md\n",
                             second.stdout)
            with open(alone, encoding="utf-8") as a, open(both, encoding="utf-8") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(os.stat(alone).st_mode & 0o777, 0o666 & ~current_umask())
        self.assertEqual(sorted(os.listdir(folder)) if os.path.isdir(folder) else None, before)

    def test_a_place_that_cannot_take_the_page_is_refused_before_anything(self):
        good = fixture_path("host-a.json")
        with tempfile.TemporaryDirectory() as folder:
            results_copy = write(folder, "copy.json", fixture("host-a.json"))
            link = os.path.join(folder, "link.json")
            os.symlink(results_copy, link)
            cases = [
                # (--html, the one line says)
                (folder, "is a folder, not a file"),
                (os.path.join(folder, "absent", "page.html"), "cannot be written: no folder"),
                (os.path.join(results_copy, "page.html"), "cannot be written"),
                ("/dev/null", "is not a regular file"),
                # A file of a folder that takes no new file, as the kernel's
                # own: the page is made beside it and renamed onto it.
                ("/proc/version", "--html /proc/version cannot be written: its folder /proc "
                                  "takes no new file (a proc file system)"),
                (results_copy, "is one of the results files read"),
                (link, "is one of the results files read"),
                ("", "--html names no file"),
            ]
            out = os.path.join(folder, "out")
            outcomes = velm_matrix_side_by_side(
                [["report", "--html", path, "--out", out, good, results_copy]
                 for path, _ in cases])
            for (path, message), result in zip(cases, outcomes):
                with self.subTest(path):
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr,
                                     rf"^velm-matrix: [^\n]*{re.escape(message)}[^\n]*\n$")
                    self.assertEqual(sorted(os.listdir(folder)), ["copy.json", "link.json"])
            with open(results_copy, encoding="utf-8") as file:
                self.assertEqual(json.load(file), fixture("host-a.json"))

    def test_a_write_that_fails_leaves_the_old_page_and_nothing_else(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)      # a write fails with EFBIG
        with tempfile.TemporaryDirectory() as folder:
            path = write(folder, "page.html", "the page of yesterday\n")
            result = subprocess.run([sys.executable, MATRIX, "report", "--html", path,
                                     fixture_path("host-a.json")], capture_output=True,
                                    text=True, check=False, timeout=120,
                                    preexec_fn=small_files)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr, f"velm-matrix: cannot write the report to {path}: "
                                            "File too large\n")
            self.assertEqual(os.listdir(folder), ["page.html"])
            with open(path, encoding="utf-8") as file:
                self.assertEqual(file.read(), "the page of yesterday\n")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# The chart.


def chart_of(document_data, title="velm"):
    configs = [schema.loaded_configuration(c) for c in document_data["configurations"]]
    baseline = next((c for c in configs if c.name == document_data["baseline"]), None)
    return parse_svg(chart.svg_chart([("", configs, baseline)], title=title))


def row_notes(svg, kind):
    """{configuration: its note} of one panel."""
    notes = {}
    for panel in panels(svg, kind):
        for row in panel.iter(f"{SVG}g"):
            if row.get("class", "").startswith("row "):
                label, *rest = [t for t in row.iter(f"{SVG}text")]
                name = row.find(f"{SVG}title").text.replace(" (baseline)", "")
                if len(name) <= chart.LABEL_CHARACTERS:
                    shown = label.text.replace(" (baseline)", "")
                    assert shown == name, (shown, name)
                notes[name] = (rest[-1].text, row)
    return notes


def pty_and_pipe():
    """A pseudo-terminal's two ends and a pipe's, as files: (terminal, its
    reading end, pipe, its reading end)."""
    import pty
    master, slave = pty.openpty()
    read, write = os.pipe()
    files = (os.fdopen(slave, "w"), master, os.fdopen(write, "w"), read)
    return files


def drained(fd):
    """What was written to a pty's or a pipe's other end so far."""
    import select
    data = b""
    while select.select([fd], [], [], 0.2)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data.decode()


class Terminal(unittest.TestCase):
    """velm-matrix's terminal: one compact table of what a person compares,
    in 160 columns at most, and its progress on a terminal or in a file."""

    def summary(self, data, width=terminal.WIDTH):
        configs = [schema.loaded_configuration(c) for c in data["configurations"]]
        baseline = next((c for c in configs if c.name == data["baseline"]), None)
        return summary.lines(configs, baseline, data["provenance"], "results/x/results.md",
                             width)

    def test_the_table_holds_what_is_compared_in_160_columns(self):
        data = fixture("host-a.json")
        data["configurations"].append(modelled("m4", (445, 504.5, 573)))
        lines = self.summary(data)
        self.assertLessEqual(max(map(len, lines)), 160, "\n".join(lines))
        self.assertEqual([lines[0].split(), lines[1].split()], [
            ["instructions", "cycles", "per", "run", "runs/s", "runs/s"],
            ["configuration", "kind", "per", "run", "(band)", "per", "MHz", "(interval)", "vs",
             "baseline", "status"]])
        rows = {line.split()[0]: line for line in lines[3:3 + len(data["configurations"])]}
        self.assertRegex(rows["host:g++:-O2"],
                         r"^host:g\+\+:-O2 \(baseline\) +native +223 +36\.1 M "
                         r"\(\d\d\.\d–\d\d\.\d\) +1\.000 baseline +ok$")
        self.assertRegex(rows["host:clang++:-O2"], r" 33\.1 M \(.*\) +0\.917 slower +ok$")
        self.assertRegex(rows["host:g++:-O3"], r" 220 .* FAILED \(rating\)$")
        self.assertRegex(rows["arm926:arm-none-eabi-g++:-O2"], r" emulated +356\.16 .* not timed")
        self.assertRegex(rows["m4"], r" 285 +504\.5 \(445–573\) +1,982 +not timed +ok$")
        # The reasons whole, below the table, and where the full tables are.
        text = "\n".join(lines)
        self.assertIn("host:g++:-O3: FAILED: rating: the program reports 5.6 s of runs", text)
        self.assertIn("Every ratio, size and compile command: results/x/results.md", text)
        self.assertNotRegex(text, r"\d{4}\.\d|\d{5}")      # every large figure grouped
        self.assertIn("Runs/s: the median of 5 rated runs of at least 5 s each, and its "
                      "interval (coverage 93.8%)", text)
        # One run a configuration: no interval, and none is promised.
        text = "\n".join(self.summary(dict(data, provenance=dict(data["provenance"],
                                                                  repeat=1))))
        self.assertIn("Runs/s: one rated run of at least 5 s: no interval, and no faster or "
                      "slower.", text)

    def test_columns_empty_in_every_row_are_left_out(self):
        data = fixture("host-a.json")
        lines = self.summary(data)
        # No modelled core and no host clock: no cycles, no per-MHz figure.
        self.assertNotIn("cycles", lines[0])
        self.assertNotIn("per MHz", lines[1])
        self.assertIn("instructions", lines[0])
        table = terminal.columns_table((("a", "<"), ("b", ">"), ("c", "<")),
                                       [["x", "", "1"], ["y", "", "2"]])
        self.assertEqual(table, ["a  c", "-  -", "x  1", "y  2"])

    def test_a_table_too_wide_cuts_the_status_then_the_name(self):
        columns = (("name", "<"), ("figure", ">"), ("status", "<"))
        rows = [["n" * 60, "1,234", "FAILED: " + "why " * 30]]
        # (width, the name's width, the status's): the status is cut to 15
        # first, then the name to 24, then the status to 8.
        for width, name, status in ((100, 60, 30), (85, 60, 15), (60, 35, 15), (42, 24, 8)):
            with self.subTest(width=width):
                lines = terminal.columns_table(columns, rows, width)
                self.assertEqual(max(map(len, lines)), width, lines)
                cells = lines[2].split("  ")
                self.assertEqual((len(cells[0]), len(cells[-1])), (name, status), lines)
                self.assertTrue(cells[-1].endswith("…"))
        data = fixture("host-a.json")
        data["configurations"][0]["name"] = "host:g++:-O2 " + "-fno-plt " * 20
        data["baseline"] = data["configurations"][0]["name"]
        self.assertLessEqual(max(map(len, self.summary(data))), 160)

    def test_the_copies_table(self):
        data = fixture("host-a.json")
        first = data["configurations"][0]
        first["copies"] = {"k": 2, "runs": [], "summary": {
            "aggregate": stats.summary([70e6, 71e6, 72e6]), "copy_medians": [35.5e6, 35.9e6],
            "spread": 0.0112, "efficiency": 0.981}}
        lines = self.summary(data)
        table = lines[lines.index("") + 1:]
        self.assertEqual(table[1].split()[:2], ["configuration", "copies"])
        self.assertRegex(table[3], r"^host:g\+\+:-O2 +2 +71\.0 M \(70\.0–72\.0\) +36\.1 M +"
                                   r"0\.981 +1\.1% +ok$")

    def test_progress_is_one_updating_line_on_a_terminal_and_lines_elsewhere(self):
        tty, tty_end, pipe, pipe_end = pty_and_pipe()
        self.addCleanup(lambda: [os.close(fd) for fd in (tty_end, pipe_end)])
        for stream in (tty, pipe):
            self.addCleanup(stream.close)
            shown = terminal.Progress("velm-matrix", stream)
            shown.status("[1/2] host:g++:-O2: building")
            shown.status("[2/2] cortex-m4: counting " + "x" * 300)
            shown.note("cortex-m4: FAILED: build: why")
            shown.status("round 1 of 5")
            shown.done()
        on_tty = drained(tty_end)
        # The pty writes "\r\n" for a line's end.
        self.assertEqual(on_tty.split("\r\n"), [
            "\rvelm-matrix: [1/2] host:g++:-O2: building\x1b[K"
            "\rvelm-matrix: [2/2] cortex-m4: counting " + "x" * (79 - 40) + "…\x1b[K"
            "\r\x1b[Kvelm-matrix: cortex-m4: FAILED: build: why",
            "velm-matrix: [2/2] cortex-m4: counting " + "x" * (79 - 40) + "…"
            "\rvelm-matrix: round 1 of 5\x1b[K\r\x1b[K"])
        self.assertEqual(drained(pipe_end).splitlines(), [
            "velm-matrix: [1/2] host:g++:-O2: building",
            "velm-matrix: [2/2] cortex-m4: counting " + "x" * 300,
            "velm-matrix: cortex-m4: FAILED: build: why",
            "velm-matrix: round 1 of 5"])


class Chart(unittest.TestCase):
    def test_legend(self):
        svg = chart_of(fixture("host-a.json"))
        legend = next(g for g in svg.iter(f"{SVG}g") if g.get("class") == "legend")
        self.assertEqual(texts(legend), ["median runs per second", "the baseline's median",
                                         "interval of the median",
                                         "instructions per run, native",
                                         "instructions per run, emulated",
                                         "counted, but the configuration FAILED"])
        marks = [element.get("fill") for element in legend
                 if element.tag in (f"{SVG}circle", f"{SVG}rect")]
        self.assertEqual(marks, [chart.COLOURS["median"], chart.COLOURS["baseline"],
                                 chart.COLOURS["native"], chart.COLOURS["emulated"],
                                 "url(#failed)"])

    def test_the_legend_holds_only_what_is_drawn(self):
        data = fixture("host-a.json")
        native_ok = [c for c in data["configurations"]
                     if c["kind"] == "native" and c["status"] == "ok"]
        one_run = copy.deepcopy(native_ok)
        for config in one_run:
            config["runs"] = config["runs"][:1]
        copied = copy.deepcopy(native_ok)
        copied[0]["copies"] = {"k": 2, "rounds": [], "summary": {
            "aggregate": stats.summary([70e6, 71e6, 72e6]), "copy_medians": [35.5e6, 35.9e6],
            "spread": 0.0112, "efficiency": 0.981}}
        cases = [
            ("native, no failure", native_ok,
             ["median runs per second", "the baseline's median", "interval of the median",
              "instructions per run, native"]),
            ("one run each: no whiskers", one_run,
             ["median runs per second", "the baseline's median",
              "instructions per run, native"]),
            ("a modelled core alone", [modelled("m4", (445, 504.5, 573))],
             ["instructions per run, emulated", "runs per second per MHz, estimated",
              "band of the cycle model's minimum and maximum"]),
            ("copies", copied,
             ["median runs per second", "the baseline's median", "interval of the median",
              "aggregate runs per second of the copies", "instructions per run, native"]),
        ]
        for what, configurations, expected in cases:
            with self.subTest(what):
                svg = chart_of(dict(data, configurations=configurations,
                                    baseline=configurations[0]["name"]))
                legend = next(g for g in svg.iter(f"{SVG}g") if g.get("class") == "legend")
                self.assertEqual(texts(legend), expected)

    def test_the_copies_aggregate_is_drawn_on_a_panel_of_its_own(self):
        data = fixture("host-a.json")
        data["configurations"][0]["copies"] = {"k": 2, "rounds": [], "summary": {
            "aggregate": stats.summary([70e6, 71e6, 72e6]), "copy_medians": [35.5e6, 35.9e6],
            "spread": 0.0112, "efficiency": 0.981}}
        svg = chart_of(data)
        self.assertEqual(row_notes(svg, "copies"), {
            "host:g++:-O2, 2 copies": ("71.0 M  scaling efficiency 0.981", unittest.mock.ANY)})
        self.assertNotIn("host:g++:-O2, 2 copies", row_notes(svg, "rates"))

    def test_a_narrow_interval_looks_narrow_and_a_fitted_axis_says_where_it_starts(self):
        data = fixture("host-a.json")
        # An interval of 0.3 %, the only rated configuration.
        data["configurations"] = [data["configurations"][0]]
        data["configurations"][0]["runs"] = runs([37.65e6, 37.7e6, 37.78e6, 37.85e6, 37.9e6])
        svg = chart_of(data)
        (panel,) = panels(svg, "rates")
        interval = next(line for line in panel.iter(f"{SVG}line")
                        if line.get("class") == "interval")
        drawn = float(interval.get("x2")) - float(interval.get("x1"))
        self.assertLess(drawn / chart.PLOT, 0.05)
        self.assertGreater(drawn, 0)
        ticks = [t.text for t in panel.iter(f"{SVG}text") if t.get("class") == "tick"]
        unit = texts(panel)[-1]
        self.assertTrue(unit.endswith(f"; the axis starts at {ticks[0]}, not at zero"), unit)
        # An axis from zero says nothing of it.
        (counts,) = panels(svg, "instructions")
        self.assertEqual(texts(counts)[-1], "instructions per run")

    def test_figures_and_the_failed_configurations_counts(self):
        svg = chart_of(fixture("host-a.json"))
        counts = {name: note for name, (note, _) in row_notes(svg, "instructions").items()}
        self.assertEqual(counts, {
            "host:g++:-O2": "223 (native)",
            "host:clang++:-O2": "240 (native)",
            "host:g++:-O3": "220 (native), FAILED (rating)",
            "arm926:arm-none-eabi-g++:-O2": "356.16 (emulated)",
            "cortex-m0:arm-none-eabi-g++:-O2": "327.40 (emulated), FAILED (report)",
        })
        bars = {name: row.find(f"{SVG}rect").get("fill")
                for name, (_, row) in row_notes(svg, "instructions").items()}
        self.assertEqual(bars["host:g++:-O3"], "url(#failed)")
        self.assertEqual(bars["cortex-m0:arm-none-eabi-g++:-O2"], "url(#failed)")
        self.assertEqual(bars["arm926:arm-none-eabi-g++:-O2"], chart.COLOURS["emulated"])
        rates = {name: note for name, (note, _) in row_notes(svg, "rates").items()}
        self.assertEqual(rates, {"host:g++:-O2": "36.1 M",
                                 "host:clang++:-O2": "33.1 M  ×0.917 slower",
                                 "host:g++:-O3": "FAILED (rating)"})
        everything = " ".join(texts(svg))
        self.assertNotRegex(everything, r"\d\.00\b")
        self.assertIn("(coverage 93.8%)", everything)

    def test_one_run_has_no_whiskers_and_no_label(self):
        data = fixture("host-a.json")
        for config in data["configurations"][:2]:
            config["runs"] = config["runs"][:1]
        svg = chart_of(data)
        notes = row_notes(svg, "rates")
        self.assertEqual(notes["host:clang++:-O2"][0], "33.1 M  ×0.919")
        for name in ("host:g++:-O2", "host:clang++:-O2"):
            lines = [line for line in notes[name][1].iter(f"{SVG}line")]
            self.assertEqual(lines, [], name)
        self.assertIn("one run each: no interval", " ".join(texts(svg)))

    def test_rows_of_unlike_coverage_state_their_own(self):
        data = fixture("host-a.json")
        rates = [33.0e6 + 0.01e6 * index for index in range(10)]
        data["configurations"][1]["runs"] = runs(rates)
        svg = chart_of(data)
        notes = {name: note for name, (note, _) in row_notes(svg, "rates").items()}
        ten = formats.coverage(stats.summary(rates)["coverage"])
        self.assertEqual(notes["host:g++:-O2"], "36.1 M  (coverage 93.8%)")
        self.assertEqual(notes["host:clang++:-O2"], f"33.0 M  ×0.915 slower  (coverage {ten})")
        self.assertNotIn("coverage", texts(panels(svg, "rates")[0])[0])

    def test_a_long_name_is_cut_to_its_room_and_kept_whole_in_the_title(self):
        data = fixture("host-a.json")
        long_name = "host:g++:-O3 -march=native -fno-plt -fno-semantic-interposition -flto"
        data["configurations"][1]["name"] = long_name
        row = row_notes(chart_of(data), "instructions")[long_name][1]
        shown = [t.text for t in row.iter(f"{SVG}text")][0]
        self.assertEqual(len(shown), chart.LABEL_CHARACTERS)
        self.assertTrue(long_name.startswith(shown[:-1]) and shown.endswith("…"))

    def test_a_long_note_is_shortened_or_cut_to_its_room_and_kept_whole_in_its_title(self):
        whole = "3,839 (3,205 to 4,785), "
        for core, shown in (
                # The core by its name, what follows the comma in the title.
                ("Cortex-M7, built from third-party measurements",
                 "3,839 (3,205 to 4,785), Cortex-M7"),
                # A name that does not fit, cut, its end marked.
                ("Cortex-M7 built from third-party measurements",
                 (whole + "Cortex-M7 built from third-party measurements")[
                     :chart.NOTE_CHARACTERS - 1] + "…")):
            with self.subTest(core=core):
                data = fixture("host-a.json")
                data["configurations"].append(modelled("m7", (209, 260.5, 312),
                                                       instructions=274.0))
                data["configurations"][-1]["counts"]["cycles"]["core"] = core
                svg = chart_of(data)
                note = row_notes(svg, "per-mhz")["m7"][1].findall(f"{SVG}text")[-1]
                self.assertEqual(note.text, shown)
                self.assertLessEqual(len(note.text), chart.NOTE_CHARACTERS)
                self.assertEqual(note.find(f"{SVG}title").text, whole + core)
                # Its axis in the figures' own form: 0, never "0 k"; whole
                # runs thousands separated, as the tables write them.
                ticks = [t.text for t in panels(svg, "model-mhz")[0].iter(f"{SVG}text")
                         if t.get("class") == "tick"]
                self.assertGreater(len(ticks), 2)
                for tick in ticks:
                    self.assertRegex(tick, r"^\d{1,3}(,\d{3})*$")

    def test_a_chart_of_nothing_but_failures(self):
        data = fixture("host-a.json")
        data["configurations"] = [data["configurations"][2]]
        data["configurations"][0]["counts"] = None
        svg = chart_of(data)
        self.assertEqual(row_notes(svg, "instructions")["host:g++:-O3"][0], "FAILED (rating)")
        self.assertEqual(row_notes(svg, "rates")["host:g++:-O3"][0], "FAILED (rating)")

    def test_number_formats(self):
        cases = [
            (formats.instructions, 223.0, "223"),
            (formats.instructions, 356.16, "356.16"),
            (formats.instructions, 327.4, "327.40"),
            (formats.instructions, 0.004, "0"),
            (formats.instructions_change, 1.0, "+1"),
            (formats.instructions_change, -2.5, "-2.50"),
            (formats.instructions_change, 0.0, "+0"),
            (formats.rate, 20.0e6, "20.0 M"),
            (formats.rate, 20.04e6, "20.0 M"),
            (formats.rate, 36075036.0, "36.1 M"),
            (formats.rate, 1.234e6, "1.23 M"),
            (formats.rate, 123.4e6, "123 M"),
            (formats.rate, 999_999, "1.00 M"),
            (formats.rate, 987_654, "988 k"),
            (formats.rate, 2.5e9, "2.50 G"),
            (formats.rate, 12.5, "12.5"),
            (formats.coverage, 0.9375, "93.8%"),
            (formats.ratio, 1.0234, "1.023"),
            # A model's cycles at the precision of their sums.
            (formats.cycles, 525.65, "525.65"),
            (formats.cycles, 105130 / 200, "525.65"),
            (formats.cycles, 497.5, "497.5"),
            (formats.cycles, 441.0, "441"),
            (formats.cycles, 640.4775, "640.4775"),
            (formats.grouped_cycles, 1497.5, "1,497.5"),
            (formats.grouped_instructions, 1234.5, "1,234.50"),
            (formats.grouped_instructions, 223.0, "223"),
            (formats.significant, 84.83, "84.8"),
            (formats.significant, 2950.3, "2,950"),
            (formats.significant, 0.01234, "0.0123"),
            (formats.grouped, 3203.2, "3,203"),
            # Runs per second alone, as the chart writes them...
            (formats.rate_interval, 37772384.0, "37.8 M"),
            (formats.rate_interval, 999_999, "1.00 M"),
        ]
        for function, value, text in cases:
            with self.subTest(function=function.__name__, value=value):
                self.assertEqual(function(value), text)
        intervals = [
            # ... and with their interval, in one unit: more figures only where the
            # interval's ends would read as the median.
            ((37772384.0, 37367916.0, 38179468.0), "37.8 M (37.4 to 38.2)"),
            ((37054040.0, 36616788.0, 37107932.0), "37.05 M (36.62 to 37.11)"),
            ((37772384.0, 37771000.0, 37773000.0), "37.772 M (37.771 to 37.773)"),
            ((20.0e6, 20.0e6, 20.0e6), "20.0 M (20.0 to 20.0)"),
            ((987_654, 980_000, 990_000), "988 k (980 to 990)"),
        ]
        for values, text in intervals:
            with self.subTest(interval=values):
                self.assertEqual(formats.rate_interval(*values), text)
        ticks = [
            # (value, step, the axis's end, text)
            (19.5e6, 0.5e6, 21e6, "19.5 M"), (20e6, 0.5e6, 21e6, "20.0 M"),
            (3e6, 1e6, 4e6, "3 M"), (0.25e6, 0.25e6, 1e6, "0.25 M"),
            (0, 100, 400, "0"), (125, 25, 200, "125"), (7.5, 2.5, 20, "7.5"),
            (0, 1000, 5000, "0"), (0, 0.5e6, 2e6, "0"),
        ]
        for value, step, end, text in ticks:
            with self.subTest(tick=value, step=step):
                self.assertEqual(formats.tick(value, step, end), text)
        for value, step, end, text in ((0, 1000, 5000, "0"), (2000, 1000, 5000, "2,000"),
                                       (2500, 500, 5000, "2,500"), (7.5, 2.5, 20, "7.5")):
            with self.subTest(whole_tick=value, step=step):
                self.assertEqual(formats.whole_tick(value, step, end), text)


if __name__ == "__main__":
    unittest.main()
