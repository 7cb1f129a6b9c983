"""velm's tools, in layers that import only downwards: the helpers here (the
targets, processes, validating a program, counting, statistics), the ways of
running in running/, the matrix's phases, the results in results/, their
views in views/, and the commands in commands/, a module a command, which
tools/velm-* and bench/measure call."""

import os

# The project's root: tools/velm/ is two folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
