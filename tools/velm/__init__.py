"""velm's tools: the targets, running and validating a program, counting,
statistics, the matrix's phases, results files, the chart, compare and report.
The commands in tools/ only parse their arguments and call these modules."""

import os

# The project's root: tools/velm/ is two folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
