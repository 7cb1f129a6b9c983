"""Reading a program's instructions from its disassembly: each address's
instruction, with what a cycle model needs of it, in the same terms for
every core.

The target's objdump disassembles the program once; the executed addresses
(from the emulator's log) then look their instruction up. An instruction is
described by its class (the row of a core's table, such as "load" or
"branch"), the registers it reads and writes and how, and, for the register
lists, how many registers it moves.
"""

import dataclasses
import re
import subprocess

from . import DisassemblyFailed  # noqa: F401 (raised here, caught as the package's)

CONDITIONS = frozenset("eq ne cs hs cc lo mi pl vs vc hi ls ge lt gt le".split())

REGISTERS = {f"r{n}": n for n in range(16)}
REGISTERS.update(sb=9, sl=10, fp=11, ip=12, sp=13, lr=14, pc=15)
SP, LR, PC = 13, 14, 15

ARITHMETIC = {"add", "adc", "sub", "sbc", "rsb", "rsc"}
LOGICAL = {"and", "eor", "orr", "orn", "bic", "mov", "mvn"}
COMPARES = {"cmp", "cmn", "tst", "teq"}
SHIFTS = {"lsl", "lsr", "asr", "ror", "rrx"}
# One-cycle operations with a destination and sources and nothing else to say.
SIMPLE = {"clz", "rbit", "rev", "rev16", "revsh", "sxtb", "sxth", "uxtb", "uxth", "ssat",
          "usat", "ubfx", "sbfx", "movw", "adr", "neg", "sxtb16", "uxtb16"}
# Operations that also read their destination.
READS_DESTINATION = {"bfi", "bfc", "movt"}
# ARMv7E-M's and ARMv5TE's DSP instructions that the tables time as one group.
SATURATING = {"qadd", "qsub", "qdadd", "qdsub"}
SIMD = {prefix + op for prefix in ("s", "q", "sh", "u", "uq", "uh")
        for op in ("add16", "add8", "sub16", "sub8", "asx", "sax")}
SIMD |= {"ssat16", "usat16", "sel", "usad8", "usada8", "pkhbt", "pkhtb", "sxtab", "sxtah",
         "uxtab", "uxtah", "sxtab16", "uxtab16"}
HALFWORD_MULTIPLIES = {f"smul{x}{y}" for x in "bt" for y in "bt"} | {"smulwb", "smulwt"}
HALFWORD_ACCUMULATES = {f"smla{x}{y}" for x in "bt" for y in "bt"} | {"smlawb", "smlawt"}
LONG_HALFWORD_ACCUMULATES = {f"smlal{x}{y}" for x in "bt" for y in "bt"}
DUAL_MULTIPLIES = {"smuad", "smuadx", "smusd", "smusdx", "smmul", "smmulr"}
DUAL_ACCUMULATES = {"smlad", "smladx", "smlsd", "smlsdx", "smmla", "smmlar", "smmls", "smmlsr"}
LONG_DUAL_ACCUMULATES = {"smlald", "smlaldx", "smlsld", "smlsldx"}
LOADS = {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "ldrt", "ldrbt", "ldrht", "ldrsbt", "ldrsht",
         "ldrex", "ldrexb", "ldrexh"}
STORES = {"str", "strb", "strh", "strt", "strbt", "strht", "strex", "strexb", "strexh"}
MULTIPLE_MODES = ("", "ia", "ib", "da", "db", "fd", "fa", "ed", "ea")
LOAD_MULTIPLES = {"ldm" + mode for mode in MULTIPLE_MODES} | {"pop"}
STORE_MULTIPLES = {"stm" + mode for mode in MULTIPLE_MODES} | {"push"}
BRANCHES = {"b", "bl", "bx", "blx", "cbz", "cbnz", "tbb", "tbh"}
OTHERS = {"nop", "svc", "swi", "bkpt", "mrs", "msr", "cpsie", "cpsid", "dmb", "dsb", "isb",
          "wfi", "wfe", "sev", "yield", "pld", "pli", "swp", "swpb", "clrex", "mcr", "mrc",
          "udf", "ldrd", "strd", "ldrexd", "strexd", "mul", "mla", "mls", "smull", "umull",
          "smlal", "umlal", "umaal", "sdiv", "udiv"}
FP_SIMPLE = {"vadd", "vsub", "vmul", "vnmul", "vabs", "vneg", "vcmp", "vcmpe", "vcvt", "vcvtr",
             "vcvta", "vcvtn", "vcvtp", "vcvtm", "vcvtb", "vcvtt", "vsel", "vmaxnm", "vminnm"}
FP_ACCUMULATES = {"vmla", "vmls", "vnmla", "vnmls", "vfma", "vfms", "vfnma", "vfnms"}
FP_LONG = {"vdiv", "vsqrt"}
FP_OTHERS = {"vldr", "vstr", "vldm", "vldmia", "vldmdb", "vstm", "vstmia", "vstmdb", "vpush",
             "vpop", "vmov", "vmrs", "vmsr"}
# Bases that take an S suffix (set the flags).
FLAG_SETTING = (ARITHMETIC | LOGICAL | SHIFTS | {"mul", "mla", "smull", "umull", "smlal", "umlal",
                                                "neg"})
BASES = sorted(ARITHMETIC | LOGICAL | COMPARES | SHIFTS | SIMPLE | READS_DESTINATION
               | SATURATING | SIMD | HALFWORD_MULTIPLIES | HALFWORD_ACCUMULATES
               | LONG_HALFWORD_ACCUMULATES | DUAL_MULTIPLIES | DUAL_ACCUMULATES
               | LONG_DUAL_ACCUMULATES | LOADS | STORES | LOAD_MULTIPLES | STORE_MULTIPLES
               | BRANCHES | OTHERS | FP_SIMPLE | FP_ACCUMULATES | FP_LONG | FP_OTHERS,
               key=len, reverse=True)
BASE_SET = frozenset(BASES)

# The classes of instruction, each a row of a core's table (which has the
# rows of the classes that the core has, and "branch_not_taken").
KINDS = frozenset({
    "data", "data_register_shift", "data_pc_arithmetic", "data_pc_logical", "data_pc_shifted",
    "multiply", "accumulate", "multiply_long", "accumulate_long",
    "multiply_flags", "accumulate_flags", "multiply_long_flags", "accumulate_long_flags",
    "dsp", "dsp_multiply", "dsp_multiply_long", "saturating", "divide",
    "load", "load_register", "load_shifted", "load_pc", "load_pc_register", "load_pc_shifted",
    "store", "store_register", "store_shifted", "load_double", "store_double",
    "load_multiple", "load_multiple_pc", "store_multiple", "swap",
    "branch", "compare_branch", "call", "branch_register", "call_register", "table_branch",
    "it", "exception", "status", "status_read", "status_write", "status_write_flags",
    "nop", "wait", "preload", "barrier", "barrier_isb", "coprocessor",
    "fp", "fp_accumulate", "fp_divide", "fp_load", "fp_load_double", "fp_store",
    "fp_store_double", "fp_load_multiple", "fp_store_multiple", "fp_move", "fp_move_pair"})
IT_RE = re.compile(r"^it[te]{0,3}$")
REGISTER_RE = re.compile(r"\b(r1[0-5]|r[0-9]|sb|sl|fp|ip|sp|lr|pc)\b")
FP_REGISTER_RE = re.compile(r"\b([sd])(\d+)\b")


@dataclasses.dataclass
class Instruction:
    address: int
    size: int                    # bytes: 2 or 4
    text: str                    # mnemonic and operands, as objdump shows them
    base: str                    # the mnemonic without suffixes: "ldrb", "b", "vadd"
    kind: str                    # its class: a row of the cores' tables
    condition: str = ""          # "" when it always executes
    thumb: bool = False
    reads: frozenset = frozenset()          # registers read in its first cycle
    store_reads: frozenset = frozenset()    # read as store data
    accumulator_reads: frozenset = frozenset()  # read as a multiply's addend
    address_registers: frozenset = frozenset()  # forming a load's or store's address
    writes: tuple = ()           # (register, how): "alu", "word", "byte", "multiply",
                                 # "saturating", "early" (ready before the last cycle)
    registers: int = 0           # the registers a multiple load or store moves
    writes_pc: bool = False
    early_target: bool = False   # a Cortex-M's Decode stage knows where it goes
    literal: bool = False        # a load relative to the PC
    writeback: bool = False      # a single load or store that writes its base back
    fp: bool = False             # a floating-point instruction


def registers_in(text):
    return [REGISTERS[name] for name in REGISTER_RE.findall(text)]


def register_list(text):
    """'{r4, r5-r7, lr}' -> [4, 5, 6, 7, 14]."""
    found = []
    for part in text.strip("{} ^").split(","):
        part = part.strip()
        if "-" in part:
            first, last = (REGISTERS[name.strip()] for name in part.split("-"))
            found += range(first, last + 1)
        elif part in REGISTERS:
            found.append(REGISTERS[part])
    return found


def fp_list_size(text):
    """The S registers of a floating-point register list: '{s16-s31}' -> 16,
    '{d8-d9}' -> 4."""
    total = 0
    for part in text.strip("{}").split(","):
        names = FP_REGISTER_RE.findall(part)
        if not names:
            continue
        first, last = int(names[0][1]), int(names[-1][1])
        total += (last - first + 1) * (2 if names[0][0] == "d" else 1)
    return total


def split_operands(text, opening="[{", closing="]}"):
    """Operands at top-level commas, brackets and braces (or the `opening`
    and `closing` characters given) kept whole."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in opening:
            depth += 1
        elif char in closing:
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def split_mnemonic(mnemonic):
    """'ldrbeq' -> ('ldrb', '', 'eq'); 'addseq.w' -> ('add', 's', 'eq');
    'vadd.f32' -> ('vadd', '', ''). None for a mnemonic of no known base."""
    head = mnemonic.split(".", 1)[0]
    if head in BASE_SET:
        return head, "", ""
    if IT_RE.match(head):
        return "it", "", ""
    if head[-2:] in CONDITIONS:
        rest = head[:-2]
        if rest in BASE_SET:
            return rest, "", head[-2:]
        if rest.endswith("s") and rest[:-1] in FLAG_SETTING:
            return rest[:-1], "s", head[-2:]
    if head.endswith("s") and head[:-1] in FLAG_SETTING:
        return head[:-1], "s", ""
    return None


def memory_operand(operands):
    """The address registers, whether the offset is a register, shifted, or
    the base written back, from a load's or store's operands."""
    index = next((i for i, part in enumerate(operands) if part.startswith("[")), None)
    if index is None:
        return frozenset(), False, False, False, False
    inside = split_operands(operands[index].rstrip("!").strip("[]"))
    after = operands[index + 1:]
    registers = registers_in(" ".join(inside + after))
    base = registers_in(inside[0])
    register_offset = any(registers_in(part) for part in inside[1:2] + after[:1])
    shifted = len(inside) > 2 or len(after) > 1
    written_back = operands[index].endswith("!") or bool(after)
    literal = base == [PC]
    return frozenset(registers), register_offset, shifted, written_back, literal


def decode(address, size, mnemonic, operand_text, thumb):
    """The Instruction at `address`, or None for a mnemonic of no known base
    (which the model then counts as unmodelled)."""
    parsed = split_mnemonic(mnemonic)
    if parsed is None:
        return None
    base, flags, condition = parsed
    operands = split_operands(operand_text)
    fields = dict(address=address, size=size, text=f"{mnemonic} {operand_text}".strip(),
                  base=base, condition=condition, thumb=thumb)
    regs = [registers_in(part) for part in operands]
    first = regs[0] if regs and regs[0] else []

    def make(kind, **more):
        if kind not in KINDS:
            raise ValueError(f"{kind} is not a class of instruction")
        return Instruction(kind=kind, **fields, **more)

    if base == "it":
        return make("it")
    if base.startswith("v"):
        return _decode_fp(base, mnemonic, operands, make)
    if base in LOADS or base in STORES or base in ("ldrd", "strd", "ldrexd", "strexd", "swp",
                                                   "swpb"):
        return _decode_single_transfer(base, operands, regs, make)
    if base in LOAD_MULTIPLES or base in STORE_MULTIPLES:
        loads = base in LOAD_MULTIPLES
        braces = next((part for part in operands if part.startswith("{")), "{}")
        listed = register_list(braces)
        base_register = [SP] if base in ("push", "pop") else first[:1]
        written_back = base in ("push", "pop") or operands[0].endswith("!")
        writes = tuple((reg, "early") for reg in listed[:-1]) + ((listed[-1], "word"),) \
            if loads and listed else ()
        if written_back:
            writes += ((base_register[0], "alu"),)
        pc = loads and PC in listed
        kind = ("load_multiple_pc" if pc else "load_multiple") if loads else "store_multiple"
        address = frozenset(base_register)
        return make(kind, reads=address, address_registers=address,
                    store_reads=frozenset() if loads else frozenset(listed[:1]),
                    writes=writes, registers=len(listed), writes_pc=pc)
    if base in BRANCHES:
        if base in ("b", "bl"):
            kind = "call" if base == "bl" else "branch"
            return make(kind, writes_pc=True, early_target=True,
                        writes=((LR, "alu"),) if base == "bl" else ())
        if base in ("cbz", "cbnz"):
            return make("compare_branch", reads=frozenset(first), writes_pc=True,
                        early_target=True)
        if base in ("tbb", "tbh"):
            return make("table_branch", reads=frozenset(registers_in(operand_text)),
                        writes_pc=True)
        if base == "blx" and not first:
            return make("call", writes_pc=True, early_target=True, writes=((LR, "alu"),))
        kind = "call_register" if base == "blx" else "branch_register"
        return make(kind, reads=frozenset(first), writes_pc=True, early_target=first == [LR],
                    writes=((LR, "alu"),) if base == "blx" else ())
    if base in ("mul", "mla", "mls", "smull", "umull", "smlal", "umlal", "umaal") \
            or base in HALFWORD_MULTIPLIES | HALFWORD_ACCUMULATES | LONG_HALFWORD_ACCUMULATES \
            | DUAL_MULTIPLIES | DUAL_ACCUMULATES | LONG_DUAL_ACCUMULATES:
        return _decode_multiply(base, flags, regs, make)
    if base in ("sdiv", "udiv"):
        return make("divide", reads=frozenset(sum(regs[1:], [])),
                    writes=tuple((reg, "alu") for reg in first))
    if base in SATURATING:
        return make("saturating", reads=frozenset(sum(regs[1:], [])),
                    writes=tuple((reg, "saturating") for reg in first))
    if base in SIMD:
        return make("dsp", reads=frozenset(sum(regs[1:], [])),
                    writes=tuple((reg, "alu") for reg in first))
    if base in ARITHMETIC | COMPARES | LOGICAL | SHIFTS | SIMPLE | READS_DESTINATION:
        return _decode_data(base, flags, operands, regs, make)
    return _decode_other(base, operands, regs, make)


def _decode_data(base, flags, operands, regs, make):
    if base in COMPARES:
        destination, sources = [], sum(regs, [])
    else:
        destination, sources = (regs[0][:1] if regs and regs[0] else []), sum(regs[1:], [])
    if len(operands) == 2 and base not in COMPARES | SIMPLE | {"mov", "mvn", "rrx"}:
        sources += destination           # Thumb's two-operand form: Rd = Rd op Rm
    if base in READS_DESTINATION:
        sources += destination
    kind = "data"
    # A shift by a register: an ARM shifted operand ('r1, lsl r2') or the
    # shift's own form ('lsl r0, r1, r2').
    last = operands[-1] if operands else ""
    if any(last.startswith(shift + " ") and registers_in(last) for shift in SHIFTS):
        kind = "data_register_shift"
    elif base in SHIFTS and len(operands) == 3 and registers_in(operands[2]):
        kind = "data_register_shift"
    writes_pc = destination == [PC]
    if writes_pc:
        if kind == "data_register_shift" or any(" " in part and not part.startswith("#")
                                                for part in operands[2:]):
            kind = "data_pc_shifted"
        elif base in ARITHMETIC:
            kind = "data_pc_arithmetic"
        else:
            kind = "data_pc_logical"
    return make(kind, reads=frozenset(sources), writes=tuple((reg, "alu") for reg in destination),
                writes_pc=writes_pc)


def _decode_multiply(base, flags, regs, make):
    flat = [reg[0] for reg in regs if reg]
    if base in ("smull", "umull", "smlal", "umlal", "umaal") or base in LONG_HALFWORD_ACCUMULATES \
            or base in LONG_DUAL_ACCUMULATES:
        destinations, sources = flat[:2], flat[2:]
        accumulating = base not in ("smull", "umull")
        kind = {"smull": "multiply_long", "umull": "multiply_long", "smlal": "accumulate_long",
                "umlal": "accumulate_long"}.get(base, "dsp_multiply_long")
        accumulators = destinations if accumulating else []
    else:
        destinations, sources = flat[:1], flat[1:3]
        accumulators = flat[3:4]
        kind = {"mul": "multiply", "mla": "accumulate", "mls": "accumulate"}.get(
            base, "dsp_multiply")
    if flags:
        kind += "_flags"
    how = "alu" if flags else "multiply"
    return make(kind, reads=frozenset(sources), accumulator_reads=frozenset(accumulators),
                writes=tuple((reg, how) for reg in destinations))


def _decode_single_transfer(base, operands, regs, make):
    address_regs, register_offset, shifted, written_back, literal = memory_operand(operands)
    bracket = next((i for i, part in enumerate(operands) if part.startswith("[")),
                   len(operands))
    base_register = registers_in(operands[bracket].split(",")[0]) \
        if bracket < len(operands) else []
    # The registers before the address: loaded, stored or the status.
    before = [reg[0] for reg in regs[:bracket] if reg]
    writes = ((base_register[0], "alu"),) if written_back and base_register else ()
    fields = dict(reads=address_regs, address_registers=address_regs, literal=literal,
                  writeback=bool(writes))
    if base in ("ldrd", "ldrexd"):
        pair = before if len(before) == 2 else before[:1] + [before[0] + 1]
        return make("load_double", writes=((pair[0], "early"), (pair[1], "word")) + writes,
                    **fields)
    if base in ("strd", "strexd"):
        status = before[:1] if base == "strexd" else []
        data = before[1:] if base == "strexd" else before
        return make("store_double", store_reads=frozenset(data),
                    writes=tuple((reg, "alu") for reg in status) + writes, **fields)
    if base in ("swp", "swpb"):
        return make("swap", reads=frozenset(before[1:]) | address_regs,
                    writes=((before[0], "word"),), **{k: v for k, v in fields.items()
                                                      if k != "reads"})
    if base in LOADS:
        destination = before[:1]
        narrow = base not in ("ldr", "ldrt", "ldrex")
        pc = destination == [PC]
        kind = "load_pc" if pc else "load"
        if shifted:
            kind += "_shifted"
        elif register_offset:
            kind += "_register"
        return make(kind, writes=((destination[0], "byte" if narrow else "word"),) + writes,
                    writes_pc=pc, **fields)
    status = before[:1] if base.startswith("strex") else []
    data = before[1:] if status else before
    kind = "store_shifted" if shifted else "store_register" if register_offset else "store"
    return make(kind, store_reads=frozenset(data),
                writes=tuple((reg, "word") for reg in status) + writes, **fields)


def _decode_fp(base, mnemonic, operands, make):
    core = registers_in(" ".join(operands))
    if base in FP_SIMPLE:
        kind = "fp"
    elif base in FP_ACCUMULATES:
        kind = "fp_accumulate"
    elif base in FP_LONG:
        kind = "fp_divide"
    elif base in ("vldr", "vstr"):
        double = operands and operands[0].startswith("d")
        kind = ("fp_load" if base == "vldr" else "fp_store") + ("_double" if double else "")
        address = frozenset(core)
        return make(kind, fp=True, reads=address, address_registers=address,
                    literal=core[:1] == [PC])
    elif base in ("vldm", "vldmia", "vldmdb", "vstm", "vstmia", "vstmdb", "vpush", "vpop"):
        braces = next((part for part in operands if part.startswith("{")), "{}")
        address = frozenset(core or [SP])
        kind = "fp_load_multiple" if base in ("vldm", "vldmia", "vldmdb", "vpop") \
            else "fp_store_multiple"
        return make(kind, fp=True, reads=address, address_registers=address,
                    registers=fp_list_size(braces))
    elif base == "vmov":
        kind = "fp_move_pair" if len(core) == 2 or (
            len(core) == 1 and any(part.startswith("d") for part in operands)) else "fp_move"
        if len(core) == 2 and len(operands) == 3:
            kind = "fp_move_pair"
    else:                                   # vmrs, vmsr
        kind = "fp_move"
    writes = ()
    if operands and registers_in(operands[0]):
        writes = tuple((reg, "alu") for reg in registers_in(operands[0]) if reg != PC)
    return make(kind, fp=True, reads=frozenset(core), writes=writes)


def _decode_other(base, operands, regs, make):
    flat = sum(regs, [])
    simple = {"nop": "nop", "sev": "nop", "yield": "nop", "clrex": "nop", "pld": "preload",
              "pli": "preload", "svc": "exception", "swi": "exception", "bkpt": "exception",
              "udf": "exception", "cpsie": "status", "cpsid": "status", "dmb": "barrier",
              "dsb": "barrier", "isb": "barrier_isb", "wfi": "wait", "wfe": "wait",
              "mcr": "coprocessor", "mrc": "coprocessor"}
    if base in simple:
        return make(simple[base], reads=frozenset(flat))
    if base == "mrs":
        return make("status_read", writes=tuple((reg, "alu") for reg in flat[:1]))
    if base == "msr":
        flags_only = operands and operands[0].split("_", 1)[-1] in ("f", "nzcvq", "nzcv",
                                                                      "nzcvqg")
        return make("status_write_flags" if flags_only else "status_write",
                    reads=frozenset(flat))
    return None


# objdump's lines: '    8c20:\te92d41f0 \tpush\t{r4, lr}' (ARM) and
# '     7f6:\tf7ff ffed \tbl\t7d4 <Func_1>' (Thumb, 32 bits).
LINE_RE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8}) *"
                     r"\t(\S+)\t?(.*)$")


def read_listing(text):
    """{address: (size, mnemonic, operands, thumb)} of `objdump -d` output,
    data words left out."""
    lines = {}
    for line in text.splitlines():
        match = LINE_RE.match(line)
        if not match:
            continue
        address, raw, mnemonic, operands = match.groups()
        if mnemonic.startswith("."):
            continue
        operands = re.split(r"\s[@;]", operands, maxsplit=1)[0].strip()
        operands = re.sub(r"<[^>]*>", "", operands).strip()
        lines[int(address, 16)] = (2 if len(raw) == 4 else 4, mnemonic, operands, len(raw) != 8)
    return lines


class Instructions(dict):
    """Instructions by address, each decoded by `reader` (an instruction
    set's decode) when it is first looked up (a run executes a small part of
    a program). An address that holds no instruction, or one of no known
    base, gives None."""

    def __init__(self, listing, reader=None):
        super().__init__()
        self.listing = listing
        self.reader = reader or decode

    def get(self, address, default=None):
        if address in self:
            return self[address]
        line = self.listing.get(address)
        instruction = self.reader(address, *line) if line is not None else None
        self[address] = instruction
        return instruction if instruction is not None else default


def parse_disassembly(text, reader=None):
    """{address: Instruction} of `objdump -d` output, every instruction
    decoded by `reader` (default this module's, ARM's); data words and
    mnemonics of no known base are left out (an executed one counts as
    unmodelled)."""
    found = {}
    for address, line in read_listing(text).items():
        instruction = (reader or decode)(address, *line)
        if instruction is not None:
            found[address] = instruction
    return found


def run_objdump(program, objdump, options=()):
    """`objdump -d` of `program` (with more `options`), as text."""
    try:
        result = subprocess.run([objdump, "-d", *options, program], capture_output=True,
                                text=True, check=False)
    except OSError as error:
        raise DisassemblyFailed(f"cannot run {objdump}: {error.strerror}") from None
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()[:1] or ["no message"]
        raise DisassemblyFailed(f"{objdump} failed on {program}: {message[0]}")
    if not read_listing(result.stdout):
        raise DisassemblyFailed(f"{objdump} found no instructions in {program}")
    return result.stdout


def disassemble(program, objdump):
    """Every instruction of `program`, by address (decoded when looked up),
    through its toolchain's objdump."""
    return Instructions(read_listing(run_objdump(program, objdump)))
