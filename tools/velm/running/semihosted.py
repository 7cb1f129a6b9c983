"""A bare-metal program, run by qemu-system through its run script
(port/semihosting/run-semihosted: its console and its exit through ARM
semihosting) and counted from the execution log that the script writes
(VELM_QEMU_TRACE). Such a program can also be counted between two of its
symbols (velm.between)."""

import os

from .. import ROOT, feed, trace

NAME = "semihosted"
SCRIPT = os.path.join(ROOT, "port", "semihosting", "run-semihosted")


def run(command, count, timeout=None, cpu=None, counter=None):
    """`command` (the run script, its options, the program) run with
    `count` runs (None: this process's standard input): a processes.Finished."""
    return feed.run(command, count, timeout=timeout, cpu=cpu, counter=counter)


def count(command, count, facts, timeout=None):
    """The Counts of `count` runs from the run script's execution log (a
    bare-metal program's load bias is 0)."""
    return trace.script_counts(command, count, facts, timeout)
