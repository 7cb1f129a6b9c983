"""How the figures are written: with the precision they mean, no more.

Instructions per run are counted, exactly, to two decimals where a run's
share of the library's bookkeeping makes them fractional (356.16) and as
whole numbers otherwise (223, not 223.00). Runs per second are measured on a
noisy machine: three significant figures say all they can (20.0 M). A text
from elsewhere (a cell's, a file's name in a message) is written on its one
line."""

import math

UNITS = ((1e9, " G"), (1e6, " M"), (1e3, " k"))


def instructions(value):
    """223, 356.16 or 327.40: whole when the count is whole."""
    text = f"{value:.2f}"
    return text[:-3] if text.endswith(".00") else text


def instructions_change(value):
    """+1, -2.50, +0: a change of instructions per run, signed."""
    return ("+" if value >= 0 else "-") + instructions(abs(value))


def _unit(value):
    return next(((scale, suffix) for scale, suffix in UNITS if abs(value) >= scale), (1, ""))


def rate(value):
    """Runs per second to three significant figures: 20.0 M, 1.23 M, 987 k, 12.5."""
    rounded = float(f"{value:.3g}")      # first, so that 999,999 becomes 1.00 M, not 1000 k
    scale, suffix = _unit(rounded)
    scaled = rounded / scale
    decimals = max(0, 2 - math.floor(math.log10(abs(scaled)))) if scaled else 0
    return f"{scaled:,.{decimals}f}{suffix}"


def tick(value, step, largest):
    """An axis tick: in the unit of the axis's largest value, with the decimals
    that its step needs (19.5 M, 20.0 M, 20.5 M; 0.25, 0.50; 0, 100, 200).
    Zero is 0 on any axis, never "0 k"."""
    if value == 0:
        return "0"
    scale, suffix = _unit(largest)
    scaled_step = step / scale
    decimals = next(d for d in range(6)
                    if abs(round(scaled_step, d) - scaled_step) <= 1e-9 * scaled_step or d == 5)
    return f"{value / scale:,.{decimals}f}{suffix}"


def whole_tick(value, step, largest):
    """An axis tick written as its figures are, thousands separated, with
    the decimals that its step needs: 0, 1,000, 2,500 (runs per second per
    MHz, which every table writes whole)."""
    return tick(value, step, 1) if value else "0"


def ratio(value):
    return f"{value:.3f}"


def coverage(value):
    return f"{value:.1%}"


def per_mhz(value):
    """Runs per second per MHz, estimated from a cycle model: whole runs (1902);
    its band already says how far it is from exact."""
    return f"{value:,.0f}"


# The decimals of a model's figures: a run's cycles are a sum of whole and
# half cycles (the mean of outcomes that the log does not show) over 200
# runs, which four decimals hold exactly.
CYCLE_DECIMALS = 4


def cycles(value):
    """Estimated cycles per run at the precision of their sums, no trailing
    zeros: 525.65, 497.5, 441; never 525.6 for 525.65."""
    text = f"{value:.{CYCLE_DECIMALS}f}".rstrip("0")
    return text.rstrip(".")


def counted(number, word, plural=None):
    """'1 configuration', '2 configurations', '1 time'."""
    return f"{number} {word if number == 1 else plural or word + 's'}"


def cell(text):
    """Text for a cell of a Markdown table, on its one line: a '|' (which
    would end the cell) becomes '/', and a line break or other control
    character its escape (\\n), so that no text can add a row or a column."""
    text = text.replace("|", "/")
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def shown_path(path):
    """A file name for a one-line message, control characters escaped."""
    return path if path.isprintable() else repr(path)[1:-1]


def grouped(value, decimals=0):
    """A figure with thousands separators: 11,792; 1,234.5; 84.8."""
    return f"{value:,.{decimals}f}"


def significant(value, digits=3):
    """`value` to `digits` significant figures, thousands separated, with
    no exponent: 84.8, 2,950, 0.0123."""
    if not value:
        return "0"
    decimals = max(0, digits - 1 - math.floor(math.log10(abs(value))))
    return grouped(round(value, decimals), decimals)


def rate_interval(median, low=None, high=None):
    """Runs per second and their interval in one unit, to three significant
    figures, or more where the interval's ends would otherwise print as the
    median: "37.8 M (37.4 to 38.2)", "37.78 M (37.65 to 37.90)"."""
    rounded = float(f"{median:.3g}")
    scale, suffix = _unit(rounded)
    values = [median] + ([low, high] if low is not None and high is not None else [])
    scaled = [value / scale for value in values]
    first = max(0, 2 - math.floor(math.log10(abs(rounded / scale)))) if rounded else 0
    decimals = first
    # At most two more figures than the three, enough to tell the ends apart.
    for decimals in range(first, first + 3):
        texts = [f"{value:,.{decimals}f}" for value in scaled]
        if len(set(texts)) == len(set(scaled)):
            break
    texts = [f"{value:,.{decimals}f}" for value in scaled]
    return texts[0] + suffix + (f" ({texts[1]} to {texts[2]})" if len(texts) == 3 else "")


def grouped_instructions(value):
    """Instructions per run as `instructions` writes them, thousands
    separated: 223, 356.16, 1,234.50."""
    text = f"{value:,.2f}"
    return text[:-3] if text.endswith(".00") else text


def grouped_cycles(value):
    """Estimated cycles per run as `cycles` writes them, thousands
    separated: 525.65, 1,497.5."""
    whole, _, decimals = cycles(value).partition(".")
    return f"{int(whole):,}" + (f".{decimals}" if decimals else "")


def rate_full(value):
    """Runs per second in full, as the files' tables write them: whole runs,
    thousands separated (37,772,384), or three significant figures below a
    hundred (12.5)."""
    return grouped(value) if abs(value) >= 100 else significant(value)


def rate_range(median, low=None, high=None):
    """`rate_interval` in a table's narrow column: 37.8 M (37.4–38.2)."""
    return rate_interval(median, low, high).replace(" to ", "–")
