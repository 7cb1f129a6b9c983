"""The terminal's summary of a velm-matrix run: one compact table of what a
person compares (instructions, cycles and runs per second, the ratio to the
baseline, the status), the copies' table where --copies was given, and a few
lines that say what the figures are. Every line fits the terminal's 160
columns; the full tables, with every ratio, size and compile command, are
results.md's."""

from .. import formats
from ..results import provenance as provenances
from .table import cycle_figures, figures, has_interval
from ..terminal import LEFT, RIGHT, WIDTH, columns_table, wrapped

COLUMNS = (("configuration", LEFT), ("kind", LEFT), ("instructions\nper run", RIGHT),
           ("cycles per run\n(band)", RIGHT), ("runs/s\nper MHz", RIGHT),
           ("runs/s\n(interval)", RIGHT), ("vs baseline", LEFT), ("status", LEFT))


def cycles_cell(config):
    """Estimated cycles and their band on a modelled core; at the host's clock
    natively."""
    cycles = cycle_figures(config)
    if cycles:
        band = cycles["cycles"]
        return (f"{formats.grouped_cycles(band['estimate'])} "
                f"({formats.grouped_cycles(band['low'])}–{formats.grouped_cycles(band['high'])})")
    if config.host_clock:
        return f"{formats.significant(config.host_clock['cycles_per_run'])} (host clock)"
    return ""


def per_mhz_cell(config):
    cycles = cycle_figures(config)
    if cycles:
        return formats.per_mhz(cycles["runs_per_second_per_mhz"]["estimate"])
    if config.host_clock:
        return formats.per_mhz(config.host_clock["runs_per_second_per_mhz"])
    return ""


def status_cell(config):
    """ok, or what went wrong, in a word or two: the reason itself is below
    the table, whole."""
    if config.failure:
        return f"FAILED ({config.failed_phase or config.failure.split(':', 1)[0]})"
    if config.phases.get("rating", {}).get("status") == "interrupted":
        return "interrupted"
    # A note is said below the table, whole.
    return "ok" + (" (see below)" if config.note else "")


def row(config, baseline):
    found = figures(config, baseline)
    counts = config.counts
    rating = found["rating"]
    per_second = ""
    if rating:
        per_second = (formats.rate_range(rating["median"], rating["low"], rating["high"])
                      if has_interval(rating) else formats.rate_range(rating["median"]))
    elif config.kind == "emulated" and not config.failure:
        per_second = "not timed"
    versus = ""
    if found["ratio"] is not None:
        versus = f"{found['ratio']:.3f}" + (f" {found['difference']}" if found["difference"]
                                            else "")
    elif rating and config.kind != "native":
        versus = "not comparable"
    return [config.name + (" (baseline)" if config is baseline else ""), config.kind,
            formats.grouped_instructions(counts["instructions_per_run"]) if counts else "",
            cycles_cell(config), per_mhz_cell(config), per_second, versus, status_cell(config)]


def copies_rows(configs):
    """The copies' table: each native configuration's aggregate of K copies
    at once beside its single copy of the same rounds."""
    rows = []
    for config in configs:
        summary = (config.copies or {}).get("summary")
        if config.kind != "native" or not config.copies:
            continue
        if not summary:
            rows.append([config.name, str(config.copies.get("k", "")), "", "", "", "",
                         status_cell(config)])
            continue
        aggregate, rating = summary["aggregate"], config.rating()
        rows.append([
            config.name, str(config.copies["k"]),
            formats.rate_range(aggregate["median"], aggregate["low"], aggregate["high"])
            if has_interval(aggregate) else formats.rate_range(aggregate["median"]),
            formats.rate_range(rating["median"]) if rating else "",
            f"{summary['efficiency']:.3f}" if summary["efficiency"] is not None else "",
            formats.coverage(summary["spread"]), status_cell(config)])
    return rows


COPIES_COLUMNS = (("configuration", LEFT), ("copies", RIGHT), ("aggregate runs/s\n(interval)",
                                                                RIGHT),
                  ("one copy\nruns/s", RIGHT), ("scaling\nefficiency", RIGHT),
                  ("spread between\ncopies", RIGHT), ("status", LEFT))


def lines(configs, baseline, provenance, results_md=None, width=WIDTH):
    """The summary's lines; `results_md` names the file with the full tables."""
    out = columns_table(COLUMNS, [row(config, baseline) for config in configs], width)
    copies = copies_rows(configs)
    if copies:
        out += [""] + columns_table(COPIES_COLUMNS, copies, width)
    notes = []
    rated = [c.rating() for c in configs if c.rating() and c.kind == "native"]
    coverage = next((r["coverage"] for r in rated if has_interval(r)), None)
    if rated and provenance["repeat"] == 1:
        notes.append(f"Runs/s: one rated run of at least {provenance['min_seconds']:g} s: no "
                     "interval, and no faster or slower.")
    elif rated:
        notes.append(f"Runs/s: the median of {provenance['repeat']} rated runs"
                     f" of at least {provenance['min_seconds']:g} s each"
                     + (f", and its interval (coverage {formats.coverage(coverage)})"
                        if coverage else "")
                     + "; faster or slower only where the intervals do not overlap.")
    clock = provenance.get("host_clock")
    if clock and clock.get("mhz"):
        notes.append(f"Host clock: {formats.grouped(clock['mhz'])} MHz ({clock['source']}), "
                     f"on processor {clock['cpu']}; cycles per run are the clock over runs per "
                     "second.")
    elif clock and clock.get("refused"):
        notes.append(f"Host clock: no figure: {clock['refused']}.")
    if any(cycle_figures(c) for c in configs):
        notes.append("Emulated cores: cycles per run are the core model's estimate and band; "
                     "runs/s per MHz are 10^6 over them.")
    if any(c.kind == "emulated" and not c.timed for c in configs if not c.failure):
        notes.append("Emulated configurations are counted, not timed (--time-emulated times "
                     "them: the emulator's speed).")
    if copies:
        notes.append("Scaling efficiency: the aggregate's median over K times one copy's, "
                     "from the same rounds.")
    for config in configs:
        if config.failure:
            notes.append(f"{config.name}: FAILED: {config.failure}")
        elif config.note:
            notes.append(f"{config.name}: {config.note}")
    if clock and clock.get("disagreement"):
        notes.append(f"WARNING: {clock['disagreement']}")
    notes += [f"WARNING: busy while velm rated: {reason}." for reason in
              provenances.busy(provenance)]
    if results_md:
        notes.append(f"Every ratio, size and compile command: {formats.shown_path(results_md)}")
    out.append("")
    for note in notes:
        out += wrapped(note, width, indent="  ")
    return out


def report_lines(labels, documents, hosts, configurations, report_md=None, width=WIDTH):
    """The terminal's summary of `velm-matrix report`: each file named once,
    above its configurations' table; `configurations` gives each file's
    (configurations, baseline)."""
    out = []
    for label, document, host, (configs, baseline) in zip(labels, documents, hosts,
                                                          configurations):
        p = document["provenance"]
        out += wrapped(f"{label}: {host}, {p['host_processor']}, {p['date']}", width)
        if not configs:
            out += ["  (no configuration)", ""]
            continue
        out += columns_table(COLUMNS, [row(config, baseline) for config in configs], width)
        copies = copies_rows(configs)
        if copies:
            out += [""] + columns_table(COPIES_COLUMNS, copies, width)
        out.append("")
    notes = ["Runs per second compare only within a host (each file's ratios are to its own "
             "baseline); instructions per run compare across hosts for builds of one "
             "instruction set."]
    notes += [f"{label}: {config.name}: " + (f"FAILED: {config.failure}" if config.failure
                                              else config.note)
              for label, (configs, _) in zip(labels, configurations)
              for config in configs if config.failure or config.note]
    notes += [f"{label}: WARNING: busy while velm rated: " + "; ".join(busy) + "."
              for label, busy in zip(labels, (provenances.busy(d["provenance"])
                                              for d in documents)) if busy]
    if report_md:
        notes.append(f"Every figure, file by file: {formats.shown_path(report_md)}")
    for note in notes:
        out += wrapped(note, width, indent="  ")
    return out
