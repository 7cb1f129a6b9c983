"""What a program image is built for, read from its ELF file: the machine
(its header's e_machine) and, for 32-bit ARM, the architecture that its build
attributes name (Tag_CPU_arch and Tag_CPU_arch_profile), as in "ARMv7E-M" or
"ARMv5TEJ". A cycle model times one core's instructions: it is applied only
to an image that the core can execute."""

EM_ARM = 40
EM_RISCV = 243
MACHINES = {3: "x86", 8: "MIPS", 20: "PowerPC", 21: "PowerPC 64", 40: "ARM", 62: "x86-64",
            183: "AArch64", 243: "RISC-V"}
SHT_ARM_ATTRIBUTES = 0x70000003
TAG_CPU_ARCH, TAG_CPU_ARCH_PROFILE = 6, 7
# Tag_CPU_arch's values.
ARM_ARCHITECTURES = {
    0: "ARM (pre-v4)", 1: "ARMv4", 2: "ARMv4T", 3: "ARMv5T", 4: "ARMv5TE", 5: "ARMv5TEJ",
    6: "ARMv6", 7: "ARMv6KZ", 8: "ARMv6T2", 9: "ARMv6K", 10: "ARMv7", 11: "ARMv6-M",
    12: "ARMv6S-M", 13: "ARMv7E-M", 14: "ARMv8-A", 15: "ARMv8-R", 16: "ARMv8-M baseline",
    17: "ARMv8-M mainline", 18: "ARMv8.1-A", 19: "ARMv8.2-A", 20: "ARMv8.3-A",
    21: "ARMv8.1-M mainline", 22: "ARMv9-A"}
ARCH_V7 = 10


class Unreadable(Exception):
    """The file is no ELF image whose architecture can be told; the message says why."""


def _arm_attributes(data, order):
    """Tag to value of the "aeabi" attributes of the whole file, from an
    .ARM.attributes section."""
    found = {}
    if not data or data[0] != ord("A"):
        return found
    position = 1
    while position + 4 <= len(data):
        length = int.from_bytes(data[position:position + 4], order)
        section = data[position + 4:position + length]
        position += max(length, 4)
        vendor, _, body = section.partition(b"\0")
        if vendor != b"aeabi":
            continue
        while len(body) >= 5:
            kind, size = body[0], int.from_bytes(body[1:5], order)
            sub, body = body[5:size], body[max(size, 5):]
            if kind == 1:
                found.update(_tags(sub))
    return found


def _tags(data):
    def uleb(at):
        value = shift = 0
        while at < len(data):
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return value, at

    def string(at):
        end = data.find(b"\0", at)
        return None, (len(data) if end < 0 else end) + 1

    tags, at = {}, 0
    while at < len(data):
        tag, at = uleb(at)
        if tag in (4, 5, 65, 67) or (tag > 32 and tag % 2):
            tags[tag], at = string(at)
        elif tag == 32:
            tags[tag], at = uleb(at)
            _, at = string(at)
        else:
            tags[tag], at = uleb(at)
    return tags


def architecture(path):
    """The architecture that the image at `path` is built for: "ARMv7E-M",
    "ARMv7-A", "AArch64", "x86-64", ...; an ARM image without build
    attributes is "ARM"."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Unreadable(f"cannot read {path}: {error.strerror}") from None
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise Unreadable(f"{path} is not an ELF image")
    wide = data[4] == 2
    order = "little" if data[5] == 1 else "big"

    def field(offset, size):
        return int.from_bytes(data[offset:offset + size], order)

    machine = field(18, 2)
    if machine == EM_RISCV:
        return "RV64" if wide else "RV32"
    if machine != EM_ARM or wide:
        return MACHINES.get(machine, f"ELF machine {machine}")
    shoff, shentsize, shnum = field(32, 4), field(46, 2), field(48, 2)
    tags = {}
    for number in range(shnum):
        base = shoff + number * shentsize
        if base + 40 > len(data):
            raise Unreadable(f"{path} is cut short: its section headers end past the file")
        if field(base + 4, 4) == SHT_ARM_ATTRIBUTES:
            offset, size = field(base + 16, 4), field(base + 20, 4)
            tags.update(_arm_attributes(data[offset:offset + size], order))
    if TAG_CPU_ARCH not in tags:
        return "ARM"
    arch = tags[TAG_CPU_ARCH]
    name = ARM_ARCHITECTURES.get(arch, f"ARM architecture {arch}")
    profile = tags.get(TAG_CPU_ARCH_PROFILE)
    if arch == ARCH_V7 and profile in (ord("A"), ord("R"), ord("M")):
        name += f"-{chr(profile)}"
    return name


def model_fault(core, path):
    """Why the cycle model `core` (a module of velm.cycles) cannot time the
    image at `path`, or None when the core executes what it is built for."""
    found = architecture(path)
    if found in core.ARCHITECTURES:
        return None
    return (f"the {core.NAME} cycle model times {core.CORE} code ("
            f"{', '.join(core.ARCHITECTURES)}), but {path} is built for {found}")
