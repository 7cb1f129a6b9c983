"""What a program image is built for, read from its ELF file: the machine
(its header's e_machine) and, for 32-bit ARM, the architecture that its build
attributes name (Tag_CPU_arch and Tag_CPU_arch_profile), as in "ARMv7E-M" or
"ARMv5TE". A cycle model times one core's instructions: it is applied only
to an image that the core can execute.

An image of ARMv5TEJ is named ARMv5TE: the J (Jazelle, a state that runs
Java bytecode) adds one instruction, BXJ, that no compiler writes, so that
both are the same instruction set. GCC marks its code for the ARM926EJ-S
v5TEJ, Clang marks the same core's code v5TE: one core, one name.

The ELF file is read by the run scripts' own reader (port/emulated.py), which
checks it whole before an emulator is started."""

from .runscripts import emulated

EM_ARM = 40
EM_RISCV = 243
# Tag_CPU_arch's values.
ARM_ARCHITECTURES = {
    0: "ARM (pre-v4)", 1: "ARMv4", 2: "ARMv4T", 3: "ARMv5T", 4: "ARMv5TE", 5: "ARMv5TE",
    6: "ARMv6", 7: "ARMv6KZ", 8: "ARMv6T2", 9: "ARMv6K", 10: "ARMv7", 11: "ARMv6-M",
    12: "ARMv6S-M", 13: "ARMv7E-M", 14: "ARMv8-A", 15: "ARMv8-R", 16: "ARMv8-M baseline",
    17: "ARMv8-M mainline", 18: "ARMv8.1-A", 19: "ARMv8.2-A", 20: "ARMv8.3-A",
    21: "ARMv8.1-M mainline", 22: "ARMv9-A"}
ARCH_V7 = 10


class Unreadable(Exception):
    """The file is no ELF image whose architecture can be told; the message says why."""


def architecture(path):
    """The architecture that the image at `path` is built for: "ARMv7E-M",
    "ARMv7-A", "AArch64", "x86-64", "RV32", ...; an ARM image without build
    attributes is "ARM"."""
    try:
        elf = emulated.read_elf(path)
    except emulated.Refused as error:
        raise Unreadable(str(error)) from None
    if elf.machine == EM_RISCV:
        return "RV64" if elf.bits == 64 else "RV32"
    if elf.machine != EM_ARM or elf.bits == 64:
        return emulated.MACHINES.get(elf.machine, f"ELF machine {elf.machine}")
    tags = elf.arm_tags
    if emulated.TAG_CPU_ARCH not in tags:
        return "ARM"
    arch = tags[emulated.TAG_CPU_ARCH]
    name = ARM_ARCHITECTURES.get(arch, f"ARM architecture {arch}")
    profile = tags.get(emulated.TAG_CPU_ARCH_PROFILE)
    if arch == ARCH_V7 and profile in (ord("A"), ord("R"), ord("M")):
        name += f"-{chr(profile)}"
    return name


def model_fault(core, path):
    """Why the cycle model `core` (a velm.cycles.Core) cannot time the
    image at `path`, or None when the core executes what it is built for."""
    found = architecture(path)
    if found in core.architectures:
        return None
    return (f"the {core.name} cycle model times code for {', '.join(core.architectures)}, "
            f"but {path} is built for {found}")
