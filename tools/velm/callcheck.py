"""Checks a built velm program's machine code for the benchmark's call structure.

The measured work is eleven routines reached by ordinary calls. A compiler that
expands one in line, or specialises it into a clone, changes the work being
measured; this check reads the disassembly and fails if any routine is missing,
cloned, or not called where the driver and the routines call it.

velm-check-calls (velm.commands.velm_check_calls) is its command.
"""

import re
import subprocess

from . import workload
from .workload import DIVISION_ROUTINES, ROUTINES

# The driver's loop divides once a run: by a divide instruction (x86-64,
# ARMv7-M and later, AArch64, RISC-V), or on a core without one by a call of
# the library's division routine. Floating-point divisions are not it.
DIVISION = "an integer division"
DIVIDE_RE = re.compile(r"^(i?div[bwlq]?|[su]div|divu?w?)$")

# Who calls which routine (and the string comparison), and nothing else
# among them: the workload's, with its division under this check's name.
EXPECTED_CALLS = {caller: {DIVISION if callee == workload.DIVISION else callee
                           for callee in callees}
                  for caller, callees in workload.CALLERS.items()}

# Library calls a routine may make besides the expected ones: a compiler may
# perform the whole-record assignment through memcpy.
ALLOWED_LIBRARY_CALLS = {"Proc_1": {"memcpy", "__aeabi_memcpy", "__aeabi_memcpy4", "__aeabi_memcpy8"}}

# Calls that sanitizers, coverage and stack protection add; they are not the
# benchmark's and not its business.
INSTRUMENTATION_PREFIXES = ("__asan_", "__ubsan_", "__sanitizer_", "__tsan_", "__msan_",
                            "__gcov_", "__cyg_profile_", "__stack_chk_fail")

FUNCTION_RE = re.compile(r"^[0-9a-f]+ <(?P<name>.+)>:$")
INSTRUCTION_RE = re.compile(r"^\s*[0-9a-f]+:\s+(?P<mnemonic>\S+)\s*(?P<operands>.*)$")
TARGET_RE = re.compile(r"<(?P<target>[^<>]+)>\s*$")
# Calls and direct branches that can reach another function: x86-64, ARM
# and Thumb, AArch64 (b.cond), RISC-V (jal, j, tail).
BRANCH_RE = re.compile(r"^(call|callq|jmp|jmpq|j|j[a-z]{1,3}|tail|bl|blx|b|b[a-z]{2}|b\.[a-z]{2})"
                       r"(\.n|\.w)?$")


def base_name(symbol):
    """'Proc_8(int (&) [50], ...) [clone .cold]' -> ('Proc_8', '.cold')."""
    clone = None
    match = re.search(r"\s*\[clone ([^\]]+)\]$", symbol)
    if match:
        clone = match.group(1)
        symbol = symbol[: match.start()]
    # GNU objdump without demangling, or a C symbol: Proc_1.constprop.0
    if clone is None and "(" not in symbol:
        dotted = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)(\.[A-Za-z_.0-9]+)$", symbol)
        if dotted:
            symbol, clone = dotted.group(1), dotted.group(2)
    name = symbol.split("(", 1)[0]
    name = name.split("@", 1)[0]
    return name, clone


def read_functions(disassembly):
    """Maps each function symbol to the list of branch targets in its code;
    an integer divide instruction counts as a call of DIVISION."""
    functions = {}
    current = None
    for line in disassembly.splitlines():
        function = FUNCTION_RE.match(line)
        if function:
            current = function.group("name")
            functions.setdefault(current, [])
            continue
        instruction = INSTRUCTION_RE.match(line)
        if not instruction or current is None:
            continue
        if DIVIDE_RE.match(instruction.group("mnemonic")):
            functions[current].append(DIVISION)
            continue
        if not BRANCH_RE.match(instruction.group("mnemonic")):
            continue
        target = TARGET_RE.search(instruction.group("operands"))
        if target and "+0x" not in target.group("target"):
            functions[current].append(target.group("target"))
    return functions


def check(disassembly):
    """Returns the list of faults in the call structure."""
    faults = []
    calls = {}
    definitions = {}
    for symbol, targets in read_functions(disassembly).items():
        name, clone = base_name(symbol)
        if name not in EXPECTED_CALLS:
            continue
        if clone is not None and clone != ".cold" and not clone.startswith(".cold."):
            faults.append(f"{name} has a compiler-made copy: {symbol}")
            continue
        if clone is None:
            definitions[name] = definitions.get(name, 0) + 1
        called = calls.setdefault(name, set())
        for target in targets:
            target_name, _ = base_name(target)
            if target_name in DIVISION_ROUTINES:
                target_name = DIVISION
            if target_name != name and not target_name.startswith(INSTRUMENTATION_PREFIXES):
                called.add(target_name)

    for name in EXPECTED_CALLS:
        count = definitions.get(name, 0)
        if count == 0:
            faults.append(f"{name} is missing from the program")
        elif count > 1:
            faults.append(f"{name} is defined {count} times")

    watched = set(ROUTINES) | {"strcmp"}
    for caller, expected in EXPECTED_CALLS.items():
        if caller not in definitions:
            continue
        called = calls.get(caller, set())
        for callee in sorted(expected - called):
            faults.append(f"{caller} does no integer division (its loop divides once a run)"
                          if callee == DIVISION else f"{caller} does not call {callee}")
        if caller == "main":
            extra = (called & watched) - expected
        else:
            extra = called - expected - ALLOWED_LIBRARY_CALLS.get(caller, set())
        for callee in sorted(extra):
            faults.append(f"{caller} calls {callee}, which it should not")
    return faults


class Undisassembled(Exception):
    """objdump could not disassemble the program; the message says why."""


def _run(command):
    return subprocess.run(command, capture_output=True, text=True, check=False)


def program_faults(program, objdump="objdump", run=_run):
    """The faults in a built program's call structure ([] when it holds).
    `run` runs a command and gives its returncode, stdout and stderr."""
    try:
        result = run([objdump, "-d", "-C", "--no-show-raw-insn", program])
    except OSError as error:
        raise Undisassembled(f"cannot run {objdump}: {error.strerror}") from None
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[-1:] or ["no output"]
        raise Undisassembled(f"{objdump} failed on {program}: {message[0]}")
    return check(result.stdout)
