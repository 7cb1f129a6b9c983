"""What every command shares: one-line usage errors and checked numbers."""

import argparse
import math
import os
import sys


class Usage(Exception):
    """Wrong input to the tool itself: one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """Reports wrong arguments in one line, as every other refusal."""

    def error(self, message):
        raise Usage(f"{message} (see {self.prog} --help)")



def finite_number(low, high):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
        if not math.isfinite(value) or not low < value <= high:
            raise argparse.ArgumentTypeError(f"'{text}' must be a number above {low:g} and at "
                                             f"most {high:g}")
        return value
    return parse


def write_output(text):
    """Writes `text` to standard output. A closed output, a full device or a
    reader gone is one line on standard error: returns False, and the
    command exits with status 1, as velm itself does when its report is lost."""
    if sys.stdout is None:              # descriptor 1 was closed when the command started
        print("velm-matrix: cannot write to standard output: it is closed", file=sys.stderr)
        return False
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        return True
    except OSError as error:
        print(f"velm-matrix: cannot write to standard output: {error.strerror}", file=sys.stderr)
        # What stays buffered would fail again, with a traceback, at exit.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return False
