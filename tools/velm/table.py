"""The figures of a configuration against the baseline, and the table."""

from . import stats
from .cli import Usage


def baseline_of(configs, wanted):
    """The configuration the ratios are to: named, by position from 1, or
    the first native one."""
    if wanted is None:
        return next((c for c in configs if c.kind == "native"), configs[0])
    for config in configs:
        if config.name == wanted:
            return config
    if wanted.isdigit() and 1 <= int(wanted) <= len(configs):
        return configs[int(wanted) - 1]
    raise Usage(f"--baseline '{wanted}' names none of the configurations "
                "(a name, or a position counted from 1)")


def figures(config, baseline):
    """What the table shows of one configuration."""
    rating = config.rating()
    base_rating = baseline.rating() if baseline else None
    row = {"rating": rating, "ratio": None, "difference": None, "instructions_ratio": None}
    if rating and base_rating and config.kind == "native" and baseline.kind == "native":
        row["ratio"] = rating["median"] / base_rating["median"]
        apart = stats.intervals_apart(rating, base_rating)
        row["difference"] = ("baseline" if config is baseline else
                             {1: "faster", -1: "slower", 0: "within noise"}[apart])
    if config.counts and baseline and baseline.counts:
        row["instructions_ratio"] = (config.counts["instructions_per_run"]
                                     / baseline.counts["instructions_per_run"])
    return row


def table_cells(config, baseline):
    """The cells of one configuration's row, by column, as every table shows them."""
    cells = dict.fromkeys(("instructions", "instructions_ratio", "calls", "workload", "sections",
                           "per_second", "interval", "time_vs_baseline"), "")
    cells["name"] = config.name + (" (baseline)" if config is baseline else "")
    cells["kind"] = config.kind
    if config.failure:
        cells["status"] = f"FAILED: {config.failure.replace('|', '/')}"
        return cells
    cells["status"] = "ok" + (f" ({config.note})" if config.note else "")
    row = figures(config, baseline)
    counts = config.counts
    cells["instructions"] = f"{counts['instructions_per_run']:.2f}" if counts else "not counted"
    if row["instructions_ratio"]:
        cells["instructions_ratio"] = f"{row['instructions_ratio']:.3f}"
    cells["calls"] = "as specified" if counts else ""
    size = config.size or {}
    cells["workload"] = str(size.get("workload_code_bytes", ""))
    if "text" in size:
        cells["sections"] = f"{size['text']} / {size['data']} / {size['bss']}"
    rating = row["rating"]
    if rating:
        emulated = config.kind == "emulated"
        cells["per_second"] = f"{rating['median']:.1f}" + (" (emulator's speed)" if emulated
                                                           else "")
        cells["interval"] = f"{rating['low']:.1f} to {rating['high']:.1f}"
        cells["time_vs_baseline"] = ("not comparable" if emulated else
                                     f"{row['ratio']:.3f}, {row['difference']}"
                                     if row["ratio"] is not None else "")
    return cells


def markdown(configs, baseline, provenance, full=True):
    lines = [
        "| configuration | kind | instructions per run | ratio to baseline | calls | workload "
        "code (bytes) | text / data / bss | runs/s (median) | interval of the median | "
        "time vs baseline | status |",
        "|---|---|---:|---:|---|---:|---|---:|---|---|---|",
    ]
    columns = ("name", "kind", "instructions", "instructions_ratio", "calls", "workload",
               "sections", "per_second", "interval", "time_vs_baseline", "status")
    for config in configs:
        cells = table_cells(config, baseline)
        lines.append("| " + " | ".join(cells[column] for column in columns) + " |")
    rated = [c for c in configs if c.runs and not c.failure]
    reached = min((c.count / max(c.rates()) for c in rated), default=None)
    coverage = rated[0].rating()["coverage"] if rated else None
    lines += ["", f"Host: {provenance['host_processor']}, {provenance['logical_processors']} "
              f"logical processors, {provenance['os']}; date: {provenance['date']}; commit: "
              f"{provenance['commit']}; sources {provenance['source_hash'][:12]}.",
              f"{provenance['repeat']} rated runs each, asked to last at least "
              f"{provenance['min_seconds']:g} s of processor time"
              + (f"; the shortest lasted {reached:.1f} s" if reached is not None else "") + ".",
              "Runs per second: the median, and its distribution-free interval from order "
              "statistics" + (f" (coverage {coverage:.1%})" if coverage else "") + ". A time "
              "difference from the baseline is real only when the two intervals do not overlap; "
              "otherwise it is within noise. Runs per second of an emulated configuration are "
              "the emulator's speed on this host, and compare with no native figure; its "
              "instructions per run are the core's.", ""]
    if full:
        for config in configs:
            p = config.provenance
            if p.get("prebuilt"):
                lines.append(f"- {config.name}: target {p['target']}; prebuilt program "
                             f"`{p['prebuilt']}`")
                continue
            lines.append(f"- {config.name}: target {p['target']}; compiler "
                         f"{p.get('compiler_version') or p['compiler']}; flags `{p['flags']}`"
                         + (f"; emulator {p.get('emulator_version')}" if p.get("emulator") else ""))
            for unit, command in sorted(p.get("compile_commands", {}).items()):
                lines.append(f"  - `{unit}`: `{command}`")
    return "\n".join(lines) + "\n"


# The chart.
