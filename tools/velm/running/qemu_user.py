"""A Linux program for another machine, run by qemu-user through its run
script (port/linux/run-qemu-user) and counted from the execution log that
the script writes (VELM_QEMU_TRACE). The program is loaded where the system
places it: the log's addresses are taken back to the symbol table's by the
load bias, which main's first logged instruction gives; its string
comparison is the C library's, known by its PLT entry."""

import os

from .. import ROOT, feed, trace

NAME = "qemu-user"
SCRIPT = os.path.join(ROOT, "port", "linux", "run-qemu-user")


def run(command, count, timeout=None, cpu=None, counter=None):
    """`command` (the run script, its options, the program) run with
    `count` runs: a processes.Finished."""
    return feed.run(command, count, timeout=timeout, cpu=cpu, counter=counter)


def count(command, count, facts, timeout=None):
    """The Counts of `count` runs from the run script's execution log."""
    return trace.script_counts(command, count, facts, timeout)
