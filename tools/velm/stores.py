"""The instructions of a program that store to memory other than the
stack, read from its disassembly (objdump -d --no-show-raw-insn) for
x86-64, 32-bit ARM and Thumb, AArch64 and RISC-V: in each function, their
addresses. A routine's stores to the globals, records and arrays that the
workload writes are stores of this kind (through a global's address or a
pointer), while an instruction that fills a routine with no work (a no-op,
an arithmetic step, a register saved on the stack) is none, so that a
count of them tells a routine that does its work from an empty or padded
one; velm-check-calls counts them in the code and velm-count as they run."""

import re
import subprocess

from .cycles.decode import split_operands

FUNCTION_RE = re.compile(r"^(?P<address>[0-9a-f]+) <(?P<name>.+)>:$")
INSTRUCTION_RE = re.compile(r"^\s*(?P<address>[0-9a-f]+):\s+(?P<mnemonic>\S+)\s*(?P<operands>.*)$")
FORMAT_RE = re.compile(r"file format (\S+)")

# What begins a comment after the operands, by the disassembler's syntax.
COMMENTS = {"x86": "#", "arm": "@", "aarch64": "//", "riscv": "#"}
# x86-64 prefixes that objdump prints as words of their own.
X86_PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16",
                "cs", "ds", "es", "ss", "fs", "gs", "addr32"}
# x86-64 instructions whose memory operand, wherever it stands, is read
# only (or is the stack's: push, call).
X86_READING = re.compile(r"^(cmp|test|bt|nop|prefetch|ucomis|comis|ptest|vptest|push|call|jmp|"
                         r"j[a-z]+$|lea|clflush|endbr|mul|imul|div|idiv|fld|fild|fcom|ficom|"
                         r"fucom|ldmxcsr|fldcw)")
X86_STRING_STORES = re.compile(r"^(stos|movs)[bwlq]?$")
X86_EXCHANGES = re.compile(r"^(xchg|xadd|cmpxchg)")
RISCV_STORES = {"sb", "sh", "sw", "sd", "sq", "fsh", "fsw", "fsd", "fsq", "c.sw", "c.sd",
                "c.fsw", "c.fsd", "c.swsp", "c.sdsp", "c.fswsp", "c.fsdsp"}


def architecture(disassembly):
    """The disassembler's syntax of `disassembly`: x86, arm, aarch64 or
    riscv, from objdump's 'file format' line (None when unknown)."""
    match = FORMAT_RE.search(disassembly[:4096])
    name = match.group(1) if match else ""
    for key, syntax in (("x86-64", "x86"), ("i386", "x86"), ("aarch64", "aarch64"),
                        ("riscv", "riscv"), ("arm", "arm")):
        if key in name:
            return syntax
    return None


def _split(operands):
    """Operands at the commas outside parentheses and brackets."""
    return split_operands(operands, "([{", ")]}")


def _x86_memory(operand):
    return "(" in operand or re.fullmatch(r"(%\w+:)?0x[0-9a-f]+", operand) is not None


def _x86_stack(operand):
    return "(%rsp" in operand or "(%esp" in operand


def stores_memory(syntax, mnemonic, operands):
    """Whether an instruction stores to memory other than the stack."""
    operands = operands.split(COMMENTS[syntax], 1)[0]
    operands = re.sub(r"\s*<[^<>]*>\s*$", "", operands).strip()
    if syntax == "x86":
        while mnemonic in X86_PREFIXES and operands:
            mnemonic, _, operands = operands.partition(" ")
            operands = operands.strip()
        if X86_STRING_STORES.match(mnemonic):
            return True
        parts = _split(operands)
        if X86_EXCHANGES.match(mnemonic):
            return any(_x86_memory(part) and not _x86_stack(part) for part in parts)
        if not parts or X86_READING.match(mnemonic):
            return False
        return _x86_memory(parts[-1]) and not _x86_stack(parts[-1])
    base = mnemonic.split(".")[0] if syntax != "riscv" else mnemonic
    if syntax in ("arm", "aarch64"):
        if base in ("push", "vpush") or not (base.startswith("st") or base.startswith("vst")):
            return False
        parts = _split(operands)
        if base.startswith(("stm", "vstm")) and not base.startswith("stmx"):
            # stm BASE[!], {registers}
            return bool(parts) and parts[0].rstrip("!") != "sp"
        memory = next((part for part in parts if part.startswith("[")), "")
        return not re.match(r"^\[sp\b", memory)
    if syntax == "riscv":
        if not (mnemonic in RISCV_STORES or mnemonic.startswith(("sc.", "amo"))):
            return False
        return "(sp)" not in operands.replace(" ", "")
    return False


def function_stores(disassembly):
    """{function symbol: [addresses of its instructions that store to
    memory other than the stack]} of an objdump disassembly; None for an
    architecture that this module does not read."""
    syntax = architecture(disassembly)
    if syntax is None:
        return None
    found, current = {}, None
    for line in disassembly.splitlines():
        function = FUNCTION_RE.match(line)
        if function:
            current = function.group("name")
            found.setdefault(current, [])
            continue
        instruction = INSTRUCTION_RE.match(line)
        if instruction and current is not None and stores_memory(
                syntax, instruction.group("mnemonic"), instruction.group("operands")):
            found[current].append(int(instruction.group("address"), 16))
    return found


class Undisassembled(Exception):
    """objdump could not disassemble the program; the message says why."""


def disassemble(program, objdump="objdump"):
    """The disassembly of `program` by `objdump`, as both checks read it."""
    try:
        result = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", program],
                                capture_output=True, text=True, check=False)
    except OSError as error:
        raise Undisassembled(f"cannot run {objdump}: {error.strerror}") from None
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[-1:] or ["no output"]
        raise Undisassembled(f"{objdump} failed on {program}: {message[0]}")
    return result.stdout


def counted_stores(program, objdump, functions=None):
    """The addresses of the instructions of the workload's counted functions
    (workload.COUNTED, by name; or within the ranges of `functions`, an
    image's {name: (start, end)}) that store to memory other than the stack;
    CountingFailed when the program cannot be disassembled or its
    architecture is not read."""
    from .counts import CountingFailed
    from .symbols import function_name
    from .workload import COUNTED
    try:
        found = function_stores(disassemble(program, objdump))
    except Undisassembled as error:
        raise CountingFailed(f"cannot read the routines' stores: {error}") from None
    if found is None:
        raise CountingFailed(f"cannot read the routines' stores: {objdump} gives {program} in "
                             "a syntax that this tool does not read")
    addresses = set()
    for symbol, at in found.items():
        if functions is not None:
            addresses.update(address for address in at if any(
                start <= address < end for start, end in functions.values()))
        elif function_name(symbol) in COUNTED:
            addresses.update(at)
    return addresses
