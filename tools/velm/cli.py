"""What every command shares: one-line usage errors and checked numbers."""

import argparse
import errno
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


class StandardOutput:
    """Standard output as the run found it: a closed one is noted at the
    start (and its descriptor taken by /dev/null, so that no file opened
    later lands on it) and reported at the end, as a full device is."""

    def __init__(self):
        self.closed = sys.stdout is None
        if self.closed:
            self._silence()

    @staticmethod
    def _silence():
        null = os.open(os.devnull, os.O_WRONLY)
        if null != 1:
            os.dup2(null, 1)
            os.close(null)

    def write(self, text):
        """Returns the error, or None."""
        if self.closed:
            return "it is closed"
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
            return None
        except (OSError, ValueError) as error:
            # What is still buffered goes nowhere, rather than to a traceback at exit.
            self._silence()
            return getattr(error, "strerror", None) or str(error)


_standard_output = None
# The name of the command that run_command runs, for write_output's line.
_command = "velm-matrix"


def standard_output():
    """The one StandardOutput of this process, taken at its first call: a
    command calls it before it opens any file."""
    global _standard_output
    if _standard_output is None:
        _standard_output = StandardOutput()
    return _standard_output


def write_output(text):
    """Writes `text` to standard output. A closed output, a full device or a
    reader gone is one line on standard error, under the running command's
    name: returns False, and the command exits with status 1, as velm itself
    does when its report is lost."""
    error = standard_output().write(text)
    if error:
        print(f"{_command}: cannot write to standard output: {error}", file=sys.stderr)
    return error is None


# What a write to a lost standard output fails with.
LOST_OUTPUT = (errno.ENOSPC, errno.EPIPE, errno.EBADF, errno.EIO)


def run_command(name, main, argv):
    """Runs a command's `main(argv)`. Output that could not be delivered (a
    closed standard output, a full device, a reader gone) is one line on
    standard error and status 1, never a traceback or a silent 0."""
    global _command
    _command = name
    out = standard_output()
    error = None
    try:
        status = main(argv)
    except SystemExit as stop:          # argparse's --help and usage errors
        status = stop.code if isinstance(stop.code, int) else 2
    except OSError as failure:
        if failure.errno not in LOST_OUTPUT:
            raise
        status, error = 0, failure.strerror
    # A command that failed has said why; one that succeeded must have delivered.
    if status == 0:
        error = error or ("it is closed" if out.closed else out.write(""))
        if error:
            print(f"{name}: cannot write to standard output: {error}", file=sys.stderr)
            return 1
    return status
