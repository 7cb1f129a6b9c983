"""What every command shares: one-line usage errors and checked numbers."""

import argparse
import math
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
