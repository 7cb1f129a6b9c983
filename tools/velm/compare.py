"""compare: two results files, configuration by configuration, with a gate."""

import sys

from . import stats
from .cli import Parser, finite_number
from .results import _samples, load_results


def compare_configurations(old, new):
    """One line of figures for each configuration in either file."""
    old_by_name = {c.get("name"): c for c in old["configurations"]}
    new_by_name = {c.get("name"): c for c in new["configurations"]}
    rows = []
    for name in list(old_by_name) + [n for n in new_by_name if n not in old_by_name]:
        before, after = old_by_name.get(name), new_by_name.get(name)
        row = {"name": name, "verdict": None, "ratio": None, "instructions_change": None,
               "size_change": None, "slowdown_percent": None, "note": ""}
        if before is None or after is None:
            row["note"] = "only in the " + ("new" if before is None else "old") + " results"
            rows.append(row)
            continue
        if "FAILED" in (before.get("status"), after.get("status")):
            row["note"] = f"old {before.get('status')}, new {after.get('status')}"
            rows.append(row)
            continue
        old_samples, new_samples = _samples(before), _samples(after)
        if old_samples and new_samples:
            ratio = stats.ratio_interval(stats.summary(old_samples), stats.summary(new_samples))
            if ratio:
                row["ratio"] = ratio
                row["verdict"] = stats.verdict(old_samples, new_samples)
                if row["verdict"] == "slower":
                    row["slowdown_percent"] = (1 / ratio[0] - 1) * 100
        else:
            row["note"] = "no rating to compare"
        old_counts, new_counts = before.get("counts") or {}, after.get("counts") or {}
        if "instructions_per_run" in old_counts and "instructions_per_run" in new_counts:
            row["instructions_change"] = (new_counts["instructions_per_run"]
                                          - old_counts["instructions_per_run"])
        old_size, new_size = before.get("size") or {}, after.get("size") or {}
        if "workload_code_bytes" in old_size and "workload_code_bytes" in new_size:
            row["size_change"] = (new_size["workload_code_bytes"] - old_size["workload_code_bytes"],
                                  new_size.get("text", 0) - old_size.get("text", 0))
        rows.append(row)
    return rows


def provenance_warnings(old, new):
    warnings = []
    old_p, new_p = old.get("provenance", {}), new.get("provenance", {})
    for key, what in (("host_processor", "host processor"), ("source_hash", "sources")):
        if old_p.get(key) != new_p.get(key):
            warnings.append(f"the {what} differ: {old_p.get(key)} and {new_p.get(key)}")
    old_c = {c.get("name"): c for c in old["configurations"]}
    for config in new["configurations"]:
        before = old_c.get(config.get("name"))
        if not before:
            continue
        for key, what in (("compiler_version", "compiler version"),
                          ("emulator_version", "emulator version")):
            if before.get(key) != config.get(key):
                warnings.append(f"{config['name']}: the {what} differs: {before.get(key)} and "
                                f"{config.get(key)}")
    return warnings


def compare(argv):
    parser = Parser(prog="velm-matrix compare",
                                     description="Compares two results files, configuration by "
                                                 "configuration.")
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--fail-on-slowdown", type=finite_number(0, 1000), metavar="PCT",
                        help="exit 1 when a configuration is significantly slower by more than "
                             "PCT percent, or when its instructions per run grow")
    args = parser.parse_args(argv)
    old, new = load_results(args.old), load_results(args.new)
    for warning in provenance_warnings(old, new):
        print(f"velm-matrix: warning: {warning}", file=sys.stderr)
    rows = compare_configurations(old, new)
    lines = ["| configuration | new / old runs/s | interval | verdict | instructions per run | "
             "workload code / text (bytes) |", "|---|---:|---|---|---:|---|"]
    gate = []
    for row in rows:
        ratio = row["ratio"]
        cells = [row["name"],
                 f"{ratio[0]:.3f}" if ratio else "",
                 f"{ratio[1]:.3f} to {ratio[2]:.3f}" if ratio else "",
                 row["verdict"] or row["note"],
                 f"{row['instructions_change']:+.2f}" if row["instructions_change"] is not None
                 else "",
                 f"{row['size_change'][0]:+d} / {row['size_change'][1]:+d}" if row["size_change"]
                 else ""]
        lines.append("| " + " | ".join(cells) + " |")
        if args.fail_on_slowdown is not None:
            if row["slowdown_percent"] is not None and \
                    row["slowdown_percent"] > args.fail_on_slowdown:
                gate.append(f"{row['name']} is {row['slowdown_percent']:.1f}% slower")
            if row["instructions_change"] is not None and row["instructions_change"] > 0:
                gate.append(f"{row['name']} executes {row['instructions_change']:+.2f} "
                            "instructions a run")
    print("\n".join(lines))
    print("Verdict: the exact two-sided Mann-Whitney U test of the two sets of runs at 5%; the "
          "interval is that of the two medians' order-statistic intervals.")
    for fault in gate:
        print(f"velm-matrix: {fault}", file=sys.stderr)
    return 1 if gate else 0
