"""Feeding the run count to the program, for every way of running it: the
question that the program asks, and the answer (the count and Enter). On a
pipe Enter is LF; on a terminal or a board's serial port it is CR, as a
terminal sends it."""

import subprocess

from . import processes
from .counts import CountingFailed

# The program's question, which a board's program asks again after each report.
PROMPT = "Please give the number of runs through the benchmark: "


def answer(count, terminal=False):
    """What is typed at the prompt for `count` runs."""
    return f"{count}\r" if terminal else f"{count}\n"


def asked(output):
    """How often the program has asked so far, in `output` (bytes or text)."""
    return output.count(PROMPT.encode() if isinstance(output, bytes) else PROMPT)


def run(command, count, timeout=None, env=None, cpu=None, counter=None):
    """Runs `command` to its end, `count` answering its question on standard
    input: a processes.Finished. With `count` None the program reads this
    process's own standard input (and stays in its process group, so that
    it may read a terminal). Raises OSError when it cannot start and
    subprocess.TimeoutExpired after `timeout` seconds."""
    if count is not None:
        return processes.run(command, answer(count), timeout=timeout, env=env, cpu=cpu,
                             counter=counter)
    result = subprocess.run(command, capture_output=True, env=env, timeout=timeout, check=False)
    return processes.Finished(result.returncode, result.stdout.decode("latin-1"),
                              result.stderr.decode("latin-1"), 0.0, 0.0)


def run_to_count(command, count, timeout=None, env=None):
    """`run` for counting: a failure to start, a time-out and an exit status
    other than 0 are CountingFailed, which says why in one line."""
    what = "the program" if count is None else f"{count} runs"
    try:
        result = run(command, count, timeout=timeout, env=env)
    except OSError as error:
        raise CountingFailed(f"cannot run {command[0]}: {error.strerror}") from None
    except subprocess.TimeoutExpired:
        raise CountingFailed(f"{what} did not end within {timeout:g} s") from None
    if result.returncode != 0:
        raise CountingFailed(f"{what} exited with status {result.returncode}: "
                             f"{(processes.why(result.stderr) or 'no message')[:300]}",
                             result.stderr)
    return result

