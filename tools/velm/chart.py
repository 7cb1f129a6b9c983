"""The chart (SVG): runs per second with their intervals, instructions per run."""

import math

from .table import figures


def nice_step(span):
    """A tick step of 1, 2, 2.5 or 5 times a power of ten near a quarter of `span`."""
    if span <= 0:
        return 1.0
    rough = span / 4
    power = 10 ** math.floor(math.log10(rough))
    return next(step * power for step in (1, 2, 2.5, 5, 10) if step * power >= rough)


def axis(low, high, from_zero):
    """(start, end, step) of an axis that holds low..high: from zero for
    counts, fitted to the data for rates."""
    if from_zero:
        low = 0.0
    span = high - low or abs(high) * 0.1 or 1.0
    pad = 0.0 if from_zero else span * 0.15
    step = nice_step(span + 2 * pad)
    start = max(0.0, math.floor((low - pad) / step) * step)
    end = math.ceil((high + pad) / step) * step
    return start, end if end > start else start + step, step


def compact(value):
    if abs(value) >= 1e6:
        return f"{value / 1e6:,.2f} M"
    if abs(value) >= 1e4:
        return f"{value / 1e3:,.1f} k"
    return f"{value:,.0f}" if value == int(value) else f"{value:,.2f}"


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def svg_chart(groups, title="velm"):
    """Two panels: runs per second of the native configurations (median as a
    dot, its interval as whiskers, on an axis fitted to the data, the ratio
    to the baseline beside); instructions per run of every configuration as
    bars from zero. `groups` is a list of (heading, configurations, baseline)."""
    width, bar, gap, left, right = 960, 18, 8, 320, 220
    plot = width - left - right
    out = []
    y = 44

    def panel(heading, unit, rows, dots):
        nonlocal y
        out.append(f'<text x="16" y="{y}" font-size="14" font-weight="bold">'
                   f'{_escape(heading)}</text>')
        y += 14
        values = [r for r in rows if r[0] is not None and r[1] is not None]
        if not values:
            out.append(f'<text x="{left}" y="{y + 16}" fill="#555">nothing to show: no '
                       'configuration has this figure</text>')
            y += 40
            return
        low = min(r[2] if r[2] is not None else r[1] for r in values)
        high = max(r[3] if r[3] is not None else r[1] for r in values)
        start, end, step = axis(low, high, from_zero=not dots)
        scale = plot / (end - start)

        def x(value):
            return left + (value - start) * scale
        top = y
        for label, value, low_end, high_end, note, colour in rows:
            mid = y + bar / 2
            if label is None:
                out.append(f'<text x="{left - 8}" y="{mid + 4}" text-anchor="end" '
                           f'font-weight="bold">{_escape(value)}</text>')
                y += bar + gap
                continue
            out.append(f'<text x="{left - 8}" y="{mid + 4}" text-anchor="end">{_escape(label)}</text>')
            if value is None:
                out.append(f'<text x="{left + 4}" y="{mid + 4}" fill="#b00020">{_escape(note)}</text>')
                y += bar + gap
                continue
            if dots:
                out.append(f'<line x1="{x(low_end):.1f}" y1="{mid}" x2="{x(high_end):.1f}" '
                           f'y2="{mid}" stroke="black" stroke-width="2"/>')
                for whisker in (low_end, high_end):
                    out.append(f'<line x1="{x(whisker):.1f}" y1="{y + 2}" x2="{x(whisker):.1f}" '
                               f'y2="{y + bar - 2}" stroke="black" stroke-width="2"/>')
                out.append(f'<circle cx="{x(value):.1f}" cy="{mid}" r="5" fill="{colour}"/>')
            else:
                out.append(f'<rect x="{left}" y="{y}" width="{x(value) - left:.1f}" '
                           f'height="{bar}" fill="{colour}"/>')
            out.append(f'<text x="{left + plot + 8}" y="{mid + 4}">{_escape(note)}</text>')
            y += bar + gap
        for tick in range(int(round((end - start) / step)) + 1):
            value = start + tick * step
            out.append(f'<line x1="{x(value):.1f}" y1="{top - 4}" x2="{x(value):.1f}" y2="{y}" '
                       'stroke="#ddd"/>')
            out.append(f'<text x="{x(value):.1f}" y="{y + 15}" text-anchor="middle" '
                       f'fill="#555">{compact(value)}</text>')
        out.append(f'<line x1="{left}" y1="{y}" x2="{left + plot}" y2="{y}" stroke="#555"/>')
        out.append(f'<text x="{left + plot / 2}" y="{y + 32}" text-anchor="middle" fill="#333">'
                   f'{_escape(unit)}</text>')
        y += 56

    speed_rows, count_rows = [], []
    for heading, configs, baseline in groups:
        if len(groups) > 1:
            speed_rows.append((None, heading, None, None, None, None))
            count_rows.append((None, heading, None, None, None, None))
        for config in configs:
            label = config.name + (" (baseline)" if config is baseline else "")
            if config.kind == "native":
                if config.failure:
                    speed_rows.append((label, None, None, None, "FAILED", None))
                else:
                    row = figures(config, baseline)
                    rating = row["rating"]
                    note = compact(rating["median"])
                    if row["ratio"] is not None:
                        note += f"  ×{row['ratio']:.3f} {row['difference']}"
                    speed_rows.append((label, rating["median"], rating["low"], rating["high"],
                                       note, "#e08a00" if config is baseline else "#3a6ea5"))
            if config.failure:
                count_rows.append((label, None, None, None, "FAILED", None))
            elif config.counts:
                value = config.counts["instructions_per_run"]
                count_rows.append((label, value, None, None, f"{value:.2f} ({config.kind})",
                                   "#6a8f3a" if config.kind == "native" else "#8a5fa8"))
    if not any(r[0] is not None and r[1] is not None for r in speed_rows + count_rows):
        out.append(f'<text x="{width / 2}" y="{y + 20}" text-anchor="middle" fill="#b00020">'
                   'every configuration failed: nothing to chart</text>')
        y += 60
    else:
        coverages = {c.rating()["coverage"] for _, configs, _ in groups for c in configs
                     if c.kind == "native" and c.rating()}
        coverage = f" (coverage {min(coverages):.1%})" if coverages else ""
        panel(f"Runs per second of the native configurations: median and its interval{coverage}; "
              "higher is faster", "runs per second (processor time)", speed_rows, dots=True)
        panel("Instructions per run of every configuration, emulated ones included: counted; "
              "lower is less work", "instructions per run", count_rows, dots=False)
    header = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{y}" '
              'font-family="sans-serif" font-size="12">',
              f'<rect width="{width}" height="{y}" fill="white"/>',
              f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15">'
              f'{_escape(title)}</text>']
    return "\n".join(header + out + ["</svg>"]) + "\n"


# Provenance.
