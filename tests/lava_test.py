"""velm-lava: the LAVA log's records read (a table of lines, lavacli's and
lava-run's, tags and escapes, malformed ones), the count chosen from the
image's counts, the job writer's refusals, and, with --preset, the path end
to end on the board's image: the generated qemu job under lava-run to its
end and its log read into a results file that compare accepts; a lab-style
job (a flasher deploy and a minimal boot of QEMU with its console on a TCP
port, reached by telnet), with its first prompt heard and with it lost; logs
cut from real jobs refused (a wrong final value, a run too short to rate);
several logs in one table; the board's physical job validated by lava-run
against its device type, rendered from the lab's files. Nothing is left
running, and lava-run's folders are removed.

Usage: lava_test.py [unittest options] [--preset NAME]
"""

import concurrent.futures
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from velm_package import HERE, ROOT
from velm import board as boards
from velm import targets
from velm.running import lava_job, lava_log
import velm_program

PRESET = velm_program.take_option("--preset")
VELM_LAVA = os.path.join(ROOT, "tools", "velm-lava")
MATRIX = os.path.join(ROOT, "tools", "velm-matrix")
LAB_QEMU = os.path.join(HERE, "support", "lab_qemu.py")
FIXTURES = os.path.join(HERE, "fixtures", "lava")
LAB = os.path.join(ROOT, "lava")
DISPATCHER_TMP = "/var/lib/lava/dispatcher/tmp"
TIMEOUT = 240
# lava-run keeps a job's files in DISPATCHER_TMP/ID: ids of this process's own.
JOB_IDS = iter(range(700000 + os.getpid() % 100000 * 10, 10 ** 9))


def run(*command, timeout=TIMEOUT):
    return subprocess.run(list(command), capture_output=True, text=True, check=False,
                          timeout=timeout)


def velm_lava(*arguments):
    return run(sys.executable, VELM_LAVA, *arguments)


def lava_run(job, device, folder, validate=False):
    """lava-run on `job` with `device`: (its status, its log's path); its
    folder in DISPATCHER_TMP removed."""
    job_id = str(next(JOB_IDS))
    log = os.path.join(folder, f"job-{job_id}.log")
    try:
        with open(log, "w", encoding="utf-8") as errors:
            result = subprocess.run(["lava-run", "--job-id", job_id, "--output-dir",
                                     os.path.join(folder, f"out-{job_id}"), "--device", device,
                                     *(["--validate"] if validate else []), job],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=errors, check=False, timeout=TIMEOUT)
    finally:
        shutil.rmtree(os.path.join(DISPATCHER_TMP, job_id), ignore_errors=True)
    return result.returncode, log


def last_line(text):
    return text.strip().splitlines()[-1] if text.strip() else ""


class RecordTest(unittest.TestCase):
    def test_lines(self):
        # (line, record or None for a line that holds none)
        for line, wanted in (
                ('{"dt": "2027-01-03T04:04:11.6", "lvl": "target", "msg": "Int_Glob:  5"}',
                 {"dt": "2027-01-03T04:04:11.6", "lvl": "target", "msg": "Int_Glob:  5"}),
                ('- {"dt": "d", "lvl": "target", "msg": "lavacli --raw"}',
                 {"dt": "d", "lvl": "target", "msg": "lavacli --raw"}),
                ('{"lvl": "results", "msg": {"extra": {"size": ! "325640"}, "m": !!float "1.5"}}',
                 {"lvl": "results", "msg": {"extra": {"size": "325640"}, "m": "1.5"}}),
                ('{"msg": "tab\\there \\"q\\" \\\\ \\x41\\u00e9\\e[0m", "lvl": "target"}',
                 {"msg": 'tab\there "q" \\ A\u00e9\x1b[0m', "lvl": "target"}),
                ("{'msg': 'it''s', lvl: target, n: [1, two, 'x']}",
                 {"msg": "it's", "lvl": "target", "n": ["1", "two", "x"]}),
                ('{"msg": {}, "l": []}', {"msg": {}, "l": []}),
                ("", None),
                ("velm-lava: a line of another program", None),
                ("2027-01-03T04:04:11 Velmorains per Second: 2610.6", None)):
            with self.subTest(line=line):
                self.assertEqual(lava_log.parse_line(line), wanted)
        for line in ('{"msg": "no end', '{"msg": "x" "lvl": "y"}', '{"msg": "\\q"}',
                     '{"msg": "\\x4"}', '{"msg": ["a", "b"}', '{"msg": "x"} more'):
            with self.subTest(line=line), self.assertRaises(ValueError):
                lava_log.parse_line(line)

    def test_a_log_that_is_none_is_refused_naming_its_line(self):
        with self.assertRaisesRegex(lava_log.LogError, "line 2 is not a LAVA log record"):
            lava_log.read_records('{"lvl": "info", "msg": "a"}\n{"lvl": "info", "msg": "b\n')
        with self.assertRaisesRegex(lava_log.LogError, "no LAVA log records"):
            lava_log.read_records("Velmorains per Second: 2610.6\n")


class CountTest(unittest.TestCase):
    def test_a_run_by_the_programs_clock(self):
        board = boards.Board(preset="b", name="b", clock_hz=16e6, baud=115200, serial="8N1",
                             qemu="q", qemu_machine="m", qemu_clock_hz=168e6, image="",
                             bin="", hex="", cycle_model=None, nm="", objdump="", size="")
        # Under QEMU: 285 instructions at 128 ns of QEMU's clock, its counter at
        # 168 MHz read at 16: 383.04 us a run, so 3 s is 7833 runs.
        seconds = lava_job.seconds_per_run(board, True, instructions=285)
        self.assertAlmostEqual(seconds, 285 * 128e-9 * 168 / 16)
        self.assertEqual(lava_job.chosen_count(seconds), 7833)
        # On the board: the model's fewest cycles at its clock, 445 at 16 MHz.
        seconds = lava_job.seconds_per_run(board, False, fastest_cycles=445.0)
        self.assertAlmostEqual(seconds, 445 / 16e6)
        self.assertEqual(lava_job.chosen_count(seconds), 107866)
        self.assertEqual(lava_job.chosen_count(1e-12), boards.program.MAX_RUNS)
        self.assertEqual(lava_job.chosen_count(100.0), 1)
        for arguments in ((True, None, None), (False, None, None), (False, None, 0.0)):
            with self.subTest(arguments=arguments), self.assertRaises(lava_job.JobError):
                lava_job.seconds_per_run(board, arguments[0], arguments[1], arguments[2])

    def test_device_types_are_the_presets(self):
        wanted = {t.name: t.lava["device_type"] for t in targets.targets() if t.board}
        # A Clang build of a board (its -clang preset) runs on its device type.
        self.assertEqual(wanted, {"stm32f4": "stm32f4-discovery", "microbit": "microbit-v1",
                                  "hifive1": "hifive1-reva",
                                  "stm32f4-clang": "stm32f4-discovery",
                                  "hifive1-clang": "hifive1-reva"})
        self.assertEqual(lava_job.device_types(targets.targets()),
                         ["qemu", "stm32f4-discovery", "microbit-v1", "hifive1-reva"])

    def test_a_job_that_cannot_be_written_is_refused_in_one_line(self):
        folder = tempfile.mkdtemp(prefix="velm-lava-test-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for arguments, message in (
                (["host", "--device-type", "qemu"], "host is not a board preset"),
                (["nowhere", "--device-type", "qemu"], "unknown board 'nowhere'"),
                (["stm32f4", "--device-type", "pi"], "unknown device type 'pi'"),
                (["stm32f4", "--device-type", "microbit-v1"],
                 "a LAVA device of type stm32f4-discovery"),
                (["stm32f4", "--device-type", "qemu", "--runs", "0"], "must be from 1")):
            with self.subTest(arguments=arguments):
                result = velm_lava("job", *arguments, "--out", folder)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(folder), [])


@unittest.skipUnless(PRESET, "needs --preset, a built board preset")
class OnTheBoardsImageTest(unittest.TestCase):
    """The preset's image under lava-run."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velm-lava-test-")
        cls.board = boards.load_board(PRESET)
        cls.target = targets.target(PRESET)
        # The generated qemu job, its count chosen from the image's counts.
        cls.job_dir = os.path.join(cls.folder, "qemu")
        cls.written = velm_lava("job", PRESET, "--device-type", "qemu", "--out", cls.job_dir)
        cls.count = int(re.search(r"(\d+) runs", cls.written.stdout).group(1)) \
            if cls.written.returncode == 0 else None
        cls.status, cls.log = lava_run(os.path.join(cls.job_dir, "job.yaml"),
                                       os.path.join(cls.job_dir, "device.yaml"), cls.folder) \
            if cls.count else (None, None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def results(self, *logs, model=False, views=False, replace=False):
        """velm-lava results of `logs` into a results file (with `replace`,
        over an existing one, by --force)."""
        path = os.path.join(self.folder, f"results-{next(JOB_IDS)}.json")
        if replace:
            self.write(path, "another run's results\n")
        result = velm_lava("results", *logs, "--json", path, *([] if model else ["--no-model"]),
                           *(["--force"] if replace else []))
        self.assertEqual(result.returncode, 0, result.stderr)
        compared = run(sys.executable, MATRIX, "compare", path, path)
        self.assertEqual(compared.returncode, 0, compared.stderr)
        if views:
            # The views read it, as a file of velm-board's.
            for extra in ([], ["--html", os.path.join(self.folder, "report.html")]):
                report = os.path.join(self.folder, f"report-{next(JOB_IDS)}")
                shown = run(sys.executable, MATRIX, "report", "--out", report, *extra, path)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("board-emulated", shown.stdout)
        with open(path, encoding="utf-8") as file:
            return result, json.load(file)

    def test_the_qemu_job_runs_to_its_end_and_gives_a_results_file(self):
        self.assertEqual(self.written.returncode, 0, self.written.stderr)
        with open(self.log, encoding="utf-8") as file:
            self.assertEqual(self.status, 0, last_line(file.read()))
        # The cycle model's estimate for the image, counted again by
        # results, where that is quick (the stm32f4's count takes some 10 s,
        # and the path is every board's).
        result, document = self.results(self.log, model=PRESET != "stm32f4", views=True)
        self.assertTrue(result.stdout.startswith(f"EMULATED: {PRESET} on QEMU's "), result.stdout)
        configuration = document["configurations"][0]
        self.assertEqual(configuration["kind"], "board-emulated")
        self.assertEqual(configuration["count"], self.count)
        board = document["provenance"]["board"]
        self.assertTrue(board["emulated"])
        self.assertEqual(board["icount_shift"], lava_job.SHIFT)
        [job] = board["lava"]
        self.assertEqual((job["device_type"], job["result"]), ("qemu", "pass"))
        self.assertTrue(job["job_id"].isdigit() and job["dispatcher"], job)
        # The count gave at least the program's minimum, with the margin, by
        # the board's clock: QEMU's ticks are the image's instructions at 2^7 ns.
        # Whole counts written whole, as everywhere: 285, not 285.00.
        self.assertNotIn(".00 instructions", self.written.stdout)
        instructions = float(re.search(r"([\d,.]+) instructions a run",
                                       self.written.stdout).group(1).replace(",", ""))
        if configuration["counts"]:
            self.assertEqual(configuration["counts"]["instructions_per_run"], instructions)
        ticks = instructions * 2 ** lava_job.SHIFT * 1e-9 * self.board.qemu_clock_hz
        cycles = configuration["board_figures"]["cycles_per_run"]
        self.assertAlmostEqual(cycles, ticks, delta=ticks * 1e-3)
        seconds = self.count * cycles / self.board.clock_hz
        self.assertGreaterEqual(seconds, 2.0 * lava_job.MARGIN * 0.999)
        self.assertLess(seconds, 2.0 * lava_job.MARGIN * 1.01)

    def lab_job(self, first):
        """A lab's flow on QEMU's model of the board: the flasher starts QEMU
        with its console a TCP server on 127.0.0.1, the hard reset resets and
        continues it, power off ends it; telnet is the console. `first`: the
        board's first prompt "heard" (QEMU halted until the reset), "lost"
        (QEMU running before the console connects, no reset) or "late" (the
        reset 4 s after the boot, while the first sync line, typed after 1 s, is lost)."""
        lost_prompt = first == "lost"
        folder = tempfile.mkdtemp(prefix="lab-", dir=self.folder)
        state = os.path.join(folder, "qemu")
        self.addCleanup(run, sys.executable, LAB_QEMU, "stop", "--state", state)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        options = " ".join(f"--option={word}" for option in self.target.lava.get(
            "qemu_options", []) for word in option.split())
        lab = f"{sys.executable} {LAB_QEMU}"
        device = {
            "constants": lava_job.CONSTANTS,
            "commands": {"connect": f"telnet 127.0.0.1 {port}",
                         "hard_reset": "true" if lost_prompt else f"{lab} reset --state {state}"
                                       + (" --after 4" if first == "late" else ""),
                         "power_off": f"{lab} stop --state {state}"},
            "parameters": {},
            "actions": {
                "deploy": {"methods": {"flasher": {"commands": [
                    f"{lab} start --state {state} --port {port} --qemu {self.board.qemu} "
                    f"--machine {self.board.qemu_machine} {options} "
                    + ("--running " if lost_prompt else "") + "{IMAGE}"]}}},
                "boot": {"connections": {"serial": None}, "methods": {"minimal": None}}},
            "timeouts": {"actions": {"power-off": {"seconds": 10}}},
        }
        url = "file://" + self.board.image
        job = lava_job.job(self.board, self.target.lava, "qemu-lab", self.count, url, 120)
        job["actions"][0] = {"deploy": {"to": "flasher", "images": {"image": {"url": url}}}}
        job["actions"][1] = {"boot": {"method": "minimal", "timeout": {"minutes": 1}}}
        paths = [os.path.join(folder, name) for name in ("device.yaml", "job.yaml")]
        for path, document in zip(paths, (device, job)):
            with open(path, "w", encoding="utf-8") as file:
                file.write(lava_job.dump(document))
        return lava_run(paths[1], paths[0], folder)

    def test_a_lab_style_job_with_its_first_prompt_heard_lost_or_late(self):
        self.assertIsNotNone(self.count, self.written.stderr)
        _, emulated = self.results(self.log)
        wanted = emulated["configurations"][0]["board_figures"]
        firsts = ("heard", "lost", "late")
        with concurrent.futures.ThreadPoolExecutor(len(firsts)) as pool:
            jobs = dict(zip(firsts, pool.map(self.lab_job, firsts)))
        for first, (status, log) in jobs.items():
            with self.subTest(first_prompt=first):
                with open(log, encoding="utf-8") as file:
                    records = lava_log.read_records(file.read())
                self.assertEqual(status, 0, records[-1].msg)
                # The board's first banner reached the console before its
                # refusal of the sync line, or was lost (LAVA logs the lines
                # it has read, not when they came).
                lines = [r.msg for r in records if r.lvl == "target"]
                banner = next(i for i, line in enumerate(lines) if "Program compiled" in line)
                refusal = next(i for i, line in enumerate(lines)
                               if line.startswith(lava_job.REFUSED))
                self.assertEqual(banner < refusal, first != "lost")
                # A sync line typed before the board listened was typed again.
                # QEMU's netduinoplus2 drops what comes before its USART is
                # enabled, as the chip does; the microbit's and the sifive_e's
                # models hold it until the program reads, so there one line does.
                syncs = [r for r in records if isinstance(r.msg, str)
                         and r.msg.startswith(f"Sending '{lava_job.SYNC} ")]
                self.assertEqual(len(syncs) > 1, first == "late" and PRESET == "stm32f4",
                                 len(syncs))
                _, document = self.results(log)
                self.assertEqual(document["provenance"]["board"]["lava"][0]["device_type"],
                                 "qemu-lab")
                self.assertEqual(document["configurations"][0]["kind"], "board-emulated")
                # QEMU under -icount: the same count gives the same figures.
                self.assertEqual(document["configurations"][0]["board_figures"], wanted)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "lab", "qemu", "pid")))

    def fixture(self, name):
        """A log cut from a real job of the stm32f4 preset's, as this preset's."""
        with open(os.path.join(FIXTURES, name), encoding="utf-8") as file:
            return file.read().replace("velm-lava stm32f4 qemu", f"velm-lava {PRESET} qemu")

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def test_logs_that_are_wrong_are_refused_in_one_line(self):
        rated = self.fixture("stm32f4-rated.log")
        for name, text, message in (
                ("one wrong final value",
                 rated.replace('"Int_Glob:            5"', '"Int_Glob:            6"'),
                 "the report of 7833 runs is wrong: row 1 Int_Glob: is '6', expected '5'"),
                ("a run counter that is not the count",
                 rated.replace('"Arr_2_Glob[8][7]:    7843"', '"Arr_2_Glob[8][7]:    7842"'),
                 "Arr_2_Glob[8][7]: is 7842, expected 7843"),
                ("a run too short to rate", self.fixture("stm32f4-too-short.log"),
                 "the board found 10 runs too short to rate"),
                ("a measurement that is not the report's",
                 rated.replace('"measurement": ! "2610.6"', '"measurement": ! "2610.7"'),
                 "LAVA's measurement velmorains_per_second is 2610.7, but the report says "
                 "2610.6"),
                ("a report cut short",
                 "\n".join(line for line in rated.splitlines() if "Velmorains per" not in line),
                 "no rating"),
                ("no count typed",
                 "\n".join(line for line in rated.splitlines() if "Sending '7833'" not in line),
                 "no count was typed"),
                ("another job's log", rated.replace("velm-lava ", "sync "),
                 "is not a log of a velm-lava job"),
                ("an emulated job's log as a board's",
                 rated.replace(f"{PRESET} qemu", f"{PRESET} {self.target.lava['device_type']}"),
                 "the board's clock gives 7833 runs 3.000 s, but the log's clock saw 0.008 s "
                 "from its start line to its end line (-99.7%, beyond 4.7%)"),
                ("a board's log without its end line's time",
                 re.sub(r'"dt": "[^"]+"(, "lvl": "target", "msg": "Execution ends")',
                        r'"dt": ""\1', self.boards_log()),
                 "the log gives no time for the board's start line and end line"),
                ("no LAVA log", "Velmorains per Second: 2610.6\n", "holds no LAVA log records"),
                ("a broken record", rated.replace('"lvl": "target"', '"lvl": "target', 1),
                 "line 5 is not a LAVA log record")):
            with self.subTest(name):
                path = self.write("wrong.log", text)
                result = velm_lava("results", path, "--no-model", "--json",
                                   os.path.join(self.folder, "wrong.json"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "wrong.json")))

    def boards_log(self, seconds=3.05):
        """The rated log as a board's, its end line logged `seconds` after its
        start line by the log's clock (every record from the end line on
        moved alike); the board's own clock gives its runs 3.0005 s."""
        device_type = self.target.lava["device_type"]
        text = self.fixture("stm32f4-rated.log").replace(f"{PRESET} qemu",
                                                         f"{PRESET} {device_type}")
        stamp = r'"dt": "([^"]+)", "lvl": "target", "msg": "Execution {}'
        start = datetime.datetime.fromisoformat(re.search(stamp.format("starts"), text).group(1))
        end = datetime.datetime.fromisoformat(re.search(stamp.format("ends"), text).group(1))
        moved = datetime.timedelta(seconds=seconds) - (end - start)
        lines, after = [], False
        for line in text.splitlines(keepends=True):
            after = after or '"msg": "Execution ends"' in line
            if after:
                line = re.sub(r'"dt": "([^"]+)"', lambda m: '"dt": "' + (
                    datetime.datetime.fromisoformat(m.group(1)) + moved).isoformat() + '"', line)
            lines.append(line)
        return "".join(lines)

    def test_a_boards_log_whose_clock_the_dispatchers_confirms(self):
        device_type = self.target.lava["device_type"]
        # Within 3 % and 0.05 s of the board's 3.0005 s (0.140 s), either way.
        for seconds, share in ((3.05, "+1.7%"), (3.13, "+4.3%"), (2.87, "-4.3%")):
            with self.subTest(seconds=seconds):
                result, document = self.results(self.write("board.log", self.boards_log(seconds)))
                self.assertTrue(result.stdout.startswith(
                    f"{PRESET} on {self.board.name} at 16 MHz, by the board's own clock\n"),
                    result.stdout)
                self.assertRegex(result.stdout, r"\n  Port: +LAVA job 1 on a ")
                self.assertRegex(result.stdout, r"\n  Time by the program's clock: +3\.000 s; by "
                                 rf"the log's clock {seconds:.3f} s from the start line to the "
                                 rf"end line \({re.escape(share)}, allowed ±4\.7%: confirmed\)")
                self.assertEqual(document["configurations"][0]["kind"], "board")
                self.assertFalse(document["provenance"]["board"]["emulated"])
                self.assertEqual(document["provenance"]["board"]["lava"][0]["device_type"],
                                 device_type)

    def test_a_boards_log_whose_clock_is_a_tenth_off_is_refused(self):
        # Its clock 10 % slow (the runs take 3.30 s of real time) or 10 %
        # fast (2.73 s), by the dispatcher's clock; one run, never made again.
        for seconds, share in ((3.3005, "+10.0%"), (3.0005 / 1.1, "-9.1%"),
                               (3.15, "+5.0%"), (2.85, "-5.0%")):
            with self.subTest(seconds=seconds):
                result = velm_lava("results", self.write("board.log", self.boards_log(seconds)),
                                   "--no-model")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"job 1: the board's clock gives 7833 runs 3.000 s, but the log's "
                              f"clock saw {seconds:.3f} s from its start line to its end line "
                              f"({share}, beyond 4.7%): its clock is not the one its build "
                              "declares", result.stderr)
                self.assertNotIn("twice", result.stderr)

    def test_the_model_is_left_out_for_another_image(self):
        # The job's image another build's: its sha256 not this one's.
        text = re.sub(r'"sha256sum": "[0-9a-f]+"', '"sha256sum": "' + "0" * 64 + '"',
                      self.fixture("stm32f4-rated.log"))
        self.assertIn("0" * 64, text)
        result = velm_lava("results", self.write("other.log", text))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("counting", result.stderr)
        self.assertIn(f"warning: no cycle model estimate for {PRESET}: the job's image is not "
                      f"this machine's build of {PRESET}", result.stderr)
        self.assertIn("(the image could not be counted under QEMU)", result.stdout)

    def test_a_run_too_short_failed_its_test_case_and_ended_the_job(self):
        with open(os.path.join(FIXTURES, "stm32f4-too-short.log"), encoding="utf-8") as file:
            records = lava_log.read_records(file.read())
        results = {(r.msg.get("definition"), r.msg.get("case")): r.msg.get("result")
                   for r in records if r.lvl == "results"}
        self.assertEqual(results[("0_velm-count", "rated")], "fail")
        self.assertEqual(results[("lava", "job")], "fail")
        self.assertNotIn(("velm-rating", "velmorains_per_second"), results)

    def test_one_results_file_holds_one_board_preset_emulated_or_not(self):
        # Two jobs of the dispatcher's: job 1 emulated, job 2 on the board.
        logs = [self.write("emulated.log", self.fixture("stm32f4-rated.log")),
                self.write("board.log", self.boards_log().replace(" 1 192.0.2.2", " 2 192.0.2.2"))]
        result = velm_lava("results", *logs, "--no-model", "--json",
                           os.path.join(self.folder, "mixed.json"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("one results file holds one board preset, emulated or not", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "mixed.json")))
        # Without a file they make one table.
        result = velm_lava("results", *logs, "--no-model")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"{PRESET} on {self.target.lava['device_type']}  ", result.stdout)

    def test_several_logs_give_one_table(self):
        rated = self.fixture("stm32f4-rated.log")
        logs = [self.write(f"job-{n}.log", rated.replace(
            f"velm-lava {PRESET} qemu 1 ", f"velm-lava {PRESET} qemu {n} ")) for n in (41, 42)]
        result, document = self.results(*logs, replace=True)
        lines = result.stdout.splitlines()
        self.assertTrue(lines[0].startswith("2 LAVA jobs, every report's values as they must be"))
        # Figures thousands separated, as the single job's summary writes
        # them (cycles per run at the board's clock: 6,128.9 at 16 MHz).
        cycles = r"\d{1,3},\d{3}\.\d"
        for job in (41, 42):
            self.assertRegex(result.stdout,
                             rf"\n{job} +{PRESET} +qemu +- +2,610\.6 +{cycles} +[\d,]+\.\d\n")
        self.assertRegex(result.stdout, rf"\n{PRESET} on qemu \(emulated\) +2 +2,610\.6 +2,610\.6 "
                                        rf"to 2,610\.6 \(0\.00 %\) +{cycles}\n")
        # The date is when the jobs ran: the fixture's first record, in UTC.
        self.assertEqual(document["provenance"]["date"], "2027-01-03T04:11:03+00:00")
        self.assertEqual([job["job_id"] for job in document["provenance"]["board"]["lava"]],
                         ["41", "42"])
        self.assertEqual(len(document["configurations"]), 2)

    def test_what_cannot_be_written_or_read_is_refused_before_counting(self):
        existing = self.write("existing.json", "another run's results\n")
        rated = self.fixture("stm32f4-rated.log")
        again = self.write("again.log", rated)
        linked = os.path.join(self.folder, "linked.log")
        if not os.path.lexists(linked):
            os.symlink(again, linked)
        # The same job fetched twice: lavacli's "- " before each record.
        fetched = self.write("fetched.log", "".join("- " + line for line in
                                                    rated.splitlines(keepends=True)))
        for arguments, message in (
                (["job", PRESET, "--device-type", "qemu", "--out", "/proc/velm"],
                 "--out /proc/velm cannot be made"),
                (["job", PRESET, "--device-type", "qemu", "--out", self.folder, "--image-url",
                  ""], "--image-url names no URL"),
                (["results", os.path.join(self.folder, "none.log")], "cannot read"),
                (["results", self.log, "--json", self.folder], "is a folder, not a file"),
                (["results", self.log, "--json", existing],
                 f"--json {existing} already exists: give --force to replace it"),
                (["results", again, again], f"{again} is given twice: give each job's log once"),
                (["results", again, linked], f"{linked} is given twice"),
                (["results", again, fetched, "--json", os.path.join(self.folder, "twice.json")],
                 f"{fetched} is job 1 of dispatcher 192.0.2.2, as {again} is: give each job's "
                 "log once")):
            with self.subTest(arguments=arguments):
                result = velm_lava(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("counting", result.stderr)
                self.assertEqual(result.stdout, "")
        with open(existing, encoding="utf-8") as file:
            self.assertEqual(file.read(), "another run's results\n")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "twice.json")))

    def test_the_boards_job_passes_lava_runs_validation(self):
        import jinja2  # lava-dispatcher's own dependency; the tools never import it
        device_type = self.target.lava["device_type"]
        loader = jinja2.FileSystemLoader([os.path.join(LAB, "devices"),
                                          os.path.join(LAB, "device-types"), FIXTURES])
        rendered = jinja2.Environment(loader=loader, trim_blocks=True, autoescape=False) \
            .get_template(f"{device_type}-01.jinja2").render()
        device = self.write(f"{device_type}.yaml", rendered)
        folder = os.path.join(self.folder, device_type)
        # The count from the model's estimate where counting is quick.
        runs = [] if PRESET == "microbit" else ["--runs", "100000"]
        written = velm_lava("job", PRESET, "--device-type", device_type, "--out", folder, *runs)
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertIn("lavacli jobs submit", written.stdout)
        self.assertEqual(os.listdir(folder), ["job.yaml"])
        status, log = lava_run(os.path.join(folder, "job.yaml"), device, self.folder,
                               validate=True)
        with open(log, encoding="utf-8") as file:
            self.assertEqual(status, 0, file.read()[-2000:])


if __name__ == "__main__":
    unittest.main()
