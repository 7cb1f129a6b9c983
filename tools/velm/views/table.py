"""The figures of a configuration against the baseline, and the table."""

from .. import formats, program, stats
from ..cli import Usage
from ..configurations import log_files
from ..results import provenance as provenances

# The results folder's table (see results_folder).
FOLDER_FILE = "results.md"
FOLDER_ORDER = 1
FOLDER_WORDS = "results.md with every compile command"


# What the runs per second of a kind measure, where it is not this host's
# processor time.
KIND_RATES = {"emulated": " (emulator's speed)", "board": " (board's clock)",
              "board-emulated": " (emulated board)"}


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


def has_interval(rating):
    """A rating of one run has no interval, and no faster or slower label."""
    return bool(rating) and rating.get("low") is not None and rating.get("high") is not None \
        and rating.get("n", 0) >= 2


def figures(config, baseline):
    """What the table shows of one configuration."""
    rating = config.rating()
    base_rating = baseline.rating() if baseline else None
    row = {"rating": rating, "ratio": None, "difference": None, "instructions_ratio": None}
    if rating and base_rating and config.kind == "native" and baseline.kind == "native":
        row["ratio"] = rating["median"] / base_rating["median"]
        if config is baseline:
            row["difference"] = "baseline"
        elif has_interval(rating) and has_interval(base_rating):
            apart = stats.intervals_apart(rating, base_rating)
            row["difference"] = {1: "faster", -1: "slower", 0: "within noise"}[apart]
    if config.counts and baseline and baseline.counts and \
            baseline.counts["instructions_per_run"] > 0:
        row["instructions_ratio"] = (config.counts["instructions_per_run"]
                                     / baseline.counts["instructions_per_run"])
        row["instruction_sets"] = other_instruction_set(config, baseline)
    row["cycles_ratio"] = None
    cycles, base_cycles = cycle_figures(config), cycle_figures(baseline)
    # Estimated cycles compare only where one model estimated both.
    if cycles and base_cycles and cycles["model"] == base_cycles["model"]:
        row["cycles_ratio"] = cycles["cycles"]["estimate"] / base_cycles["cycles"]["estimate"]
    return row


def other_instruction_set(config, baseline):
    """(its instruction set, the baseline's) where they differ, else None:
    a ratio of instructions across instruction sets counts unlike things. A
    file that does not name them (an older one) is told by its target."""
    own = config.provenance.get("instruction_set")
    base = baseline.provenance.get("instruction_set")
    if own and base:
        return (own, base) if own != base else None
    if config.target != baseline.target:
        return (f"target {config.target}", f"target {baseline.target}")
    return None


def cycle_figures(config):
    """The figures of the core's cycle model, or None where it has none."""
    return (config.counts or {}).get("cycles") if config is not None else None


def calls_cell(config):
    if not config.counts:
        return ""
    if config.phases:
        return "as specified" if config.phase_ok("calls") else "not as specified"
    return "" if config.failure else "as specified"


def table_cells(config, baseline):
    """The cells of one configuration's row, by column, as every table shows
    them: the figures obtained, also when a phase failed."""
    cells = dict.fromkeys(("instructions", "instructions_ratio", "cycles", "cycles_ratio",
                           "per_mhz", "calls", "workload", "sections", "per_second", "interval",
                           "time_vs_baseline"), "")
    cells["name"] = config.name + (" (baseline)" if config is baseline else "")
    cells["kind"] = config.kind
    if config.failure:
        cells["status"] = f"FAILED: {config.failure.replace('|', '/')}"
    elif config.phases.get("rating", {}).get("status") == "interrupted":
        cells["status"] = f"interrupted: {config.phases['rating']['detail']}"
    else:
        cells["status"] = "ok" + (f" ({config.note})" if config.note else "")
    row = figures(config, baseline)
    counts = config.counts
    cells["instructions"] = (formats.instructions(counts["instructions_per_run"]) if counts
                             else "" if config.failure else "not counted")
    if row["instructions_ratio"]:
        cells["instructions_ratio"] = f"{row['instructions_ratio']:.3f}"
        if row.get("instruction_sets"):
            own, base = row["instruction_sets"]
            cells["instructions_ratio"] += f" (another instruction set: {own}, baseline {base})"
    cycles = cycle_figures(config)
    if cycles:
        band, per_mhz = cycles["cycles"], cycles["runs_per_second_per_mhz"]
        cells["cycles"] = (f"{formats.cycles(band['estimate'])} ({formats.cycles(band['low'])} "
                           f"to {formats.cycles(band['high'])})")
        cells["per_mhz"] = (f"{formats.per_mhz(per_mhz['estimate'])} "
                            f"({formats.per_mhz(per_mhz['low'])} to "
                            f"{formats.per_mhz(per_mhz['high'])})")
    elif config.host_clock:
        # A native rating at the host's clock, counted or measured.
        clock = config.host_clock
        cycles = formats.cycles(round(clock["cycles_per_run"], 1))
        cells["cycles"] = f"{cycles} ({clock['source']} clock)"
        cells["per_mhz"] = (f"{formats.per_mhz(clock['runs_per_second_per_mhz'])} (at "
                            f"{formats.grouped(clock['clock_mhz'])} MHz, {clock['source']})")
    elif counts and config.kind != "native":
        cells["cycles"] = "no cycle model"
    if row["cycles_ratio"]:
        cells["cycles_ratio"] = f"{row['cycles_ratio']:.3f}"
    cells["calls"] = calls_cell(config)
    size = config.size or {}
    cells["workload"] = str(size.get("workload_code_bytes", ""))
    if "text" in size:
        cells["sections"] = f"{size['text']} / {size['data']} / {size['bss']}"
    rating = row["rating"]
    emulated = config.kind == "emulated"
    if rating:
        cells["per_second"] = formats.rate_full(rating['median']) + KIND_RATES.get(config.kind, "")
        if has_interval(rating):
            cells["interval"] = (f"{formats.rate_full(rating['low'])} to "
                                 f"{formats.rate_full(rating['high'])}")
        if config.kind != "native":
            cells["time_vs_baseline"] = "not comparable"
        elif row["ratio"] is not None:
            cells["time_vs_baseline"] = f"{row['ratio']:.3f}" + (
                f", {row['difference']}" if row["difference"] else "")
    elif emulated and not config.failure and config.phases.get("rating", {}).get(
            "status") == "skipped":
        cells["per_second"] = "not timed"
    return cells


def clock_line(provenance):
    """How the rated runs were made, and what confirmed them."""
    parts = []
    if provenance.get("pinned_cpu") is not None:
        parts.append(f"Rated runs round by round, in an order shuffled each round (seed "
                     f"{provenance.get('seed')}), each pinned to processor "
                     f"{provenance['pinned_cpu']}.")
    parts.append(f"A rated run counts only when its interval, as the program reported it, "
                 f"agrees with the processor time that the system counted for it less its "
                 f"start-up, within {program.CLOCK_TOLERANCE:.0%} of it and "
                 f"{program.CLOCK_SLACK_SECONDS:g} s.")
    if provenance.get("seconds_taken") is not None:
        parts.append(f"Taken: {provenance['seconds_taken']:.0f} s, of which "
                     f"{provenance.get('rated_seconds') or 0:.0f} s of processor time in the "
                     "native rated runs.")
    return " ".join(parts)


def host_clock_lines(configs, provenance):
    """How the host's clock was found, what the system says of it, and where
    there is no figure, why."""
    clock = provenance.get("host_clock")
    if not clock:
        return []
    system = clock["system"]
    said = "; ".join(f"{what} {system[key]:g} MHz" for key, what in (
        ("cpuinfo_mhz", "/proc/cpuinfo says"), ("scaling_cur_mhz", "cpufreq's scaling_cur_freq"),
        ("min_mhz", "cpufreq's least"), ("max_mhz", "greatest")) if system.get(key))
    if clock["source"] == "counted":
        text = (f"Host clock: counted, the user-mode cycles of each rated run less those of the "
                f"run of one (perf_event_open's hardware cycle counter), on processor "
                f"{clock['cpu']}" + (f", about {clock['mhz']:.0f} MHz" if clock["mhz"] else ""))
    else:
        probes = [p for p in clock["probes"] if not p.get("refused")]
        text = ("Host clock: measured on processor "
                f"{clock['cpu']} by a chain of dependent single-cycle integer additions "
                "(one cycle each on every current x86-64 and AArch64 core) timed with "
                "CLOCK_MONOTONIC, before and after each round"
                + (f" ({clock['counter']})" if clock.get("counter") else ""))
        if clock["mhz"]:
            text += (f": {clock['mhz']:.0f} MHz, the median of {len(probes)} probes, which "
                     f"spread {clock['spread']:.1%}")
        else:
            text += f": no figure, {clock['refused']}"
    text += (". Cycles per run are the clock over runs per second, runs per second per MHz "
             "10^6 over them; an emulated configuration's per-MHz figure is its core model's")
    if said:
        text += f". The system: {said}"
    if clock.get("disagreement"):
        text += f". WARNING: {clock['disagreement']}"
    return [text + "."]


def machine_lines(provenance):
    """The machine's state while velm rated, in short, and a warning line
    for each thing that made it busy (every sample is in the file)."""
    if "machine_state" not in provenance:
        return []
    samples = provenance["machine_state"]
    loads = [s["load_average"][0] for s in samples if s["load_average"]]
    runnable = [s["runnable_threads"] - 1 for s in samples if s["runnable_threads"] is not None]
    steal = [s["steal_seconds"] for s in samples if s["steal_seconds"] is not None]
    said = ([f"load average {min(loads):.2f} to {max(loads):.2f}"] if loads else []) + \
        ([f"at most {max(runnable)} threads runnable besides velm's"] if runnable else []) + \
        ([f"{steal[-1] - steal[0]:.2f} s stolen"] if len(steal) >= 2 else [])
    lines = ["While velm rated: " + (", ".join(said) if said else "the system said nothing") + ".",
             "The processors: " + "; ".join(
                 f"{words} {provenances.shown(key, provenance[key])}" for key, words in (
                     ("governors", "governor"), ("boost", "boost"), ("aslr", "ASLR"),
                     ("isolated_cpus", "isolated"))) + "."]
    # Said from the samples, whatever the file's own words say of them.
    lines += [f"WARNING: busy while velm rated: {reason}."
              for reason in provenances.busy(provenance)]
    return lines


def copies_lines(configs, provenance):
    """The table of K copies at once, for each native configuration."""
    plan = provenance.get("copies")
    if not plan:
        return []
    placed = ", ".join(f"{p['cpu']}" + (f" (SMT sibling of {p['smt_sibling_of']})"
                                        if p["smt_sibling_of"] is not None else "")
                       for p in plan["plan"])
    siblings = sum(p["smt_sibling_of"] is not None for p in plan["plan"])
    lines = [f"{formats.counted(plan['k'], 'copy', 'copies')} at once of each native "
             f"configuration, every round, on processor{'s' if len(plan['plan']) > 1 else ''} "
             f"{placed}: "
             + (f"{plan['k'] - siblings} on physical cores of their own, {siblings} on SMT "
                "siblings of those" if siblings else "each on a physical core of its own")
             + ". All start together: every copy has printed its prompt before any gets its "
             "count; each is timed by its own processor clock and validated as a single run.",
             "",
             "| configuration | copies | aggregate runs/s (median) | interval of the median | "
             "each copy's median runs/s | spread between copies | single copy runs/s, same "
             "rounds | scaling efficiency | status |",
             "|---|---:|---:|---|---|---:|---:|---:|---|"]
    for config in configs:
        if config.kind != "native":
            lines.append(f"| {config.name} | | | | | | | | refused: emulated, its runs time "
                         "the emulator on this host, not the core |")
            continue
        copies = config.copies or {}
        summary = copies.get("summary")
        rating = config.rating()
        status = (f"FAILED: {config.failure.replace('|', '/')}" if config.failure else "ok")
        refused = [entry["refused"] for entry in copies.get("rounds", []) if entry.get("refused")]
        if refused:
            status += (f"; {len(refused)} of {len(copies['rounds'])} rounds refused: "
                       + refused[0].replace("|", "/"))
        if not summary:
            lines.append(f"| {config.name} | {copies.get('k', '')} | | | | | | | {status} |")
            continue
        aggregate = summary["aggregate"]
        lines.append(
            f"| {config.name} | {copies['k']} | {formats.rate_full(aggregate['median'])} | "
            + (f"{formats.rate_full(aggregate['low'])} to {formats.rate_full(aggregate['high'])}"
               if has_interval(aggregate)
               else "") + " | "
            + ", ".join(formats.rate_full(value) for value in summary["copy_medians"]) + " | "
            f"{summary['spread']:.1%} | " + (formats.rate_full(rating['median']) if rating else "")
            + " | "
            + (f"{summary['efficiency']:.3f}" if summary["efficiency"] is not None else "")
            + f" | {status} |")
    lines += ["", "Scaling efficiency: the aggregate's median over K times the single copy's "
              "median, both from the same interleaved rounds; the spread between copies runs "
              "from the slowest copy's median to the fastest's, over their median.", ""]
    return lines


def markdown(configs, baseline, provenance, full=True):
    lines = [
        "| configuration | kind | instructions per run | ratio to baseline | estimated cycles "
        "per run (band) | cycles ratio to baseline | runs/s per MHz (band) | calls | workload "
        "code (bytes) | text / data / bss | runs/s (median) | interval of the median | "
        "runs/s vs baseline | status |",
        "|---|---|---:|---:|---:|---:|---:|---|---:|---|---:|---|---|---|",
    ]
    columns = ("name", "kind", "instructions", "instructions_ratio", "cycles", "cycles_ratio",
               "per_mhz", "calls", "workload", "sections", "per_second", "interval",
               "time_vs_baseline", "status")
    for config in configs:
        cells = table_cells(config, baseline)
        lines.append("| " + " | ".join(formats.cell(cells[column]) for column in columns) + " |")
    rated = [c for c in configs if c.runs and not c.failure]
    reached = min((run.get("interval_seconds") or run.get("count", c.count or 0)
                   / run["runs_per_second"] for c in rated for run in c.runs), default=None)
    coverage = next((c.rating()["coverage"] for c in rated if has_interval(c.rating())), None)
    lines += ["", f"Host: {provenance['host_processor']}, {provenance['logical_processors']} "
              f"logical processors, {provenance['os']}; date: {provenance['date']}; commit: "
              f"{provenance['commit']}; sources {provenance['source_hash'][:12]}.",
              f"{provenance['repeat']} rated runs each, asked to last at least "
              f"{provenance['min_seconds']:g} s of processor time"
              + (f"; the shortest lasted {reached:.1f} s" if reached is not None else "") + ".",
              "Runs per second: the median, and its distribution-free interval from order "
              "statistics" + (f" (coverage {coverage:.1%})" if coverage else "") + ". A "
              "difference from the baseline is real only when the two intervals do not overlap; "
              "otherwise it is within noise. Runs per second of an emulated configuration are "
              "the emulator's speed on this host, and compare with no native figure; its "
              "instructions per run are the core's. An emulated configuration is counted, not "
              "timed, unless --time-emulated was given.", clock_line(provenance)]
    models = {cycles["core"]: cycles["assumptions"] for cycles in map(cycle_figures, configs)
              if cycles}
    if models:
        lines.append("Estimated cycles per run and runs per second per MHz (10^6 over the "
                     "cycles): from each core's published instruction timings over the "
                     "instructions that the emulator executed, the estimate and the band of the "
                     "documented minimum and maximum; a cycles ratio only between "
                     "configurations of one core model. "
                     + "; ".join(f"{core}: {assumptions}" for core, assumptions in
                                 sorted(models.items())) + ".")
    lines += host_clock_lines(configs, provenance)
    lines += machine_lines(provenance)
    lines.append("")
    lines += copies_lines(configs, provenance)
    if full:
        for config in configs:
            p = config.provenance
            if p.get("prebuilt"):
                lines.append(f"- {config.name}: target {p['target']}; prebuilt program "
                             f"`{p['prebuilt']}`")
                lines += [f"  - the whole standard error of its failed {what}: `{name}`"
                          for what, name in log_files(config).items()]
                continue
            lines.append(f"- {config.name}: target {p['target']}; compiler "
                         f"{p.get('compiler_version') or p['compiler']}; flags `{p['flags']}`"
                         + (f"; emulator {p.get('emulator_version')}" if p.get("emulator") else ""))
            for unit, command in sorted(p.get("compile_commands", {}).items()):
                lines.append(f"  - `{unit}`: `{command}`")
            for what, name in log_files(config).items():
                lines.append(f"  - the whole standard error of its failed {what}: `{name}`")
    return "\n".join(lines) + "\n"


def folder_text(configs, baseline, provenance):
    return markdown(configs, baseline, provenance)
