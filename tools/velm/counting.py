"""Counting the work of one run: instructions and calls of every routine.

Natively the counts come from valgrind's callgrind; under an emulator from
QEMU's log of every executed instruction, where a routine's first
instruction executes once for each call. Either way a figure per run is the
difference between two run counts, so that start-up, dialogue and report
cancel out. Unlike a time, these figures are exact and repeatable on a busy
machine and under an emulator alike.
"""

import bisect
import dataclasses
import os
import re
import subprocess
import sys
import tempfile

ROUTINES = (
    "Proc_1", "Proc_2", "Proc_3", "Proc_4", "Proc_5", "Proc_6", "Proc_7", "Proc_8",
    "Func_1", "Func_2", "Func_3",
)
# Func_2's call of the platform's string comparison, whatever the library names it.
STRING_COMPARISON = "strcmp"
# The calls that one run makes of each routine and of the string comparison.
CALLS_PER_RUN = {
    "Proc_1": 1, "Proc_2": 1, "Proc_3": 1, "Proc_4": 1, "Proc_5": 1, "Proc_6": 1,
    "Proc_7": 3, "Proc_8": 1, "Func_1": 3, "Func_2": 1, "Func_3": 1, STRING_COMPARISON: 1,
}
# The functions whose own instructions are counted: the routines, the driver
# and the string comparison.
COUNTED = ROUTINES + ("main", STRING_COMPARISON)

LOW_RUNS, HIGH_RUNS = 100, 300


class CountingFailed(Exception):
    """The program could not be counted; the message says why."""


@dataclasses.dataclass
class Counts:
    instructions: float             # the whole program's
    own: dict                       # instructions in each of COUNTED, callees excluded
    calls: dict                     # calls of each routine and of the string comparison


def function_name(symbol):
    """'Proc_8(int*, int (*) [50], int, int)' -> 'Proc_8'; a compiler-made
    copy ('Proc_1 [clone .constprop.0]', 'Proc_1.constprop.0') keeps its
    whole name, so that it is not counted as the routine."""
    if "[clone" in symbol:
        return symbol
    return symbol.split("(", 1)[0].strip()


def _run(command, count, env=None, timeout=None):
    try:
        result = subprocess.run(command, input=f"{count}\n".encode(), capture_output=True,
                                env=env, timeout=timeout, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {command[0]}: {error.strerror}") from None
    except subprocess.TimeoutExpired:
        raise CountingFailed(f"{count} runs did not end within {timeout:g} s") from None
    if result.returncode != 0:
        last = result.stderr.decode("latin-1").strip().splitlines()[-1:] or ["no message"]
        raise CountingFailed(f"{count} runs exited with status {result.returncode}: {last[0]}")
    return result


# Native: callgrind.

def parse_callgrind(text):
    """Reads a callgrind profile written with --compress-strings=no and
    --compress-pos=no: (total instructions, own instructions by function,
    calls by callee). A cost line right after 'calls=' is the inclusive
    cost of those calls and belongs to the callee."""
    total = 0
    own = {}
    calls = {}
    function = None
    callee = None
    inclusive_next = False
    for line in text.splitlines():
        if line.startswith("fn="):
            function = function_name(line[3:])
            callee = None
        elif line.startswith("cfn="):
            callee = function_name(line[4:])
        elif line.startswith("calls="):
            calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
            inclusive_next = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            if inclusive_next:
                inclusive_next = False
            elif function is not None:
                own[function] = own.get(function, 0) + cost
                total += cost
    return total, own, calls


def callgrind_counts(command, count, valgrind="valgrind", timeout=None):
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        profile = os.path.join(folder, "callgrind.out")
        _run([valgrind, "--tool=callgrind", f"--callgrind-out-file={profile}",
              "--compress-strings=no", "--compress-pos=no"] + command, count, timeout=timeout)
        with open(profile, encoding="utf-8", errors="replace") as file:
            total, own, calls = parse_callgrind(file.read())
    return _gather(total, own, calls)


def _gather(total, own, calls):
    """Keeps the counted functions; any function named like the string
    comparison (a library's strcmp, __strcmp_avx2, ...) counts as it."""
    def merged(table):
        result = {name: 0 for name in COUNTED}
        for name, value in table.items():
            key = STRING_COMPARISON if STRING_COMPARISON in name else name
            if key in result:
                result[key] += value
        return result
    calls = merged(calls)
    del calls["main"]
    return Counts(total, merged(own), calls)


# Emulated: QEMU's execution log.

TRACE_RE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/[^]]*\] ?(\S*)")


def read_symbols(program, nm):
    """The counted functions' (start, end) addresses, from the symbol table.
    Thumb code addresses carry bit 0, which the executed address does not.
    In a dynamically linked program the string comparison is the library's,
    reached through its PLT entry: only its start is known."""
    try:
        result = subprocess.run([nm, "--defined-only", "--synthetic", "-S", "-C", program],
                                capture_output=True, text=True, check=False)
    except OSError as error:
        raise CountingFailed(f"cannot run {nm}: {error.strerror}") from None
    if result.returncode != 0:
        raise CountingFailed(f"{nm} failed on {program}: {result.stderr.strip()[:200]}")
    symbols = {}
    for line in result.stdout.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 3 and fields[2].startswith(STRING_COMPARISON + "@plt"):
            fields = [fields[0], "0", "T", STRING_COMPARISON]
        if len(fields) == 4 and fields[2] in "TtWi":
            name = function_name(fields[3])
            if name in COUNTED and name not in symbols:
                start = int(fields[0], 16) & ~1
                symbols[name] = (start, start + int(fields[1], 16))
    missing = [name for name in COUNTED if name not in symbols]
    if missing:
        raise CountingFailed(f"no symbol for {', '.join(missing)} in {program}")
    return symbols


def load_bias(lines, symbols):
    """Where the program was loaded, against its symbol table's addresses:
    the first instruction that the log names as main's is main's first."""
    for line in lines:
        match = TRACE_RE.match(line)
        if match and match.group(2) == b"main":
            return int(match.group(1), 16) - symbols["main"][0]
    return 0


def count_trace(lines, symbols, bias=0):
    """(total instructions, own instructions, calls) from the lines of an
    execution log: an executed address inside a counted function is one of
    its instructions, and its first address is one call of it. The string
    comparison's instructions are those from its start until the log comes
    back into a counted function, so that a library's comparison counts
    whole even where only its PLT entry is known."""
    comparison = symbols[STRING_COMPARISON][0] + bias
    ranges = sorted((start + bias, end + bias, name) for name, (start, end) in symbols.items()
                    if name != STRING_COMPARISON)
    starts = [start for start, _, _ in ranges]
    entries = {start: name for start, _, name in ranges}
    own = dict.fromkeys(symbols, 0)
    calls = dict.fromkeys(symbols, 0)
    total = 0
    comparing = False
    for line in lines:
        match = TRACE_RE.match(line)
        if not match:
            continue
        total += 1
        address = int(match.group(1), 16)
        if address == comparison:
            calls[STRING_COMPARISON] += 1
            comparing = True
        index = bisect.bisect_right(starts, address) - 1
        inside = index >= 0 and address < ranges[index][1]
        if comparing and not inside:
            own[STRING_COMPARISON] += 1
            continue
        comparing = False
        if address in entries:
            calls[entries[address]] += 1
        if inside:
            own[ranges[index][2]] += 1
    return total, own, calls


def trace_counts(command, count, symbols, timeout=None):
    """Runs `command` (a run script that honours VELM_QEMU_TRACE) and counts
    its execution log."""
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        log = os.path.join(folder, "exec.log")
        _run(command, count, env={**os.environ, "VELM_QEMU_TRACE": log}, timeout=timeout)
        try:
            with open(log, "rb") as file:
                bias = load_bias(file, symbols)
                file.seek(0)
                total, own, calls = count_trace(file, symbols, bias)
        except FileNotFoundError:
            raise CountingFailed(f"{command[0]} wrote no execution log") from None
    if total == 0:
        raise CountingFailed(f"the execution log of {command[0]} holds no instructions")
    return _gather(total, own, calls)


# Per run.

def per_run(measure, low=LOW_RUNS, high=HIGH_RUNS):
    """Figures per run from `measure(count) -> Counts` at two run counts."""
    first, second = measure(low), measure(high)
    runs = high - low

    def difference(a, b):
        return {name: (b[name] - a[name]) / runs for name in a}
    return Counts((second.instructions - first.instructions) / runs,
                  difference(first.own, second.own), difference(first.calls, second.calls))


def native_per_run(command, **options):
    return per_run(lambda count: callgrind_counts(command, count, **options))


def emulated_per_run(command, program, nm, timeout=None):
    symbols = read_symbols(program, nm)
    return per_run(lambda count: trace_counts(command, count, symbols, timeout))


def counts_per_run(command, program, nm, emulated, timeout=None):
    """Per-run counts of a built program: from the emulator's log when it is
    emulated (with `nm` of its toolchain), from callgrind otherwise."""
    if emulated:
        return emulated_per_run(command, program, nm, timeout=timeout)
    return native_per_run(command, timeout=timeout)


def call_faults(calls):
    """How the calls of one run differ from the workload's, one line each."""
    return [f"{name} is called {calls.get(name, 0):g} times a run, not {expected}"
            for name, expected in CALLS_PER_RUN.items() if calls.get(name, 0) != expected]


def table(counts):
    """Per-routine lines: calls and own instructions a run."""
    lines = [f"{'function':<10} {'calls':>6} {'instructions':>13}"]
    for name in COUNTED:
        calls = f"{counts.calls[name]:g}" if name in counts.calls else ""
        lines.append(f"{name:<10} {calls:>6} {counts.own[name]:13.2f}")
    rest = counts.instructions - sum(counts.own.values())
    lines.append(f"{'other':<10} {'':>6} {rest:13.2f}")
    lines.append(f"{'total':<10} {'':>6} {counts.instructions:13.2f}")
    return lines


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(
        prog="velm_count.py",
        description="Counts the calls and instructions of one run of a built velm program, "
                    "and fails when a routine is not called as often as the workload calls it.")
    parser.add_argument("--nm", help="nm of the program's toolchain: count an emulated program "
                                     "through its run script's execution log")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="the program, after its run script and its options when emulated")
    args = parser.parse_args(argv)
    if not args.command:
        parser.error("name the program")
    try:
        counts = counts_per_run(args.command, args.command[-1], args.nm, emulated=bool(args.nm))
    except CountingFailed as error:
        print(f"velm_count.py: {error}", file=sys.stderr)
        return 2
    print(f"Per run ({HIGH_RUNS} runs less {LOW_RUNS}), "
          f"{'QEMU execution log' if args.nm else 'callgrind'}:")
    print("\n".join(table(counts)))
    faults = call_faults(counts.calls)
    for fault in faults:
        print(f"velm_count.py: {args.command[-1]}: {fault}", file=sys.stderr)
    return 1 if faults else 0

