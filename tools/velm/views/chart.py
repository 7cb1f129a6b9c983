"""The chart (SVG): runs per second with their intervals, on an axis for each
host; instructions per run of every configuration, on one axis; and runs per
second per MHz of the configurations whose core has a cycle model, estimated
from its published timings, with their bands. With a legend, and each figure
to the precision it means (see formats)."""

import math

from .. import formats, stats
from .table import cycle_figures

# The results folder's chart (see results_folder).
FOLDER_FILE = "chart.svg"
FOLDER_ORDER = 3

WIDTH, BAR, GAP, LEFT, RIGHT = 1040, 18, 8, 320, 300
LABEL_CHARACTERS = 46              # what the room left of the plot holds
NOTE_CHARACTERS = 44               # what the room right of it holds, digits being wide
PLOT = WIDTH - LEFT - RIGHT
COLOURS = {"median": "#3a6ea5", "baseline": "#e08a00", "native": "#6a8f3a",
           "emulated": "#8a5fa8", "failed": "#b00020", "modelled": "#2a8a8a",
           "board": "#a0522d", "board-emulated": "#8a5fa8", "host": "#c05a1a",
           "copies": "#404040"}


def nice_step(span):
    """A tick step of 1, 2, 2.5 or 5 times a power of ten near a quarter of `span`."""
    if span <= 0:
        return 1.0
    rough = span / 4
    power = 10 ** math.floor(math.log10(rough))
    return next(step * power for step in (1, 2, 2.5, 5, 10) if step * power >= rough)


# A fitted axis spans at least this share of its largest value: an interval
# of 0.3 % then takes 3 % of the axis, not all of it.
LEAST_SPAN = 0.1


def axis(low, high, from_zero):
    """(start, end, step) of an axis that holds low..high: from zero for
    counts, fitted to the data for rates, over at least LEAST_SPAN of the
    largest value."""
    if from_zero:
        low = 0.0
    span = high - low or abs(high) * 0.1 or 1.0
    if not from_zero and span < LEAST_SPAN * abs(high):
        middle = (low + high) / 2
        span = LEAST_SPAN * abs(high)
        low, high = middle - span / 2, middle + span / 2
    pad = 0.0 if from_zero else span * 0.15
    step = nice_step(span + 2 * pad)
    start = max(0.0, math.floor((low - pad) / step) * step)
    end = math.ceil((high + pad) / step) * step
    return start, end if end > start else start + step, step


def _escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def _cut(text, room):
    """`text` cut to `room` characters, its end marked."""
    return text if len(text) <= room else text[:room - 1] + "…"


def _failed_phase(config):
    """The phase that a FAILED configuration failed in: its reason up to the colon."""
    return config.failure.split(":", 1)[0].strip()[:40]


def group_coverage(configs):
    """(what the intervals' coverage of a group is, whether each row must
    state its own): the rows state theirs when they differ."""
    ratings = [c.rating() for c in configs if c.kind == "native" and c.rating()]
    coverages = {rating["coverage"] for rating in ratings}
    if not coverages:
        return "", False
    if coverages == {None}:
        return "one run each: no interval", False
    shown = [formats.coverage(value) for value in sorted(coverages - {None})]
    return ("coverage " + " or ".join(shown) + (", or one run: no interval"
                                                if None in coverages else ""),
            len(coverages) > 1)


def _rate_row(config, baseline, own_coverage):
    """A row of the runs-per-second panel: (label, median, low, high, note, colour, class)."""
    label = config.name + (" (baseline)" if config is baseline else "")
    if config.failure:
        return label, None, None, None, f"FAILED ({_failed_phase(config)})", None, "failed"
    rating = config.rating()
    if not rating:
        return label, None, None, None, config.note or "not timed", None, "untimed"
    note = formats.rate(rating["median"])
    base_rating = baseline.rating() if baseline is not None and baseline.kind == "native" else None
    if base_rating and config is not baseline:
        note += f"  ×{formats.ratio(rating['median'] / base_rating['median'])}"
        difference = stats.difference(rating, base_rating)
        if difference:
            note += f" {difference}"
    if own_coverage:
        note += (f"  (coverage {formats.coverage(rating['coverage'])})"
                 if rating["coverage"] is not None else "  (one run)")
    colour = COLOURS["baseline" if config is baseline else "median"]
    return label, rating["median"], rating["low"], rating["high"], note, colour, "rated"


def _count_row(config, baseline):
    """A row of the instructions panel; a FAILED configuration keeps the
    instructions it was counted at, marked."""
    label = config.name + (" (baseline)" if config is baseline else "")
    if not config.counts:
        note = f"FAILED ({_failed_phase(config)})" if config.failure else \
            (config.note or "not counted")
        return label, None, None, None, note, None, "failed" if config.failure else "uncounted"
    value = config.counts["instructions_per_run"]
    note = f"{formats.instructions(value)} ({config.kind})"
    if config.failure:
        return (label, value, None, None, note + f", FAILED ({_failed_phase(config)})",
                "url(#failed)", "failed")
    return label, value, None, None, note, COLOURS[config.kind], "counted"


def _mhz_row(config, baseline):
    """A row of the per-MHz panel: the estimate as a dot, the band between the
    documented minimum and maximum as whiskers."""
    label = config.name + (" (baseline)" if config is baseline else "")
    cycles = cycle_figures(config)
    per_mhz = cycles["runs_per_second_per_mhz"]
    note = (f"{formats.per_mhz(per_mhz['estimate'])} ({formats.per_mhz(per_mhz['low'])} to "
            f"{formats.per_mhz(per_mhz['high'])}), {cycles['core']}")
    base = cycle_figures(baseline) if baseline is not None else None
    if base and config is not baseline and base["model"] == cycles["model"]:
        ratio = per_mhz["estimate"] / base["runs_per_second_per_mhz"]["estimate"]
        note += f"  ×{formats.ratio(ratio)}"
    if config.failure:
        return (label, per_mhz["estimate"], per_mhz["low"], per_mhz["high"],
                note + f", FAILED ({_failed_phase(config)})", "url(#failed)", "failed")
    return (label, per_mhz["estimate"], per_mhz["low"], per_mhz["high"], note,
            COLOURS["modelled"], "modelled")


def _host_mhz_row(config, baseline):
    """A row of the per-MHz panel for a native rating at the host's clock:
    the median over the clock as a dot, its interval over the clock as whiskers."""
    label = config.name + (" (baseline)" if config is baseline else "")
    clock = config.host_clock
    rating = config.rating()
    mhz = clock["clock_mhz"]
    note = (f"{formats.per_mhz(clock['runs_per_second_per_mhz'])} at {formats.grouped(mhz)} MHz "
            f"({clock['source']} clock)")
    low = rating["low"] / mhz if rating and rating.get("low") is not None else None
    high = rating["high"] / mhz if rating and rating.get("high") is not None else None
    return (label, clock["runs_per_second_per_mhz"], low, high, note, COLOURS["host"], "host")


def svg_chart(groups, title="velm", hosts=None):
    """Runs per second of the native configurations (the median as a dot, its
    interval as whiskers, on an axis fitted to the data, the ratio to the
    baseline beside), one panel and axis for each host; then instructions per
    run of every configuration as bars from zero, on one axis. `groups` is a
    list of (heading, configurations, baseline); `hosts`, where given, names
    for each group the host whose axis it shares (default: one for all)."""
    out = []
    y = 40
    legend_y = y

    def panel(heading, unit, rows, dots, css):
        nonlocal y
        out.append(f'<g class="{css}">')
        out.append(f'<text x="16" y="{y}" font-size="14" font-weight="bold">'
                   f'{_escape(heading)}</text>')
        y += 14
        values = [r for r in rows if r[0] is not None and r[1] is not None]
        if not any(r[0] is not None for r in rows):
            out.append(f'<text x="{LEFT}" y="{y + 16}" fill="#555">no configuration of this '
                       'kind</text>')
            y += 40
            out.append("</g>")
            return
        low = min((r[2] if r[2] is not None else r[1] for r in values), default=0)
        high = max((r[3] if r[3] is not None else r[1] for r in values), default=1)
        start, end, step = axis(low, high, from_zero=not dots)
        if start > 0:
            # A fitted axis says so: its differences are not its values' ratios.
            unit += f"; the axis starts at {formats.tick(start, step, end)}, not at zero"
        scale = PLOT / (end - start)

        def x(value):
            return LEFT + (value - start) * scale
        top, grid_at = y, len(out)
        for label, value, low_end, high_end, note, colour, kind in rows:
            mid = y + BAR / 2
            if label is None:           # a group's heading, on a band of its own
                out.append(f'<rect x="16" y="{y}" width="{WIDTH - 32}" height="{BAR}" '
                           'fill="#f2f2f2"/>')
                out.append(f'<text class="group" x="24" y="{mid + 4}" font-weight="bold">'
                           f'{_escape(value)}'
                           + (f' <tspan font-weight="normal" fill="#555">({_escape(note)})'
                              '</tspan>' if note else "") + '</text>')
                y += BAR + GAP
                continue
            # A long name is cut to the room it has; its row's title holds it whole.
            out.append(f'<g class="row {kind}"><title>{_escape(label)}</title>')
            out.append(f'<text x="{LEFT - 8}" y="{mid + 4}" text-anchor="end">'
                       f'{_escape(_cut(label, LABEL_CHARACTERS))}</text>')
            if value is None:
                fill = COLOURS["failed"] if kind == "failed" else "#555"
                out.append(f'<text class="note" x="{LEFT + 4}" y="{mid + 4}" fill="{fill}">'
                           f'{_escape(note)}</text>')
                out.append("</g>")
                y += BAR + GAP
                continue
            if dots:
                if low_end is not None:
                    out.append(f'<line class="interval" x1="{x(low_end):.1f}" y1="{mid}" '
                               f'x2="{x(high_end):.1f}" y2="{mid}" stroke="black" '
                               'stroke-width="2"/>')
                    for whisker in (low_end, high_end):
                        out.append(f'<line x1="{x(whisker):.1f}" y1="{y + 2}" '
                                   f'x2="{x(whisker):.1f}" y2="{y + BAR - 2}" stroke="black" '
                                   'stroke-width="2"/>')
                out.append(f'<circle cx="{x(value):.1f}" cy="{mid}" r="5" fill="{colour}"/>')
            else:
                stroke = f' stroke="{COLOURS["failed"]}"' if kind == "failed" else ""
                out.append(f'<rect x="{LEFT}" y="{y}" width="{x(value) - LEFT:.1f}" '
                           f'height="{BAR}" fill="{colour}"{stroke}/>')
            fill = COLOURS["failed"] if kind == "failed" else "black"
            # So is a long note, whole in its own title.
            shown = _cut(note, NOTE_CHARACTERS)
            out.append(f'<text class="note" x="{LEFT + PLOT + 8}" y="{mid + 4}" fill="{fill}">'
                       f'{_escape(shown)}'
                       + (f'<title>{_escape(note)}</title>' if shown != note else "")
                       + '</text>')
            out.append("</g>")
            y += BAR + GAP
        if not values:
            out.append("</g>")
            y += 16
            return
        for index in range(int(round((end - start) / step)) + 1):
            value = start + index * step
            # Under the marks and the groups' headings, not over them.
            out.insert(grid_at, f'<line x1="{x(value):.1f}" y1="{top - 4}" x2="{x(value):.1f}" '
                                f'y2="{y}" stroke="#ddd"/>')
            out.append(f'<text class="tick" x="{x(value):.1f}" y="{y + 15}" '
                       f'text-anchor="middle" fill="#555">{formats.tick(value, step, end)}</text>')
        out.append(f'<line x1="{LEFT}" y1="{y}" x2="{LEFT + PLOT}" y2="{y}" stroke="#555"/>')
        out.append(f'<text x="{LEFT + PLOT / 2}" y="{y + 32}" text-anchor="middle" fill="#333">'
                   f'{_escape(unit)}</text>')
        out.append("</g>")
        y += 56

    hosts = hosts or [None] * len(groups)
    several = len(groups) > 1
    by_host, copies_by_host = {}, {}
    count_rows = []
    host_mhz_rows, model_mhz_rows = [], []
    for (heading, configs, baseline), host in zip(groups, hosts):
        coverage, own_coverage = group_coverage(configs)
        rate_rows = by_host.setdefault(host, [])
        if several:
            rate_rows.append((None, heading, None, None, "" if own_coverage else coverage,
                              None, None))
            count_rows.append((None, heading, None, None, None, None, None))
        rate_rows += [_rate_row(c, baseline, own_coverage) for c in configs if c.kind == "native"]
        count_rows += [_count_row(c, baseline) for c in configs]
        copied = [c for c in configs if (c.copies or {}).get("summary") and not c.failure]
        if copied:
            copies_rows = copies_by_host.setdefault(host, [])
            if several:
                copies_rows.append((None, heading, None, None, None, None, None))
            copies_rows += [_copies_row(c) for c in copied]
        modelled = [c for c in configs if cycle_figures(c)]
        hosted = [c for c in configs if c.host_clock and not cycle_figures(c) and c.rating()]
        # The host's figures and the cores' each on an axis of their own: the
        # host's are several times the cores', whose bands would not show.
        for rows, chosen, make in ((host_mhz_rows, hosted, _host_mhz_row),
                                   (model_mhz_rows, modelled, _mhz_row)):
            if several and chosen:
                rows.append((None, heading, None, None, None, None, None))
            rows += [make(c, baseline) for c in chosen]
    every = [(panel, row) for panel, groups_of_rows in (
        ("rates", by_host.values()), ("copies", copies_by_host.values()),
        ("counts", [count_rows]), ("host", [host_mhz_rows]), ("model", [model_mhz_rows]))
        for rows in groups_of_rows for row in rows]
    entries = legend_entries(every)
    # Room for the legend, drawn below: three entries a line.
    y += 8 + 20 * ((len(entries) + 2) // 3)
    for host, rows in by_host.items():
        if host is None:
            coverage, own_coverage = group_coverage(groups[0][1]) if groups else ("", False)
            if several or own_coverage:
                coverage = ""
            heading = ("Runs per second of the native configurations: median and its "
                       "interval" + (f" ({coverage})" if coverage else "")
                       + "; higher is faster")
        else:
            heading = (f"Runs per second on {host}: the native configurations, median and "
                       "its interval; higher is faster")
        panel(heading, "runs per second (processor time)"
              + (f", on {host}" if host is not None else ""), rows, dots=True,
              css="panel rates")
    for host, rows in copies_by_host.items():
        panel("Runs per second of the copies at once, all together: the aggregate's median "
              "and its interval" + (f", on {host}" if host is not None else ""),
              "aggregate runs per second of the copies (processor time)"
              + (f", on {host}" if host is not None else ""), rows, dots=True,
              css="panel copies")
    panel("Instructions per run of every configuration, emulated ones included: counted; "
          "lower is less work", "instructions per run", count_rows, dots=False,
          css="panel instructions")
    if host_mhz_rows:
        panel("Runs per second per MHz of the native configurations, at the host's clock; "
              "higher is faster",
              "runs per second per MHz at the host's clock (whiskers: the interval of the "
              "median)", host_mhz_rows, dots=True, css="panel per-mhz host-mhz")
    if model_mhz_rows:
        # The model's assumptions are in the table's notes; the heading keeps to one line.
        panel("Runs per second per MHz of the modelled cores, estimated from their published "
              "timings; higher is faster",
              "runs per second per MHz (10^6 / estimated cycles per run; whiskers: the model's "
              "band)", model_mhz_rows, dots=True, css="panel per-mhz model-mhz")
    header = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{y}" '
              'font-family="sans-serif" font-size="12">',
              '<defs><pattern id="failed" width="6" height="6" patternUnits="userSpaceOnUse" '
              'patternTransform="rotate(45)"><rect width="6" height="6" fill="#f4d6dc"/>'
              f'<line x1="0" y1="0" x2="0" y2="6" stroke="{COLOURS["failed"]}" '
              'stroke-width="2"/></pattern></defs>',
              f'<rect width="{WIDTH}" height="{y}" fill="white"/>',
              f'<text x="{WIDTH / 2}" y="22" text-anchor="middle" font-size="15">'
              f'{_escape(title)}</text>']
    return "\n".join(header + legend(legend_y, entries) + out + ["</svg>"]) + "\n"


def _copies_row(config):
    """A row of the copies' panel: the aggregate's median as a dot, its
    interval as whiskers, the scaling efficiency beside."""
    copies = config.copies
    aggregate, summary = copies["summary"]["aggregate"], copies["summary"]
    note = formats.rate(aggregate["median"])
    if summary["efficiency"] is not None:
        note += f"  scaling efficiency {summary['efficiency']:.3f}"
    return (f"{config.name}, {formats.counted(copies['k'], 'copy', 'copies')}",
            aggregate["median"], aggregate["low"], aggregate["high"], note, COLOURS["copies"],
            "copies")


# What each mark means, by what draws it.
LEGEND = {
    "median": ("dot", COLOURS["median"], "median runs per second"),
    "baseline": ("dot", COLOURS["baseline"], "the baseline's median"),
    "interval": ("whiskers", "black", "interval of the median"),
    "copies": ("dot", COLOURS["copies"], "aggregate runs per second of the copies"),
    "native": ("bar", COLOURS["native"], "instructions per run, native"),
    "emulated": ("bar", COLOURS["emulated"], "instructions per run, emulated"),
    "board": ("bar", COLOURS["board"], "instructions per run, on a board"),
    "failed": ("bar", "url(#failed)", "counted, but the configuration FAILED"),
    "host": ("dot", COLOURS["host"], "runs per second per MHz at the host's clock"),
    "modelled": ("dot", COLOURS["modelled"], "runs per second per MHz, estimated"),
    "band": ("whiskers", "black", "band of the cycle model's minimum and maximum"),
}


def legend_entries(rows):
    """The legend's entries of the marks drawn, in LEGEND's order: `rows` are
    (panel, row) of the panels "rates", "copies", "counts", "host" and "model"."""
    drawn = set()
    for panel, (label, value, low, _, _, colour, kind) in rows:
        if label is None or value is None:
            continue
        if colour == "url(#failed)":
            drawn.add("failed")
        elif panel == "rates":
            drawn.add("baseline" if colour == COLOURS["baseline"] else "median")
        elif panel == "counts":
            drawn.add({COLOURS["native"]: "native", COLOURS["board"]: "board"}.get(
                colour, "emulated"))
        else:
            drawn.add({"copies": "copies", "host": "host", "model": "modelled"}[panel])
        if low is not None:
            drawn.add("band" if panel == "model" else "interval")
    return [LEGEND[key] for key in LEGEND if key in drawn]


def legend(top, entries):
    """What the marks drawn mean, three entries a line."""
    out = ['<g class="legend">']
    for index, (mark, colour, text) in enumerate(entries):
        y = top + index // 3 * 20
        x = 16 + index % 3 * 300
        if mark == "dot":
            out.append(f'<circle cx="{x + 8}" cy="{y}" r="5" fill="{colour}"/>')
        elif mark == "whiskers":
            out.append(f'<line x1="{x}" y1="{y}" x2="{x + 16}" y2="{y}" stroke="{colour}" '
                       'stroke-width="2"/>')
            for end in (x, x + 16):
                out.append(f'<line x1="{end}" y1="{y - 6}" x2="{end}" y2="{y + 6}" '
                           f'stroke="{colour}" stroke-width="2"/>')
        else:
            stroke = f' stroke="{COLOURS["failed"]}"' if colour.startswith("url") else ""
            out.append(f'<rect x="{x}" y="{y - 6}" width="16" height="12" '
                       f'fill="{colour}"{stroke}/>')
        out.append(f'<text x="{x + 24}" y="{y + 4}">{_escape(text)}</text>')
    out.append("</g>")
    return out


def folder_text(configs, baseline, provenance):
    """A run's chart: until its rated runs are made, a native configuration
    has nothing to chart."""
    charted = [c for c in configs if c.failure or c.kind != "native" or c.rating()]
    return svg_chart([("", charted, baseline if baseline in charted else None)],
                     title=f"velm on {provenance['host_processor']}")
