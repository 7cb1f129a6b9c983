"""velm-matrix compare and velm-matrix report: the commands on results files
(see velm_matrix). They read files and run nothing, so they load neither a
run's modules nor each other's: each starts in about half the time."""

import sys

from ..cli import Usage, standard_output

COMMANDS = ("compare", "report")


def main(argv):
    """velm-matrix compare ARGS or velm-matrix report ARGS."""
    # Before any file is opened: a closed standard output's descriptor is taken.
    standard_output()
    try:
        if argv[0] == "compare":
            from ..views.compare import compare as command
        else:
            from ..views.report import report as command
        return command(argv[1:])
    except Usage as error:
        print(f"velm-matrix: {error}", file=sys.stderr)
        return 2
