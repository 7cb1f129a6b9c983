"""The host's own program, run natively and counted by valgrind's callgrind."""

from .. import callgrind, feed

NAME = "native"


def run(command, count, timeout=None, cpu=None, counter=None):
    """`command` run with `count` runs: a processes.Finished."""
    return feed.run(command, count, timeout=timeout, cpu=cpu, counter=counter)


def count(command, count, facts=None, timeout=None):
    """The Counts of `count` runs under callgrind (no facts needed: its
    profile names every function)."""
    return callgrind.counts(command, count, timeout=timeout)
