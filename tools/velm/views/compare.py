"""compare: two results files, configuration by configuration, with a gate.

Every change is said in the rating's terms, new over old of a figure where
higher is faster: runs per second, and on a modelled core runs per second
per MHz (the inverse of its estimated cycles per run); "20.0% lower" is 0.800
times the old figure.

The gate (--fail-on-slowdown PCT) passes only what it could check: exit 1
when a native configuration's runs per second are significantly lower by
more than PCT percent, a modelled core's runs per second per MHz are lower
by more than PCT percent at every end of the band (its estimate, low and
high), a configuration executes more instructions a run, or was ok in OLD
and is FAILED or missing in NEW; exit 2 when it cannot decide (runs too few
for the test ever to reach significance, a figure that only OLD has, cycles
lower by more than PCT percent at some end of the band but not at all, no
configuration in common). An emulated configuration's runs per second are
the emulator's speed on the host, never the build's: the gate does not judge
them."""

import sys

from .. import formats, stats
from ..cli import Parser, finite_number, write_output
from ..results import provenance as provenances
from ..results.schema import BOARD_KINDS, load_results
from ..terminal import LEFT, RIGHT, columns_table, wrapped


def _rates(config):
    return [run["runs_per_second"] for run in config["runs"]]


def compare_configurations(old, new):
    """One row for each configuration in either file: its figures, and what
    the gate makes of it: `faults` (exit 1) and `undecided` (exit 2)."""
    old_by_name = {c["name"]: c for c in old["configurations"]}
    new_by_name = {c["name"]: c for c in new["configurations"]}
    rows = []
    for name in list(old_by_name) + [n for n in new_by_name if n not in old_by_name]:
        before, after = old_by_name.get(name), new_by_name.get(name)
        row = {"name": name, "verdict": None, "ratio": None, "instructions_change": None,
               "size_change": None, "slowdown_percent": None, "note": "", "faults": [],
               "undecided": [], "in_both": before is not None and after is not None}
        rows.append(row)
        if after is None:
            row["note"] = "only in the old results"
            if before["status"] == "ok":
                row["faults"].append(f"{name} is ok in the old results and missing in the new")
            continue
        if before is None:
            row["note"] = "only in the new results"
            continue
        if "FAILED" in (before["status"], after["status"]):
            row["note"] = f"old {before['status']}, new {after['status']}"
            if before["status"] == "ok":
                row["faults"].append(f"{name} is ok in the old results and FAILED in the new: "
                                     f"{formats.cell(after['reason'])}")
            continue
        stopped = [side for side, config in (("old", before), ("new", after))
                   if config["status"] == "interrupted"]
        if stopped:
            # Its rounds did not all end: its runs per second decide nothing.
            row["note"] = f"interrupted in the {' and the '.join(stopped)} results"
            row["undecided"].append(f"{name}: cannot decide: its rated runs were interrupted "
                                    f"in the {' and the '.join(stopped)} results")
        old_samples, new_samples = ([], []) if stopped else (_rates(before), _rates(after))
        # The emulator's speed on the host is shown, never judged.
        judged = before["kind"] == "native" and after["kind"] == "native"
        if before["kind"] in BOARD_KINDS and after["kind"] in BOARD_KINDS and old_samples \
                and new_samples:
            # A board's clock is its own cycle counter: its runs per second
            # do not wander with a shared host, and one run a side compares.
            # QEMU's model of a board is the emulator's speed: not judged.
            row["ratio"] = stats.ratio_interval(stats.summary(old_samples),
                                                stats.summary(new_samples))
            ratio = row["ratio"][0]
            emulated = "board-emulated" in (before["kind"], after["kind"])
            row["verdict"] = (f"board's clock: "
                              f"{formats.grouped(before['board_figures']['cycles_per_run'], 1)} "
                              f"to {formats.grouped(after['board_figures']['cycles_per_run'], 1)}"
                              " cycles per run"
                              + (" (emulated, not judged)" if emulated else ""))
            if ratio < 1 and not emulated:
                row["slowdown_percent"] = lower_percent(ratio)
        elif old_samples and new_samples:
            row["ratio"] = stats.ratio_interval(stats.summary(old_samples),
                                                stats.summary(new_samples))
            row["verdict"] = stats.verdict(old_samples, new_samples)
            if not judged:
                row["verdict"] += " (the emulator's speed, not judged)"
            elif row["verdict"] == "slower":
                row["slowdown_percent"] = lower_percent(row["ratio"][0])
            elif row["verdict"].startswith("cannot decide"):
                row["undecided"].append(f"{name}: {row['verdict']} (the test needs more runs to "
                                        "tell a slowdown from noise)")
        elif old_samples or new_samples:
            row["note"] = f"timed only in the {'old' if old_samples else 'new'} results"
            if before["kind"] == "native":
                row["undecided"].append(f"{name}: {row['note']}")
        elif not stopped:
            row["note"] = "not timed"
        old_counts, new_counts = before["counts"], after["counts"]
        if old_counts and new_counts:
            row["instructions_change"] = (new_counts["instructions_per_run"]
                                          - old_counts["instructions_per_run"])
        elif old_counts:
            row["undecided"].append(f"{name}: instructions per run counted only in the old "
                                    "results")
        compare_cycles(row, name, (old_counts or {}).get("cycles"),
                       (new_counts or {}).get("cycles"))
        old_size, new_size = before["size"], after["size"]
        if old_size and new_size:
            row["size_change"] = (new_size["workload_code_bytes"] - old_size["workload_code_bytes"],
                                  new_size["text"] - old_size["text"])
        copies_row = compare_copies(name, before, after)
        if copies_row:
            rows.append(copies_row)
    return rows


def lower_percent(ratio):
    """How much lower a figure is, in percent of the old one, from new / old."""
    return (1 - ratio) * 100


BAND_ENDS = ("estimate", "low", "high")


def compare_cycles(row, name, old, new):
    """The change of a modelled core's runs per second per MHz, end for end
    of the band (new over old; the inverse of the cycles per run), where one
    model estimated both."""
    row["cycles_ratio"] = None
    if old and new and old["model"] == new["model"]:
        row["cycles_ratio"] = {end: old["cycles"][end] / new["cycles"][end] for end in BAND_ENDS}
    elif old and new:
        row["undecided"].append(f"{name}: cycles estimated by the {old['model']} model in the "
                                f"old results and by the {new['model']} model in the new")
    elif old:
        row["undecided"].append(f"{name}: cycles per run estimated only in the old results")


def _aggregates(config):
    copies = config.get("copies") or {}
    return [entry["aggregate_runs_per_second"] for entry in copies.get("rounds", [])
            if entry["aggregate_runs_per_second"] is not None]


def compare_copies(name, before, after):
    """The row of K copies at once: their aggregates compared where both
    files ran the same K; otherwise a row that says so and compares nothing
    (a K-copy figure never stands against a single copy's)."""
    old_k = (before.get("copies") or {}).get("k")
    new_k = (after.get("copies") or {}).get("k")
    if old_k is None and new_k is None:
        return None
    row = {"name": f"{name}, {formats.counted(old_k or new_k, 'copy', 'copies')} at once "
                   "(aggregate)", "verdict": None,
           "ratio": None, "instructions_change": None, "size_change": None,
           "slowdown_percent": None, "note": "", "faults": [], "undecided": [],
           "in_both": False}
    if old_k != new_k:
        row["name"] = f"{name}, copies at once (aggregate)"
        row["note"] = (f"not compared: {old_k or 1} {'copy' if old_k in (None, 1) else 'copies'} "
                       f"at once in the old results, {new_k or 1} in the new")
        return row
    old_samples, new_samples = _aggregates(before), _aggregates(after)
    if not (old_samples and new_samples):
        row["note"] = "aggregate in one file only"
        return row
    row["ratio"] = stats.ratio_interval(stats.summary(old_samples), stats.summary(new_samples))
    row["verdict"] = stats.verdict(old_samples, new_samples)
    if row["verdict"] == "slower":
        row["slowdown_percent"] = lower_percent(row["ratio"][0])
    elif row["verdict"].startswith("cannot decide"):
        row["undecided"].append(f"{row['name']}: {row['verdict']}")
    return row


def gate(rows, slowdown_percent):
    """(exit status, messages) of --fail-on-slowdown PCT over the rows."""
    if not any(row["in_both"] for row in rows):
        return 2, ["the two results files have no configuration in common: nothing to compare"]
    faults = []
    for row in rows:
        faults += row["faults"]
        if row["slowdown_percent"] is not None and row["slowdown_percent"] > slowdown_percent:
            faults.append(f"{row['name']} rates {row['slowdown_percent']:.1f}% lower in runs "
                          "per second, significantly")
        ratios = row.get("cycles_ratio")
        if ratios:
            lower = {end: lower_percent(ratio) for end, ratio in ratios.items()}
            said = (f"{row['name']} rates {lower['estimate']:.1f}% lower in runs per second "
                    f"per MHz, estimated ({lower['low']:.1f}% at the band's low end, "
                    f"{lower['high']:.1f}% at its high end)")
            if min(lower.values()) > slowdown_percent:
                faults.append(said)
            elif max(lower.values()) > slowdown_percent:
                row["undecided"].append(f"{said}: lower by more than {slowdown_percent:g}% only "
                                        "at some ends of the band")
        if row["instructions_change"] is not None and row["instructions_change"] > 0:
            faults.append(f"{row['name']} executes "
                          f"{formats.instructions_change(row['instructions_change'])} "
                          "instructions a run")
    if faults:
        return 1, faults
    undecided = [message for row in rows for message in row["undecided"]]
    return (2, undecided) if undecided else (0, [])


def provenance_warnings(old, new):
    warnings = []
    old_p, new_p = old["provenance"], new["provenance"]
    for key, what in (("host_processor", "host processors"), ("source_hash", "sources")):
        if old_p[key] != new_p[key]:
            warnings.append(f"the {what} differ: {old_p[key]} and {new_p[key]}")
    for side, p in (("old", old_p), ("new", new_p)):
        busy = provenances.busy(p)
        if busy:
            warnings.append(f"the machine of the {side} results was busy while velm rated: "
                            + "; ".join(busy))
    old_k = (old_p.get("copies") or {}).get("k")
    new_k = (new_p.get("copies") or {}).get("k")
    if old_k != new_k:
        shown = {k: f"{k or 1} {'copy' if k in (None, 1) else 'copies'}" for k in (old_k, new_k)}
        warnings.append(f"the old results ran {shown[old_k]} at once, the new {shown[new_k]}: "
                        "only the single copy's figures compare")
    old_c = {c["name"]: c for c in old["configurations"]}
    for config in new["configurations"]:
        before = old_c.get(config["name"])
        if not before:
            continue
        for key, what in (("compiler_version", "compiler version"),
                          ("emulator_version", "emulator version")):
            if before.get(key) != config.get(key):
                warnings.append(f"{config['name']}: the {what} differs: {before.get(key)} and "
                                f"{config.get(key)}")
    return warnings


# The terminal's table: a heading's second line under its first.
COLUMNS = (("configuration", LEFT), ("new / old\nruns/s", RIGHT), ("interval", LEFT),
           ("verdict", LEFT), ("instructions\nper run", RIGHT),
           ("code / text\n(bytes)", RIGHT),
           ("new / old runs/s\nper MHz (band ends)", RIGHT))


def table(rows):
    """The rows in aligned columns that fit 160 columns, as velm-matrix's own
    table: where they would not, the verdict and then the name are cut, the
    gate's messages saying them whole."""
    cells = []
    for row in rows:
        ratio = row["ratio"]
        cells.append([
            row["name"],
            formats.ratio(ratio[0]) if ratio else "",
            f"{formats.ratio(ratio[1])} to {formats.ratio(ratio[2])}"
            if ratio and ratio[1] is not None else "",
            row["verdict"] or row["note"],
            formats.instructions_change(row["instructions_change"])
            if row["instructions_change"] is not None else "",
            f"{row['size_change'][0]:+,d} / {row['size_change'][1]:+,d}" if row["size_change"]
            else "",
            cycles_cell(row.get("cycles_ratio"))])
    return columns_table(COLUMNS, cells, shrink=((3, 30), (0, 24)))


def cycles_cell(ratios):
    if not ratios:
        return ""
    return (f"{formats.ratio(ratios['estimate'])} ({formats.ratio(ratios['low'])} to "
            f"{formats.ratio(ratios['high'])})")


def compare(argv):
    parser = Parser(prog="velm-matrix compare",
                    description="Compares two results files, configuration by configuration.")
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--fail-on-slowdown", type=finite_number(0, 1000), metavar="PCT",
                        help="exit 1 when a native configuration's runs per second are "
                             "significantly lower by more than PCT percent, a modelled core's "
                             "runs per second per MHz lower by more than PCT percent at every "
                             "end of their band, it executes more instructions a run, or was "
                             "ok in OLD and is FAILED or missing in NEW; exit 2 when it cannot "
                             "decide: too few runs for the test to reach 5%%, cycles lower by "
                             "more than PCT percent at some ends of the band only, or no "
                             "configuration in common. An emulator's speed is never judged.")
    args = parser.parse_args(argv)
    old, new = load_results(args.old), load_results(args.new)
    # Warnings and the gate's messages in lines that fit 160 columns.
    for warning in provenance_warnings(old, new):
        print("\n".join(wrapped(f"velm-matrix: warning: {warning}", indent="  ")),
              file=sys.stderr)
    rows = compare_configurations(old, new)
    # The note in lines that fit the terminal's 160 columns, as the table does.
    text = "\n".join(table(rows) + [""] + wrapped(
        "Verdict: the exact two-sided Mann-Whitney U test of the two sets of runs at 5% (its "
        "normal approximation beyond 2500 pairs of runs); "
        "\"cannot decide\" where the runs are too few for it ever to reach 5% (3 against 3: at "
        "best 10%). The interval is that of the two medians' order-statistic intervals, none "
        "with a single run. Runs per second per MHz: 10^6 over a modelled core's estimated "
        "cycles per run, new over old at the estimate and at the band's low and high ends, "
        "where one model estimated both. An emulated configuration's runs per second are the "
        "emulator's speed on the host and are not judged.")) + "\n"
    status, messages = gate(rows, args.fail_on_slowdown) if args.fail_on_slowdown is not None \
        else (0, [])
    if not write_output(text):
        return 1
    for message in messages:
        print("\n".join(wrapped(f"velm-matrix: {message}", indent="  ")), file=sys.stderr)
    return status
