"""A program's symbol table, read once by its toolchain's nm: the counted
functions' address ranges, the entries of the library's signed division
routine, and any symbol's address, all from one reading of the image.

Thumb code addresses carry bit 0, which the executed address does not: it
is cleared here."""

import dataclasses
import re
import subprocess

from .counts import CountingFailed
from .workload import COUNTED, SIGNED_DIVISION, STRING_COMPARISON

FUNCTION_TYPES = "TtWi"


def function_name(symbol):
    """'Proc_8(int*, int (*) [50], int, int)' -> 'Proc_8'; a compiler-made
    copy ('Proc_1 [clone .constprop.0]', 'Proc_1.constprop.0') keeps its
    whole name, so that it is not counted as the routine."""
    if "[clone" in symbol:
        return symbol
    return symbol.split("(", 1)[0].strip()


def sibling_tool(nm, tool):
    """The toolchain's `tool` beside its nm: arm-none-eabi-nm -> arm-none-eabi-objdump."""
    return re.sub(r"nm$", tool, nm)


@dataclasses.dataclass
class Symbol:
    address: int            # bit 0 cleared
    size: int | None        # None: nm gives it no size
    kind: str               # nm's type letter
    name: str               # demangled


def parse(text):
    """The symbols of `nm --defined-only --synthetic -S -C` output, in its
    order: 'address size type name', or 'address type name' for a symbol
    without a size (a label, a PLT entry, hand-written assembly)."""
    found = []
    for line in text.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and len(fields[1]) == 1:
            address, kind, name = fields
            size = None
        else:
            fields = line.split(None, 3)
            if len(fields) != 4 or len(fields[2]) != 1:
                continue
            address, size, kind, name = fields
            size = int(size, 16)
        found.append(Symbol(int(address, 16) & ~1, size, kind, name))
    return found


class Symbols:
    """The symbol table of one program, read once."""

    def __init__(self, program, entries):
        self.program = program
        self.entries = entries

    @classmethod
    def read(cls, program, nm):
        try:
            result = subprocess.run([nm, "--defined-only", "--synthetic", "-S", "-C", program],
                                    capture_output=True, text=True, check=False)
        except OSError as error:
            raise CountingFailed(f"cannot run {nm}: {error.strerror}") from None
        if result.returncode != 0:
            raise CountingFailed(f"{nm} failed on {program}: {result.stderr.strip()[:200]}")
        return cls(program, parse(result.stdout))

    def functions(self):
        """The counted functions' (start, end) addresses. In a dynamically
        linked program the string comparison is the library's, reached
        through its PLT entry: only its start is known."""
        ranges = {}
        for symbol in self.entries:
            if symbol.size is None:
                if symbol.name.startswith(STRING_COMPARISON + "@plt") and \
                        STRING_COMPARISON not in ranges:
                    ranges[STRING_COMPARISON] = (symbol.address, symbol.address)
                continue
            name = function_name(symbol.name)
            if symbol.kind in FUNCTION_TYPES and name in COUNTED and name not in ranges:
                ranges[name] = (symbol.address, symbol.address + symbol.size)
        missing = [name for name in COUNTED if name not in ranges]
        if missing:
            raise CountingFailed(f"no symbol for {', '.join(missing)} in {self.program}")
        return ranges

    def division_entries(self):
        """The addresses where the library's signed division routine starts
        (its PLT entry in a dynamically linked program); empty where the
        core divides by an instruction."""
        return {symbol.address for symbol in self.entries
                if symbol.kind in FUNCTION_TYPES
                and symbol.name.split("@", 1)[0] in SIGNED_DIVISION}

    def address(self, name):
        """The address of the symbol `name` (a function's or a label's)."""
        for symbol in self.entries:
            if symbol.name == name or function_name(symbol.name) == name:
                return symbol.address
        raise CountingFailed(f"no symbol {name} in {self.program}")
