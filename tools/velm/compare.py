"""compare: two results files, configuration by configuration, with a gate.

The gate (--fail-on-slowdown PCT) passes only what it could check: exit 1
when a configuration is significantly slower by more than PCT percent,
executes more instructions a run, or was ok in OLD and is FAILED or missing
in NEW; exit 2 when it cannot decide (runs too few for the test ever to reach
significance, a figure that only OLD has, no configuration in common)."""

import sys

from . import formats, stats
from .cli import Parser, finite_number, write_output
from .results import load_results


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
                                     f"{after['reason']}")
            continue
        old_samples, new_samples = _rates(before), _rates(after)
        if old_samples and new_samples:
            row["ratio"] = stats.ratio_interval(stats.summary(old_samples),
                                                stats.summary(new_samples))
            row["verdict"] = stats.verdict(old_samples, new_samples)
            if row["verdict"] == "slower":
                row["slowdown_percent"] = (1 / row["ratio"][0] - 1) * 100
            elif row["verdict"].startswith("cannot decide") and before["kind"] == "native":
                row["undecided"].append(f"{name}: {row['verdict']} (the test needs more runs to "
                                        "tell a slowdown from noise)")
        elif old_samples or new_samples:
            row["note"] = f"timed only in the {'old' if old_samples else 'new'} results"
            if before["kind"] == "native":
                row["undecided"].append(f"{name}: {row['note']}")
        else:
            row["note"] = "not timed"
        old_counts, new_counts = before["counts"], after["counts"]
        if old_counts and new_counts:
            row["instructions_change"] = (new_counts["instructions_per_run"]
                                          - old_counts["instructions_per_run"])
        elif old_counts:
            row["undecided"].append(f"{name}: instructions per run counted only in the old "
                                    "results")
        old_size, new_size = before["size"], after["size"]
        if old_size and new_size:
            row["size_change"] = (new_size["workload_code_bytes"] - old_size["workload_code_bytes"],
                                  new_size["text"] - old_size["text"])
        copies_row = compare_copies(name, before, after)
        if copies_row:
            rows.append(copies_row)
    return rows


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
    row = {"name": f"{name}, {old_k or new_k} copies at once (aggregate)", "verdict": None,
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
        row["slowdown_percent"] = (1 / row["ratio"][0] - 1) * 100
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
            faults.append(f"{row['name']} is {row['slowdown_percent']:.1f}% slower")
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


def table(rows):
    lines = ["| configuration | new / old runs/s | interval | verdict | instructions per run | "
             "workload code / text (bytes) |", "|---|---:|---|---|---:|---|"]
    for row in rows:
        ratio = row["ratio"]
        cells = [row["name"],
                 formats.ratio(ratio[0]) if ratio else "",
                 f"{formats.ratio(ratio[1])} to {formats.ratio(ratio[2])}"
                 if ratio and ratio[1] is not None else "",
                 row["verdict"] or row["note"],
                 formats.instructions_change(row["instructions_change"])
                 if row["instructions_change"] is not None else "",
                 f"{row['size_change'][0]:+d} / {row['size_change'][1]:+d}" if row["size_change"]
                 else ""]
        lines.append("| " + " | ".join(cell.replace("|", "/") for cell in cells) + " |")
    return lines


def compare(argv):
    parser = Parser(prog="velm-matrix compare",
                    description="Compares two results files, configuration by configuration.")
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--fail-on-slowdown", type=finite_number(0, 1000), metavar="PCT",
                        help="exit 1 when a configuration is significantly slower by more than "
                             "PCT percent, executes more instructions a run, or was ok in OLD "
                             "and is FAILED or missing in NEW; exit 2 when it cannot decide: "
                             "too few runs for the test to reach 5%%, or no configuration in "
                             "common")
    args = parser.parse_args(argv)
    old, new = load_results(args.old), load_results(args.new)
    for warning in provenance_warnings(old, new):
        print(f"velm-matrix: warning: {warning}", file=sys.stderr)
    rows = compare_configurations(old, new)
    text = "\n".join(table(rows) + [
        "Verdict: the exact two-sided Mann-Whitney U test of the two sets of runs at 5% (its "
        "normal approximation beyond 2500 pairs of runs); "
        "\"cannot decide\" where the runs are too few for it ever to reach 5% (3 against 3: at "
        "best 10%). The interval is that of the two medians' order-statistic intervals, none "
        "with a single run."]) + "\n"
    status, messages = gate(rows, args.fail_on_slowdown) if args.fail_on_slowdown is not None \
        else (0, [])
    if not write_output(text):
        return 1
    for message in messages:
        print(f"velm-matrix: {message}", file=sys.stderr)
    return status
