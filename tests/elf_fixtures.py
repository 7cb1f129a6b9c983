"""Small ELF files that show one thing each to a run script's checks: a
relocatable object, a Linux program (it asks for a loader), an ARM image
built for one processor profile, a file cut short."""

import struct

ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
PT_INTERP = 3
SHT_PROGBITS, SHT_STRTAB, SHT_ARM_ATTRIBUTES = 1, 3, 0x70000003
EM_ARM = 40
# Tag_CPU_arch v7 and Tag_CPU_arch_profile, as the ARM compilers write them.
TAG_CPU_ARCH, TAG_CPU_ARCH_PROFILE, ARCH_V7 = 6, 7, 10


def header_of(path):
    """The e_machine and address width of an ELF file."""
    with open(path, "rb") as file:
        ident = file.read(20)
    order = "<" if ident[5] == 1 else ">"
    return struct.unpack(order + "H", ident[18:20])[0], {1: 32, 2: 64}[ident[4]]


def arm_attributes(profile, arch=ARCH_V7):
    """An .ARM.attributes section: of Tag_CPU_arch `arch` (default v7) and
    profile 'A', 'R' or 'M' (none when `profile` is empty)."""
    tags = bytes([TAG_CPU_ARCH, arch] + ([TAG_CPU_ARCH_PROFILE, ord(profile)] if profile else []))
    file_attributes = bytes([1]) + struct.pack("<I", 5 + len(tags)) + tags
    vendor = b"aeabi\0" + file_attributes
    return b"A" + struct.pack("<I", 4 + len(vendor)) + vendor


def elf(machine=EM_ARM, bits=32, e_type=ET_EXEC, profile=None, interpreter=None, arch=None):
    """The bytes of a little-endian ELF file with the parts asked for."""
    wide = bits == 64
    header_size, ph_size, sh_size = (64, 56, 64) if wide else (52, 32, 40)
    phnum = 1 if interpreter else 0
    contents = []           # (name, type, data)
    if interpreter:
        contents.append((b".interp", SHT_PROGBITS, interpreter.encode() + b"\0"))
    if profile or arch is not None:
        contents.append((b".ARM.attributes", SHT_ARM_ATTRIBUTES,
                         arm_attributes(profile, ARCH_V7 if arch is None else arch)))
    names = b"\0" + b"".join(name + b"\0" for name, _, _ in contents) + b".shstrtab\0"
    contents.append((b".shstrtab", SHT_STRTAB, names))

    offset = header_size + phnum * ph_size
    body = b""
    sections = [struct.pack("<IIQQQQIIQQ" if wide else "<10I", *([0] * 10))]
    segments = []
    for name, kind, data in contents:
        at = offset + len(body)
        body += data
        fields = (names.index(name + b"\0"), kind, 0, 0, at, len(data), 0, 0, 1, 0)
        sections.append(struct.pack("<IIQQQQIIQQ" if wide else "<10I", *fields))
        if name == b".interp":
            segment = ((PT_INTERP, 4, at, 0, 0, len(data), len(data), 1) if wide
                       else (PT_INTERP, at, 0, 0, len(data), len(data), 4, 1))
            segments.append(struct.pack("<IIQQQQQQ" if wide else "<8I", *segment))
    shoff = offset + len(body)
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHI" + ("QQQ" if wide else "III") + "IHHHHHH",
                                 e_type, machine, 1, 0, header_size if phnum else 0, shoff, 0,
                                 header_size, ph_size, phnum, sh_size, len(sections),
                                 len(sections) - 1)
    return header + b"".join(segments) + body + b"".join(sections)
