"""The provenance's registry and the machine's state while velm rated: the
readers of /proc and /sys under a root of fixture files
(tests/fixtures/machine/), what makes a machine busy, a results file's busy
said in results.md, the terminal's table and the results page, and the
registry's keys, which every writer uses and the page shows in words.

Usage: provenance_test.py [unittest options]
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

from velm_package import HERE, ROOT
import page_dom
from velm.results import provenance, schema
from velm.views import page, summary, table
from velm.cli import Usage

MACHINE = os.path.join(HERE, "fixtures", "machine")
RESULTS = os.path.join(HERE, "fixtures", "results")
MATRIX = os.path.join(ROOT, "tools", "velm-matrix")


def fixture(name):
    with open(os.path.join(RESULTS, name), encoding="utf-8") as file:
        return json.load(file)


def sample(when, uptime, load=0.0, runnable=1, steal=0.0):
    return {"when": when, "uptime_seconds": uptime, "load_average": [load, load, load],
            "runnable_threads": runnable, "threads": 500, "steal_seconds": steal}


def machine(samples, processors=4, copies=None, pinned=3):
    return {"logical_processors": processors, "pinned_cpu": pinned,
            "copies": {"k": copies} if copies else None, "machine_state": samples}


class Readers(unittest.TestCase):
    def test_a_sample_and_the_settings_from_the_files(self):
        found = provenance.machine_sample("after round 5", 3, os.path.join(MACHINE, "busy-after"),
                                          ticks=100)
        self.assertEqual(found, {"when": "after round 5", "uptime_seconds": 1400.0,
                                 "load_average": [9.5, 8.1, 6.0], "runnable_threads": 7,
                                 "threads": 912, "steal_seconds": 25.0})
        # Processor None: the steal of all processors.
        self.assertEqual(provenance.machine_sample("x", None, os.path.join(MACHINE, "busy-after"),
                                                   ticks=100)["steal_seconds"], 100.0)
        self.assertEqual(provenance.machine_settings([3], os.path.join(MACHINE, "busy-after")),
                         {"aslr": 2, "isolated_cpus": [], "governors": {"3": "performance"},
                          "boost": True})
        # Boost from intel_pstate's no_turbo where cpufreq has no boost.
        self.assertEqual(provenance.machine_settings([3, 7],
                                                     os.path.join(MACHINE, "quiet-before")),
                         {"aslr": 1, "isolated_cpus": [2, 3, 5],
                          "governors": {"3": "powersave"}, "boost": False})

    def test_how_the_settings_are_shown(self):
        for key, value, wanted in (
                ("governors", {"0": "performance", "1": "performance", "3": "powersave"},
                 "performance on processors 0, 1; powersave on processor 3"),
                ("governors", None, "not said"), ("aslr", 0, "off (0)"),
                ("aslr", None, "not said"), ("boost", False, "no"), ("boost", None, "not said"),
                ("isolated_cpus", [], "none"), ("isolated_cpus", [2, 3], "2, 3"),
                ("isolated_cpus", None, "not said"), ("busy", [], "no: nothing else ran while "
                                                                 "velm rated")):
            with self.subTest(key=key, value=value):
                self.assertEqual(provenance.shown(key, value), wanted)

    def test_a_system_that_says_nothing(self):
        nowhere = os.path.join(MACHINE, "no-such-root")
        self.assertEqual(provenance.machine_sample("x", 3, nowhere, ticks=100),
                         {"when": "x", "uptime_seconds": None, "load_average": None,
                          "runnable_threads": None, "threads": None, "steal_seconds": None})
        self.assertEqual(provenance.machine_settings([3], nowhere),
                         {"aslr": None, "isolated_cpus": None, "governors": None,
                          "boost": None})
        self.assertEqual(provenance.busy(machine([provenance.machine_sample(
            "x", 3, nowhere, ticks=100)] * 2)), [])

    def test_busy_from_the_fixture_files(self):
        def samples(after):
            return [provenance.machine_sample("before the rated runs", 3,
                                              os.path.join(MACHINE, "quiet-before"), ticks=100),
                    provenance.machine_sample("after round 5", 3, os.path.join(MACHINE, after),
                                              ticks=100)]
        self.assertEqual(provenance.busy(machine(samples("quiet-after"))), [])
        self.assertEqual(provenance.busy(machine(samples("busy-after"))), [
            "6 threads runnable besides velm's after round 5, over the 3 processors left free",
            "load average 9.50 after round 5: 8.50 besides the rating's, over the 3 processors "
            "left free",
            "the hypervisor took 15.00 s of processor 3's time in the 400 s of the rated runs "
            "(3.8%)"])


class Busy(unittest.TestCase):
    def test_what_makes_a_machine_busy(self):
        start = sample("before the rated runs", 1000.0)
        cases = [
            # (what, provenance, the start of each reason)
            ("nothing else ran", machine([start, sample("after round 1", 1300.0, load=1.0)]),
             []),
            ("as many threads runnable as processors free",
             machine([start, sample("after round 1", 1010.0, runnable=4)]), []),
            ("one more", machine([start, sample("after round 1", 1010.0, runnable=5)]),
             ["4 threads runnable besides velm's after round 1, over the 3 processors"]),
            ("copies leave fewer processors free",
             machine([start, sample("after round 1", 1010.0, runnable=4)], copies=2),
             ["3 threads runnable besides velm's after round 1, over the 2 processors"]),
            ("a load of velm's own builds, before it settles",
             machine([start, sample("after round 1", 1000.0 + provenance.LOAD_SETTLE_SECONDS
                                    - 1, load=15.0)]), []),
            ("the same load once settled",
             machine([start, sample("after round 1", 1000.0 + provenance.LOAD_SETTLE_SECONDS,
                                    load=15.0)]),
             ["load average 15.00 after round 1: 14.00 besides the rating's, over the 3"]),
            ("a load of the rating's own and the free processors",
             machine([start, sample("after round 1", 1300.0, load=4.0)]), []),
            ("a little more", machine([start, sample("after round 1", 1300.0, load=4.01)]),
             ["load average 4.01"]),
            ("steal of 1 % of the time",
             machine([start, sample("after round 1", 1100.0, steal=1.0)]), []),
            ("more", machine([start, sample("after round 1", 1100.0, steal=1.01)]),
             ["the hypervisor took 1.01 s of processor 3's time in the 100 s"]),
            ("steal of all processors, unpinned",
             machine([start, sample("after", 1100.0, steal=4.01)], pinned=None),
             ["the hypervisor took 4.01 s of the processors' time"]),
            ("a single sample says nothing of steal",
             machine([sample("after round 1", 1100.0, steal=50.0)]), []),
        ]
        for what, p, wanted in cases:
            with self.subTest(what):
                found = provenance.busy(p)
                self.assertEqual(len(found), len(wanted), found)
                for reason, start_of in zip(found, wanted):
                    self.assertTrue(reason.startswith(start_of), reason)

    def test_samples_are_few_with_many_rounds(self):
        for repeat in (1, 5, provenance.MAX_SAMPLES - 1, provenance.MAX_SAMPLES, 10000):
            with self.subTest(repeat=repeat):
                due = [n for n in range(1, repeat + 1) if provenance.sample_due(n, repeat)]
                self.assertLessEqual(len(due) + 1, provenance.MAX_SAMPLES)
                self.assertEqual(due[-1], repeat)
                if repeat < provenance.MAX_SAMPLES:
                    self.assertEqual(len(due), repeat)


class Files(unittest.TestCase):
    def load(self, document):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "results.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(document, file)
            return schema.load_results(path)

    def test_files_of_both_versions_are_read(self):
        # Today's files, of version 3, have no machine state; version 4 must.
        self.assertEqual(self.load(fixture("host-a.json"))["schema_version"], 3)
        busy = self.load(fixture("host-a-busy.json"))
        self.assertEqual(busy["schema_version"], 4)
        self.assertEqual(len(busy["provenance"]["busy"]), 3)
        old = fixture("host-a-busy.json")
        old["schema_version"] = 3           # what a version 3 file holds, it checks whole
        old["provenance"]["aslr"] = 7
        with self.assertRaisesRegex(Usage, "provenance.aslr is 7, more than 2"):
            self.load(old)

    def test_malformed_machine_state_is_refused(self):
        def state(document):
            return document["provenance"]["machine_state"]
        cases = [
            (lambda d: d["provenance"].pop("machine_state"), "provenance has no 'machine_state'"),
            (lambda d: d["provenance"].pop("busy"), "provenance has no 'busy'"),
            (lambda d: d["provenance"].update(busy="no"), "provenance.busy is \"no\", not a list"),
            (lambda d: d["provenance"].update(busy=[1]), "provenance.busy[0] is 1, not a string"),
            (lambda d: state(d)[1].update(load_average=[1.0, 2.0]),
             "machine_state[1].load_average holds 2 figures"),
            (lambda d: state(d)[1].update(runnable_threads=-1),
             "machine_state[1].runnable_threads is -1"),
            (lambda d: state(d)[1].update(uptime_seconds=10.0), "go back in time"),
            (lambda d: state(d)[0].pop("steal_seconds"), "machine_state[0] has no "
                                                         "'steal_seconds'"),
            (lambda d: d["provenance"].update(governors={"3": 1}), "provenance.governors.3 is 1"),
            (lambda d: d["provenance"].update(boost="on"), "provenance.boost is \"on\""),
            (lambda d: d["provenance"].update(isolated_cpus="2-3"),
             "provenance.isolated_cpus is \"2-3\", not a list"),
            (lambda d: d["provenance"].update(machine_state=[state(d)[0]] * 101),
             "holds 101 samples, more than the 100"),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                document = fixture("host-a-busy.json")
                change(document)
                with self.assertRaises(Usage) as raised:
                    self.load(document)
                self.assertIn(message, str(raised.exception))

    def test_busy_is_said_in_the_table_notes_and_on_the_page(self):
        data = fixture("host-a-busy.json")
        configs, baseline = schema.ResultsFile.configurations(data)
        text = table.markdown(configs, baseline, data["provenance"], full=False)
        self.assertIn("\nWARNING: busy while velm rated: 6 threads runnable besides velm's after "
                      "round 5, over the 3 processors left free.\nWARNING: busy while velm "
                      "rated: load average 9.50", text)
        self.assertIn("\nWhile velm rated: load average 3.10 to 9.50, at most 6 threads runnable "
                      "besides velm's, 15.00 s stolen.\nThe processors: governor performance on "
                      "processor 3; boost yes; ASLR on (2); isolated none.\n", text)
        said = [line for line in text.splitlines()
                if "velm rated" in line or line.startswith("The processors:")]
        self.assertEqual(len(said), 5, text)
        self.assertTrue(all(len(line) <= 160 for line in said), said)
        # velm-matrix's terminal summary says it too, in lines that fit.
        said = summary.lines(configs, baseline, data["provenance"])
        warned = [line for line in said if line.startswith("WARNING: busy while velm rated")]
        self.assertEqual(len(warned), 3, said)
        self.assertTrue(all(len(line) <= 160 for line in said))
        # What the views say of busy comes from the samples, never from the file's words.
        edited = copy.deepcopy(data)
        edited["provenance"]["busy"] = []
        configs, baseline = schema.ResultsFile.configurations(edited)
        self.assertEqual(table.markdown(configs, baseline, edited["provenance"], full=False),
                         text)
        self.assertTrue(page.failures(["f"], [edited])[-1].startswith(
            "f: the machine was busy while velm rated: 6 threads "))
        edited["provenance"]["machine_state"][1].update(runnable_threads=1, load_average=[
            1.0, 1.0, 1.0], steal_seconds=10.5)
        edited["provenance"]["busy"] = data["provenance"]["busy"]
        self.assertNotIn("WARNING", table.markdown(configs, baseline, edited["provenance"],
                                                   full=False))
        quiet = fixture("host-a.json")
        configs, baseline = schema.ResultsFile.configurations(quiet)
        self.assertNotIn("busy", table.markdown(configs, baseline, quiet["provenance"],
                                                full=False))
        with tempfile.TemporaryDirectory() as folder:
            html = os.path.join(folder, "page.html")
            done = subprocess.run([sys.executable, MATRIX, "report", "--html", html, "--out",
                                   os.path.join(folder, "r"),
                                   os.path.join(RESULTS, "host-a-busy.json"),
                                   os.path.join(RESULTS, "host-a.json")],
                                  capture_output=True, text=True, check=False, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            said = " ".join(done.stdout.split())
            self.assertIn("host-a-busy.json: WARNING: busy while velm rated: 6 threads runnable",
                          said)
            self.assertEqual(said.count("WARNING: busy"), 1)
            with open(os.path.join(folder, "r", "report.md"), encoding="utf-8") as file:
                source = next(line for line in file.read().splitlines()
                              if line.startswith("- ") and "host-a-busy.json" in line)
            self.assertIn("; WARNING: the machine was busy while velm rated: 6 threads", source)
            compared = subprocess.run([sys.executable, MATRIX, "compare",
                                       os.path.join(RESULTS, "host-a.json"),
                                       os.path.join(RESULTS, "host-a-busy.json")],
                                      capture_output=True, text=True, check=False, timeout=120)
            self.assertEqual(compared.returncode, 0, compared.stderr)
            self.assertIn("velm-matrix: warning: the machine of the new results was busy while "
                          "velm rated: 6 threads", compared.stderr)
            self.assertNotIn("old results was busy", compared.stderr)
            with open(html, encoding="utf-8") as file:
                document = page_dom.parse(file.read())
        warnings = [item.text() for item in document.one("ul", "warnings").all("li")]
        busy = [line for line in warnings if "the machine was busy" in line]
        self.assertEqual(len(busy), 1, warnings)
        self.assertTrue(busy[0].startswith(os.path.join(RESULTS, "host-a-busy.json")
                                           + ": the machine was busy while velm rated: 6 "
                                           "threads"), busy[0])


class Registry(unittest.TestCase):
    def test_every_key_written_is_the_registrys(self):
        with self.assertRaisesRegex(KeyError, "no provenance key 'load'"):
            provenance.collect(load=1.0)
        p = fixture("host-a-busy.json")["provenance"]
        self.assertEqual(list(provenance.collect(**p)),
                         [key.name for key in provenance.KEYS if key.name in p])
        # A key that a file of version 4 must hold is one that the writers give.
        required = {key.name for key in provenance.KEYS if not key.optional}
        self.assertLessEqual(required, set(p))

    def test_the_page_shows_each_key_in_its_words(self):
        data = fixture("host-a-busy.json")
        shown = dict(zip(*[[element.text() for element in page_dom.parse(
            "\n".join(page.provenance_list("f.json", data["provenance"]))).all(tag)]
            for tag in ("dt", "dd")]))
        for key in provenance.KEYS:
            if key.name in data["provenance"]:
                with self.subTest(key.name):
                    self.assertEqual(shown[key.words], page.visible(
                        key.shown(data["provenance"][key.name])))
        self.assertEqual(shown["address space layout randomisation"], "on (2)")
        self.assertEqual(shown["processors allowed"], "0, 1, 2, 3")
        self.assertEqual(shown["emulated configurations timed"], "no")
        self.assertTrue(shown["busy while velm rated"].startswith("6 threads runnable"))


if __name__ == "__main__":
    unittest.main()
