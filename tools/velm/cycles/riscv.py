"""Reading a RISC-V program's instructions (RV32IMAC: the base integer set,
multiply and divide, atomics, compressed instructions and the CSR
instructions) from its disassembly, in the terms of decode.Instruction.

objdump disassembles with `-M no-aliases`, so that every instruction shows
its own mnemonic ("addi a0,zero,1", "c.jr ra", "jalr zero,0(ra)") and not
an alias that several instructions share ("li", "ret"). A compressed
instruction is its 32-bit equivalent's class, 2 bytes long.

The classes, each a row of a RISC-V core's table:
  alu            integer computation, LUI and AUIPC
  load_word      LW; load_subword LB, LBU, LH, LHU; store SB, SH, SW
  multiply       MUL, MULH, MULHSU, MULHU; divide DIV, DIVU, REM, REMU
  branch         a conditional branch
  jump, call     JAL without and with a link register
  jump_register, call_register, return     JALR: to another register, with
                 a link, or to the link register (a return)
  csr            CSR instructions; fence, fence_i; atomic LR, SC, AMO*
  system         ECALL, EBREAK, MRET, WFI (the trap or wait not modelled)
"""

import re

from . import decode as listing
from .decode import Instruction, read_listing, run_objdump

OBJDUMP_OPTIONS = ("-M", "no-aliases")

NAMES = ["zero", "ra", "sp", "gp", "tp", "t0", "t1", "t2", "s0", "s1"] \
    + [f"a{n}" for n in range(8)] + [f"s{n}" for n in range(2, 12)] + [f"t{n}" for n in range(3, 7)]
REGISTERS = {name: number for number, name in enumerate(NAMES)}
REGISTERS.update({f"x{n}": n for n in range(32)}, fp=8)
REGISTER_RE = re.compile(r"\b(" + "|".join(sorted(REGISTERS, key=len, reverse=True)) + r")\b")
ZERO, RA, T0 = 0, 1, 5
# The link registers by the calling convention: a JALR through one with no
# link of its own is a return, a jump or call writing one pushes the
# return-address stack.
LINKS = frozenset({RA, T0})

ALU = {"lui", "auipc", "addi", "slti", "sltiu", "xori", "ori", "andi", "slli", "srli", "srai",
       "add", "sub", "sll", "slt", "sltu", "xor", "srl", "sra", "or", "and"}
LOADS = {"lb": "subword", "lbu": "subword", "lh": "subword", "lhu": "subword", "lw": "word"}
STORES = {"sb", "sh", "sw"}
BRANCHES = {"beq", "bne", "blt", "bge", "bltu", "bgeu"}
MULTIPLIES = {"mul", "mulh", "mulhsu", "mulhu"}
DIVIDES = {"div", "divu", "rem", "remu"}
CSRS = {"csrrw", "csrrs", "csrrc", "csrrwi", "csrrsi", "csrrci"}
SYSTEM = {"ecall", "ebreak", "mret", "sret", "uret", "wfi"}
# Compressed instructions whose first register is both read and written
# (c.addi a0,1 is addi a0,a0,1), and those that only write it.
COMPRESSED_READS_DESTINATION = {"addi", "addi16sp", "slli", "srli", "srai", "andi", "sub", "xor",
                                "or", "and", "add"}
COMPRESSED_WRITES_ONLY = {"li", "lui", "mv", "addi4spn"}

KINDS = frozenset({
    "alu", "load_word", "load_subword", "store", "multiply", "divide", "branch", "jump", "call",
    "jump_register", "call_register", "return", "csr", "fence", "fence_i", "atomic", "system"})
# The unit that multiplies and divides, one operation at a time: every
# multiply and divide reads and writes it, as if it were a register.
MULDIV_UNIT = 32


def registers_in(text):
    return [REGISTERS[name] for name in REGISTER_RE.findall(text)]


def decode(address, size, mnemonic, operand_text, thumb=False):
    """The Instruction at `address`, or None for a mnemonic this set does
    not have (the model then counts it as unmodelled)."""
    operand_text = operand_text.split("#", 1)[0].strip()
    compressed = mnemonic.startswith("c.")
    base = mnemonic[2:] if compressed else mnemonic
    base = base.split(".", 1)[0] if base.startswith(("lr.", "sc.", "amo")) else base
    operands = [part.strip() for part in operand_text.split(",")] if operand_text else []
    regs = [registers_in(part) for part in operands]
    first = regs[0][:1] if regs and regs[0] else []

    def make(kind, reads=(), writes=(), how="alu", **more):
        return Instruction(address=address, size=size, text=f"{mnemonic} {operand_text}".strip(),
                           base=base, kind=kind, reads=frozenset(r for r in reads if r != ZERO),
                           writes=tuple((r, how) for r in writes if r != ZERO), **more)

    if compressed:
        return _decode_compressed(base, operands, regs, first, make)
    rest = sum(regs[1:], [])
    if base in ALU:
        return make("alu", reads=rest, writes=first)
    if base in LOADS:
        return make("load_" + LOADS[base], reads=rest, writes=first, how=LOADS[base],
                    address_registers=frozenset(rest))
    if base in STORES:
        return make("store", reads=first + rest, address_registers=frozenset(rest))
    if base in BRANCHES:
        # The target is an address (0xa0 would read as a0).
        return make("branch", reads=sum(regs[:2], []), writes_pc=True, early_target=True)
    if base == "jal":
        link = first if len(operands) == 2 else [RA]
        return make("call" if set(link) & LINKS else "jump", writes=link, writes_pc=True,
                    early_target=True)
    if base == "jalr":
        return _jump_register(first, rest, make)
    if base in MULTIPLIES:
        return make("multiply", reads=rest + [MULDIV_UNIT], writes=first + [MULDIV_UNIT],
                    how="multiply")
    if base in DIVIDES:
        return make("divide", reads=rest + [MULDIV_UNIT], writes=first + [MULDIV_UNIT],
                    how="divide")
    if base in CSRS:
        # csrrs rd, csr, rs1: the CSR's name is no register.
        sources = registers_in(operands[2]) if len(operands) > 2 else []
        return make("csr", reads=sources, writes=first, how="csr")
    if base == "fence":
        return make("fence")
    if base == "fence.i":
        return make("fence_i")
    if base in ("lr", "sc") or base.startswith("amo"):
        return make("atomic", reads=rest, writes=first, how="word",
                    address_registers=frozenset(regs[-1]) if regs else frozenset())
    if base in SYSTEM:
        return make("system")
    return None


def _jump_register(link, sources, make):
    """JALR: a call when it writes a link register, a return when it goes
    through one without writing one, else a jump."""
    link = [register for register in link if register != ZERO]
    if set(link) & LINKS:
        return make("call_register", reads=sources, writes=link, writes_pc=True)
    if set(sources) & LINKS:
        return make("return", reads=sources, writes=link, writes_pc=True)
    return make("jump_register", reads=sources, writes=link, writes_pc=True)


def _decode_compressed(base, operands, regs, first, make):
    rest = sum(regs[1:], [])
    if base == "nop" or (base == "addi" and first == []):
        return make("alu")
    if base in COMPRESSED_READS_DESTINATION:
        return make("alu", reads=first + rest, writes=first)
    if base in COMPRESSED_WRITES_ONLY:
        return make("alu", reads=rest, writes=first)
    if base in ("lw", "lwsp"):
        address = rest or [2]
        return make("load_word", reads=address, writes=first, how="word",
                    address_registers=frozenset(address))
    if base in ("sw", "swsp"):
        address = rest or [2]
        return make("store", reads=first + address, address_registers=frozenset(address))
    if base in ("beqz", "bnez"):
        return make("branch", reads=first, writes_pc=True, early_target=True)
    if base == "j":
        return make("jump", writes_pc=True, early_target=True)
    if base == "jal":
        return make("call", writes=[RA], writes_pc=True, early_target=True)
    if base == "jr":
        return _jump_register([], first, make)
    if base == "jalr":
        return _jump_register([RA], first, make)
    if base == "ebreak":
        return make("system")
    return None


def parse_disassembly(text):
    """{address: Instruction} of `objdump -d -M no-aliases` output."""
    return listing.parse_disassembly(text, decode)


def disassemble(program, objdump):
    """Every instruction of `program`, by address (decoded when looked up)."""
    return listing.Instructions(read_listing(run_objdump(program, objdump, OBJDUMP_OPTIONS)),
                                decode)
