"""velm-lava: velm on LAVA's board farms.

  velm-lava job PRESET --device-type TYPE --out DIR [--runs N] [--image-url URL]
  velm-lava results LOG... [--json FILE [--force]] [--no-model]

`job` writes DIR/job.yaml (and for the qemu device type DIR/device.yaml, for
`lava-run --device`); `results` reads the jobs' logs, checks each board's
report as velm-board does and prints (and writes) velm-board's figures.
"""

import dataclasses
import hashlib
import json
import os
import statistics
import sys
import time

from .. import board as boards
from .. import cycles, outputfile, running, targets
from ..cli import Parser, Usage, write_output
from ..counts import CountingFailed
from ..formats import grouped, grouped_instructions, shown_path
from ..running import lava_job, lava_log
from . import velm_board as boardrunner

NAME = "velm-lava"
# The wait for a report of a count given by --runs, whose time is not known.
RUNS_SECONDS = 1800
# QEMU executes at least this many of a board image's instructions a second
# under -icount (some 17 million on the project's set-up): a bound on the
# wait for an emulated report.
QEMU_INSTRUCTIONS_A_SECOND = 2e6
# What times a board's lines in its job's log: the dispatcher, as it reads them.
LOG_CLOCK = "the log's clock"


def parse_arguments(argv):
    parser = Parser(prog=NAME, description="velm on LAVA: writes a LAVA job for a board "
                    "preset's image, and reads the jobs' logs into velm-board's figures "
                    "and results files.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser)
    job = commands.add_parser("job", help="write a LAVA job (and for qemu its device "
                                          "configuration)",
                              description="Writes DIR/job.yaml: deploy the preset's image, "
                              "boot it, sync with the board's prompt, type a count that the "
                              "board's clock times for at least 2 s, monitor the rating lines. "
                              "For the qemu device type also DIR/device.yaml, the device "
                              "configuration that lava-run --device takes.")
    job.add_argument("preset", help="a board preset, built (cmake --workflow --preset NAME)")
    job.add_argument("--device-type", required=True, metavar="TYPE",
                     help="qemu, or the board's own: "
                          + ", ".join(lava_job.device_types(targets.targets())[1:]))
    job.add_argument("--out", required=True, metavar="DIR", help="the folder to write to")
    job.add_argument("--runs", type=boardrunner.run_count, metavar="N",
                     help="type N instead of the count chosen from the image's counts")
    job.add_argument("--image-url", metavar="URL",
                     help="where the dispatcher fetches the image (default: the build's "
                          "image as a file URL)")
    results = commands.add_parser("results", help="read LAVA logs into velm's figures",
                                  description="Reads lava-run's logs (its standard error) or "
                                  "lavacli jobs logs --raw output, checks each board's report "
                                  "as velm-board does, and prints its figures; several logs "
                                  "give one table, with each board type's median and spread.")
    results.add_argument("logs", nargs="+", metavar="LOG")
    results.add_argument("--json", metavar="FILE", help="write a results file (never over an "
                         "existing file, unless --force)")
    results.add_argument("--force", action="store_true",
                         help="let --json replace a file that already exists")
    results.add_argument("--no-model", action="store_true",
                         help="do not count the image under QEMU for the cycle model's estimate")
    return parser.parse_args(argv)


def main(argv):
    try:
        args = parse_arguments(argv)
        if args.command == "job":
            return write_job(args)
        return read_results(args)
    except Usage as error:
        print(f"{NAME}: {error}", file=sys.stderr)
        return 2


def progress(text):
    print(f"{NAME}: {text}", file=sys.stderr, flush=True)


# velm-lava job

def board_target(preset):
    boards = [t for t in targets.targets() if t.board and t.lava]
    for target in boards:
        if target.name == preset:
            return target
    known = [t.name for t in boards]
    if preset in {t.name for t in targets.targets()}:
        raise Usage(f"{preset} is not a board preset with LAVA facts (the boards: "
                    f"{', '.join(known)})")
    raise Usage(targets.unknown_name(preset, known, kind="board"))


def write_job(args):
    target = board_target(args.preset)
    types = lava_job.device_types(targets.targets())
    if args.device_type not in types:
        raise Usage(f"unknown device type '{args.device_type}' (known: {', '.join(types)})")
    emulated = args.device_type == lava_job.QEMU
    if not emulated and args.device_type != target.lava["device_type"]:
        raise Usage(f"{args.preset}'s board is a LAVA device of type "
                    f"{target.lava['device_type']} (or qemu), not {args.device_type}")
    if not args.out:
        raise Usage("--out names no folder")
    try:
        board = boards.load_board(args.preset)
    except boards.BoardError as error:
        raise Usage(str(error)) from None
    image = board.hex if not emulated and target.lava.get("image") == "hex" else board.image
    if not os.path.isfile(image):
        raise Usage(f"{args.preset}'s image {image} is not built: run cmake --workflow "
                    f"--preset {args.preset}")
    if args.image_url == "":
        raise Usage("--image-url names no URL")
    url = args.image_url or "file://" + os.path.abspath(image)
    paths = [os.path.join(args.out, "job.yaml")] + \
        ([os.path.join(args.out, "device.yaml")] if emulated else [])
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as error:
        raise Usage(f"--out {shown_path(args.out)} cannot be made: {error.strerror}") from None
    for path in paths:
        outputfile.checked(path, "--out")
    try:
        count, run_seconds, basis = job_count(board, emulated, args.runs)
    except (lava_job.JobError, CountingFailed) as error:
        print(f"{NAME}: cannot choose a count: {error}; give --runs N", file=sys.stderr)
        return 1
    definition = lava_job.job(board, target.lava, args.device_type, count, url, run_seconds)
    written = list(zip(paths, [definition] + ([lava_job.qemu_device(board, target.lava)]
                                              if emulated else [])))
    for path, document in written:
        try:
            outputfile.write_whole(path, lava_job.dump(document))
        except OSError as error:
            print(f"{NAME}: cannot write {shown_path(path)}: {error.strerror}", file=sys.stderr)
            return 1
    device = f" --device {shown_path(written[1][0])}" if emulated else ""
    lines = [f"{args.preset} on {args.device_type}: {count} runs, {basis}",
             "Wrote " + " and ".join(shown_path(path) for path, _ in written),
             f"Run: lava-run --job-id 1 --output-dir OUT{device} {shown_path(written[0][0])} "
             "2> LOG" if emulated else
             f"Submit: lavacli jobs submit {shown_path(written[0][0])}"]
    return 0 if write_output("\n".join(lines) + "\n") else 1


def job_count(board, emulated, runs):
    """(The count, a bound on the seconds that its report takes, what chose it)."""
    if runs is not None:
        return runs, RUNS_SECONDS, "as --runs gives"
    model = board.cycle_model if board.cycle_model in cycles.MODELS else None
    if not emulated and model is None:
        raise lava_job.JobError(f"no cycle model for {board.preset}'s core")
    counts = image_counts(board, with_model=not emulated)
    if emulated:
        seconds = lava_job.seconds_per_run(board, True, instructions=counts.instructions)
        count = lava_job.chosen_count(seconds)
        wall = count * counts.instructions / QEMU_INSTRUCTIONS_A_SECOND + 60
        return count, wall, (f"{count * seconds:.2f} s by the board's clock under QEMU "
                             f"(its counter at QEMU's {boards.mhz(board.qemu_clock_hz)}, "
                             f"-icount shift={lava_job.SHIFT}, "
                             f"{grouped_instructions(counts.instructions)} instructions a run)")
    band = counts.cycles.total
    seconds = lava_job.seconds_per_run(board, False, fastest_cycles=band.low)
    count = lava_job.chosen_count(seconds)
    wall = 3 * count * band.high / board.clock_hz + 60
    return count, wall, (f"at least {count * seconds:.2f} s at {boards.mhz(board.clock_hz)} "
                         f"(the {model} model's fewest cycles, {band.low:,.1f} a run)")


def image_counts(board, with_model):
    """The image's counts a run under QEMU's model of the board, as
    velm-board counts them: with the cycle model's estimate when
    `with_model` and the core has a model."""
    model = board.cycle_model if with_model and board.cycle_model in cycles.MODELS else None
    progress(f"counting {board.preset}'s image under QEMU's execution log")
    return running.counts_per_run([board.image], board.image, board.nm, emulated=True,
                                  cycle_model=model, objdump=board.objdump,
                                  board={"qemu": board.qemu, "qemu_machine": board.qemu_machine})


# velm-lava results

@dataclasses.dataclass
class Read:
    """One job's log, read and checked."""
    path: str
    job: lava_log.Job
    board: boards.Board
    measured: boards.Measured
    image_sha256: str | None


def read_results(args):
    json_path = boardrunner.check_json_path(args.json, args.force, inputs=args.logs) \
        if args.json is not None else None
    started = time.monotonic()
    read = []
    for path in args.logs:
        try:
            read.append(read_log(path))
        except Usage:
            raise
        except (lava_log.LogError, boards.BoardError) as error:
            print(f"{NAME}: {error}", file=sys.stderr)
            return 1
    once(read)
    if json_path and len({(r.board.preset, r.job.emulated) for r in read}) > 1:
        raise Usage("one results file holds one board preset, emulated or not: give the logs "
                    "of each to a --json of its own")
    counted = {}
    for each in read:
        key = (each.board.preset, each.image_sha256)
        if key not in counted:
            counted[key] = model_counts(each, args.no_model)
    if len(read) == 1:
        counts, failure = counted[(read[0].board.preset, read[0].image_sha256)]
        lines = job_summary(read[0], counts, failure, args.no_model)
    else:
        lines = farm_table(read)
    if json_path:
        document = results_document(read, counted, args.no_model, time.monotonic() - started)
        try:
            outputfile.write_whole(json_path, json.dumps(document, indent=2) + "\n")
        except OSError as error:
            print(f"{NAME}: cannot write {shown_path(json_path)}: {error.strerror}",
                  file=sys.stderr)
            return 1
    if not write_output("\n".join(lines) + "\n"):
        return 1
    for (preset, _), (_, failure) in counted.items():
        if failure:
            print(f"{NAME}: warning: no cycle model estimate for {preset}: {failure}",
                  file=sys.stderr)
    return 0


def once(read):
    """Refuses a job given twice (the same file, or the same job id of the
    same dispatcher): its copies would count as boards of the farm."""
    seen = {}
    for number, each in enumerate(read):
        for earlier in read[:number]:
            try:
                same_file = os.path.samefile(earlier.path, each.path)
            except OSError:
                same_file = False
            if same_file:
                raise Usage(f"{shown_path(each.path)} is given twice: give each job's log once")
        key = (each.job.job_id, each.job.dispatcher)
        if each.job.job_id is None:
            continue
        if key in seen:
            raise Usage(f"{shown_path(each.path)} is job {each.job.job_id} of dispatcher "
                        f"{each.job.dispatcher}, as {shown_path(seen[key].path)} is: give "
                        "each job's log once")
        seen[key] = each


def read_log(path):
    shown = shown_path(path)
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except OSError as error:
        raise Usage(f"cannot read {shown}: {error.strerror}") from None
    records = lava_log.read_records(text, shown)
    job = lava_log.job_of(records, shown)
    try:
        board = boards.load_board(job.preset)
    except boards.BoardError as error:
        raise boards.BoardError(f"{shown}: {error}") from None
    report = boards.program.parse_report(job.answer)
    try:
        boards.check_report(report, job.answer, job.count)
    except boards.BoardError as error:
        raise boards.BoardError(f"{shown}: job {job.job_id}: {error}") from None
    if report.too_small:
        raise boards.BoardError(f"{shown}: job {job.job_id}: the board found {job.count} runs "
                                f"too short to rate (under "
                                f"{boards.program.PROGRAM_MINIMUM_SECONDS:g} s of its clock): "
                                "write the job again, with more --runs")
    for case, value in (("microseconds_for_one_run_through_velmorain", report.microseconds),
                        ("velmorains_per_second", report.per_second)):
        if case in job.measurements and job.measurements[case] != value:
            raise boards.BoardError(f"{shown}: job {job.job_id}: LAVA's measurement {case} is "
                                    f"{job.measurements[case]:g}, but the report says {value:g}")
    answer = boards.Answer(job.count, job.answer, report, job.answer_seconds or 0.0,
                           None if job.emulated else job.runs_seconds)
    measured = boards.Measured(job.count, answer, [(job.count, None)])
    if not job.emulated:
        # A board's clock confirmed by the dispatcher's, as velm-board
        # confirms it by this host's: the log's one run, never made again.
        if job.runs_seconds is None:
            raise boards.BoardError(f"{shown}: job {job.job_id}: the log gives no time for "
                                    "the board's start line and end line, to confirm its clock")
        try:
            measured = boards.confirmed(measured, None, on_board=True, clock=LOG_CLOCK)
        except boards.BoardError as error:
            raise boards.BoardError(f"{shown}: job {job.job_id}: {error}") from None
    return Read(path, job, board, measured, image_hash(records))


def image_hash(records):
    """The sha256 of the image that the job downloaded, as LAVA logged it."""
    for record in records:
        message = record.msg
        if record.lvl == "results" and isinstance(message, dict) \
                and message.get("case") == "file-download" \
                and isinstance(message.get("extra"), dict):
            return message["extra"].get("sha256sum")
    return None


def model_counts(read, no_model):
    """(Counts of the image under QEMU, why there are none): only for this
    machine's build of the preset when it is the very image that the job
    downloaded."""
    if no_model:
        return None, None
    board = read.board
    local = {}
    for path in (board.image, board.hex):
        try:
            with open(path, "rb") as file:
                local[hashlib.sha256(file.read()).hexdigest()] = path
        except OSError:
            continue
    if read.image_sha256 is None or read.image_sha256 not in local:
        return None, (f"the job's image is not this machine's build of {board.preset} "
                      "(its sha256 differs, or the log gives none)")
    try:
        return image_counts(board, with_model=True), None
    except CountingFailed as error:
        return None, str(error)


def runner_plan(read, no_model=True):
    """velm-board's plan of the same measurement: its count typed once."""
    return boardrunner.Plan(preset=read.board.preset, port=None, qemu=read.job.emulated,
                            runs=read.job.count, baud=None, json=None, reset_command=None,
                            reset_words=None, prompt_timeout=0.0, run_timeout=0.0,
                            icount_shift=read.job.icount_shift if read.job.icount_shift
                            is not None else lava_job.SHIFT,
                            no_model=no_model)


def where(read):
    job = read.job
    return (f"LAVA job {job.job_id} on {job.device or 'a ' + job.device_type + ' device'}"
            f" ({job.device_type}, dispatcher {job.dispatcher})")


def outcome_of(read):
    return {"measured": read.measured, "port": where(read), "baud": read.board.baud,
            "clock": LOG_CLOCK}


def job_summary(read, counts, failure, no_model):
    lines = boardrunner.summary(read.board, runner_plan(read, no_model), outcome_of(read),
                                counts, failure)
    return [line.replace(" (--runs)", " (the job's count)") for line in lines]


def figures_of(read):
    return boards.figures(read.measured.runs_per_second, read.board.clock_hz)


def farm_table(read):
    """Each job's figures, then each board type's median and spread."""
    rows = [("Job", "Board", "Device type", "Device", "Runs/s", "Cycles/run", "Runs/s/MHz")]
    for each in read:
        figures = figures_of(each)
        rows.append((each.job.job_id, each.board.preset, each.job.device_type,
                     each.job.device or "-", grouped(figures["runs_per_second"], 1),
                     grouped(figures["cycles_per_run"], 1),
                     grouped(figures["runs_per_second_per_mhz"], 1)))
    lines = [f"{len(read)} LAVA jobs, every report's values as they must be"
             + ("; figures under QEMU are emulated (its virtual clock), never a board's speed"
                if any(each.job.emulated for each in read) else "")]
    lines += _columns(rows, left=4)
    groups = {}
    for each in read:
        groups.setdefault((each.board.preset, each.job.device_type), []).append(each)
    rows = [("Board type", "Boards", "Median runs/s", "Spread", "Median cycles/run")]
    for (preset, device_type), members in groups.items():
        rates = [figures_of(each)["runs_per_second"] for each in members]
        middle = statistics.median(rates)
        spread = (max(rates) - min(rates)) / middle
        cycles_ = statistics.median(figures_of(each)["cycles_per_run"] for each in members)
        rows.append((f"{preset} on {device_type}" + (" (emulated)" if device_type ==
                                                     lava_job.QEMU else ""),
                     str(len(members)), grouped(middle, 1),
                     f"{grouped(min(rates), 1)} to {grouped(max(rates), 1)} "
                     f"({100 * spread:.2f} %)", grouped(cycles_, 1)))
    return lines + [""] + _columns(rows, left=1)


def _columns(rows, left):
    """The rows in columns, the first `left` of them to the left."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(width) if i < left else cell.rjust(width)
                      for i, (cell, width) in enumerate(zip(row, widths))).rstrip()
            for row in rows]


def results_document(read, counted, no_model, seconds_taken):
    """velm-board's results file of these jobs (one board preset): a
    configuration each, LAVA's job, device, device type and dispatcher in
    provenance.board.lava."""
    documents = []
    for each in read:
        counts, _ = counted[(each.board.preset, each.image_sha256)]
        documents.append(boardrunner.results_document(
            each.board, runner_plan(each, no_model), outcome_of(each), counts, seconds_taken))
    document = documents[0]
    configurations = [one["configurations"][0] for one in documents]
    document["configurations"] = []
    jobs = []
    for each, configuration in zip(read, configurations):
        if len(read) > 1:
            configuration["name"] += f", LAVA job {each.job.job_id}"
        configuration["note"] += f"; LAVA job {each.job.job_id}"
        document["configurations"].append(configuration)
        jobs.append({"configuration": configuration["name"], "job_id": each.job.job_id,
                     "device": each.job.device, "device_type": each.job.device_type,
                     "dispatcher": each.job.dispatcher, "log": os.path.abspath(each.path),
                     "result": each.job.result, "image_sha256": each.image_sha256})
    # The date is when the jobs ran (the first one's first record), not when
    # their logs were read.
    dates = [date for date in (lava_log.utc_date(each.job.started) for each in read) if date]
    if dates:
        document["provenance"]["date"] = min(dates)
    board = document["provenance"]["board"]
    board["port"] = where(read[0]) if len(read) == 1 else f"{len(read)} LAVA jobs"
    board["lava"] = jobs
    return document
