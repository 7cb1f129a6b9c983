"""The words in which a results file is checked: a value of the kind that
the tools write (a finite number in its range, a text of its choices, an
object holding its keys), and a figure that follows from others within the
rounding that the file's figures carry. Each refusal is a Malformed whose
message says where, in one line."""

import json
import math

# Figures that a results file derives from others (a rating from its runs,
# cycles per instruction and per MHz from the cycles) agree within this.
DERIVED_TOLERANCE = 1e-3
# A clock that a processor runs at: no core is slower than 1 kHz or faster
# than 20 GHz, and a clock outside them makes any per-MHz figure pass.
LOWEST_CLOCK_HZ = 1e3
HIGHEST_CLOCK_HZ = 20e9


class Malformed(Exception):
    """A results file that is not of the schema; the message says where."""


def shown(value):
    """A value as the file has it (true, null, NaN, "text"), cut short."""
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def number(value, where, low=None, above=None, integer=False, nullable=False, high=None):
    """A finite number (an integer if `integer`), at least `low` or above
    `above`, and at most `high`."""
    if value is None and nullable:
        return
    kind = "an integer" if integer else "a finite number"
    bound = (f" of at least {low:g}" if low is not None else
             f" above {above:g}" if above is not None else "")
    wanted = kind + bound + (" or null" if nullable else "")
    if integer:
        good = isinstance(value, int) and not isinstance(value, bool)
    else:
        good = is_number(value) and math.isfinite(value)
    if not good or (low is not None and value < low) or (above is not None and value <= above):
        raise Malformed(f"{where} is {shown(value)}, not {wanted}")
    if high is not None and value > high:
        raise Malformed(f"{where} is {shown(value)}, more than {high:g}, the most it can be")


def clock(value, where, unit="hz", nullable=False):
    """A clock that a processor can run at, in Hz or (unit "mhz") in MHz."""
    scale = 1e6 if unit == "mhz" else 1.0
    number(value, where, above=0, nullable=nullable)
    if value is not None and not LOWEST_CLOCK_HZ <= value * scale <= HIGHEST_CLOCK_HZ:
        low, high = LOWEST_CLOCK_HZ / scale, HIGHEST_CLOCK_HZ / scale
        raise Malformed(f"{where} is {shown(value)}, not a clock that a processor runs at "
                        f"({low:g} to {high:g} {'MHz' if unit == 'mhz' else 'Hz'})")


def text(value, where, nullable=False, choices=None):
    if value is None and nullable:
        return
    if not isinstance(value, str) or (choices and value not in choices):
        wanted = (" or ".join(f"'{choice}'" for choice in choices) if choices else "a string")
        raise Malformed(f"{where} is {shown(value)}, not {wanted}"
                        + (" or null" if nullable else ""))


def boolean(value, where, nullable=False):
    if value is None and nullable:
        return
    if not isinstance(value, bool):
        raise Malformed(f"{where} is {shown(value)}, not true or false"
                        + (" or null" if nullable else ""))


def obj(value, where, required=(), nullable=False):
    """An object holding the `required` keys (more are allowed); False for
    a null that may stand."""
    if value is None and nullable:
        return False
    if not isinstance(value, dict):
        raise Malformed(f"{where} is {shown(value)}, not an object"
                        + (" or null" if nullable else ""))
    missing = [key for key in required if key not in value]
    if missing:
        raise Malformed(f"{where} has no '{missing[0]}'")
    return True


def listed(value, where, nullable=False):
    if value is None and nullable:
        return False
    if not isinstance(value, list):
        raise Malformed(f"{where} is {shown(value)}, not a list" + (" or null" if nullable else ""))
    return True


def derived(value, where):
    """A figure reached by arithmetic on the file's figures: an infinity or
    NaN there is refused, never compared or shown."""
    if not math.isfinite(value):
        raise Malformed(f"{where} gives {value}, which no run gives")
    return value


def agrees(value, wanted, rel_tol=DERIVED_TOLERANCE, abs_tol=0.0):
    return math.isclose(value, wanted, rel_tol=rel_tol, abs_tol=abs_tol)


def follows(stored, wanted, where, what, rel_tol=DERIVED_TOLERANCE, abs_tol=0.0):
    """`stored` equals `wanted`, which `what` gives, within the tolerances;
    `wanted` itself finite."""
    derived(wanted, f"{where}: {what}")
    if not agrees(stored, wanted, rel_tol, abs_tol):
        raise Malformed(f"{where} is {shown(stored)}, but {what} gives {wanted:.6g}")
