"""What the run scripts of the emulated targets share: checks made before the
emulator starts, the emulator's execution log, and the supervision of the
run (time limit, stop signals, exit status).

A run script's exit status is the program's; 2 when the program or a setting
is refused before the emulator starts; 124 when the time limit ran out; 125
when the execution log outgrew its limit; 127 when the emulator cannot be
started or cannot run the program; 128 + N when the script was stopped by
signal N.
"""

import ctypes
import dataclasses
import errno
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

# ELF e_machine numbers: the targets', and those a wrong program is most
# likely built for.
MACHINES = {3: "x86", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64", 22: "S/390", 40: "ARM",
            62: "x86-64", 183: "AArch64", 243: "RISC-V"}
ET_REL, ET_EXEC, ET_DYN, ET_CORE = 1, 2, 3, 4
TYPES = {ET_REL: "a relocatable object", ET_EXEC: "a program", ET_DYN: "a position-independent "
         "program or shared library", ET_CORE: "a core dump"}
PT_INTERP = 3
SHT_NOBITS = 8
SHT_ARM_ATTRIBUTES = 0x70000003
ELFOSABI_LINUX = 3
# ARM build attributes: Tag_CPU_arch and Tag_CPU_arch_profile, and the
# architectures that are M-profile whatever the profile tag says.
TAG_CPU_ARCH, TAG_CPU_ARCH_PROFILE = 6, 7
M_PROFILE_ARCHITECTURES = {11, 12, 13, 16, 17, 21}   # v6-M, v6S-M, v7E-M, v8-M, v8.1-M
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The statuses a run script gives of its own.
REFUSED, TIMED_OUT, LOG_TOO_LARGE, CANNOT_RUN = 2, 124, 125, 127
# A counting run without VELM_TARGET_TIMEOUT still ends: the log of an image
# that never stops grows by tens of megabytes a second.
TRACE_TIMEOUT_SECONDS = 600
TRACE_LIMIT_MEGABYTES = 1024
# How long an emulator may take to build its board and load the program.
START_SECONDS = 120


class Refused(Exception):
    """The run cannot start; the message says why."""


class CannotRun(Exception):
    """The emulator cannot be started or cannot run the program."""


class Help(Exception):
    """--help was asked for."""


def fail(name, message, status):
    """One line on standard error, which may be closed: then the line is lost,
    never sent to standard output."""
    try:
        os.write(2, f"{name}: {message}\n".encode(errors="replace"))
    except OSError:
        pass
    sys.exit(status)


def setting(name, default=None):
    """An environment setting; set but empty is unset."""
    return os.environ.get(name) or default


def guard_standard_streams():
    """Gives a closed standard stream a stand-in, so that the emulator's own
    files cannot take its number: reads then see the end of input and
    writes fail, as they would on the closed stream."""
    for fd, path, mode in ((0, "/dev/null", os.O_RDONLY), (1, "/dev/full", os.O_WRONLY),
                           (2, "/dev/full", os.O_WRONLY)):
        try:
            os.fstat(fd)
        except OSError:
            opened = os.open(path, mode)
            if opened != fd:
                os.dup2(opened, fd)
                os.close(opened)
            # Python opens a file close-on-exec: the stand-in must reach
            # the emulator, or the emulator's first file takes its number.
            os.set_inheritable(fd, True)


def split_options(argv, options, flags=()):
    """The script's own leading options, then the program and its
    arguments. `options` maps each option that takes a value to its
    default; each of `flags` is False unless given. --help raises Help."""
    found = dict(options, **dict.fromkeys(flags, False))
    while argv and argv[0].startswith("-"):
        if argv[0] in ("--help", "-h"):
            raise Help()
        key = argv[0][2:]
        if not argv[0].startswith("--") or key not in found:
            break
        if key in flags:
            found[key] = True
            argv = argv[1:]
            continue
        if len(argv) < 2:
            raise Refused(f"{argv[0]} needs a value")
        found[key] = argv[1]
        argv = argv[2:]
    return found, argv


@dataclasses.dataclass
class Elf:
    """What the run scripts check of an ELF file."""
    path: str
    bits: int
    machine: int
    type: int
    interpreter: str        # the loader a dynamically linked Linux program asks for
    linux: bool             # built for Linux: a loader, Linux's OS/ABI or the GNU ABI note
    m_profile: bool         # None when the file has no ARM build attributes
    arm_tags: dict          # its ARM build attributes, tag to value ({} without)


def _arm_attributes(data, order):
    """The "aeabi" file attributes of an .ARM.attributes section, tag to value."""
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
            if kind != 1:       # attributes of the whole file only
                continue
            found.update(_attribute_tags(sub))
    return found


def _attribute_tags(data):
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
        end = len(data) if end < 0 else end
        return data[at:end], end + 1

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


def read_elf(path):
    """The ELF file at `path`, checked whole: its header, program and section
    headers and every part that they place in the file lie within it."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    if len(data) < 20 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise Refused(f"{path} is not an ELF program")
    bits = {1: 32, 2: 64}[data[4]]
    order = "little" if data[5] == 1 else "big"

    def field(offset, size):
        return int.from_bytes(data[offset:offset + size], order)

    def cut_short(what, end):
        raise Refused(f"{path} is cut short: its {what} end at byte {end}, past the file's "
                      f"{len(data)}")

    word = 4 if bits == 32 else 8
    header_size = 52 if bits == 32 else 64
    if len(data) < header_size:
        cut_short("header would", header_size)
    e_type, e_machine = field(16, 2), field(18, 2)
    e_phoff, e_shoff = field(24 + word, word), field(24 + 2 * word, word)
    at = 24 + 3 * word + 4
    e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx = (field(at + 2 * i, 2)
                                                             for i in range(1, 6))
    if e_phnum and e_phoff + e_phnum * e_phentsize > len(data):
        cut_short("program headers", e_phoff + e_phnum * e_phentsize)
    if e_shnum and e_shoff + e_shnum * e_shentsize > len(data):
        cut_short("section headers", e_shoff + e_shnum * e_shentsize)

    interpreter = ""
    for number in range(e_phnum):
        base = e_phoff + number * e_phentsize
        if bits == 32:
            p_type, p_offset, p_filesz = field(base, 4), field(base + 4, 4), field(base + 16, 4)
        else:
            p_type, p_offset, p_filesz = field(base, 4), field(base + 8, 8), field(base + 32, 8)
        if p_offset + p_filesz > len(data):
            cut_short(f"segment {number}'s contents", p_offset + p_filesz)
        if p_type == PT_INTERP:
            interpreter = data[p_offset:p_offset + p_filesz].split(b"\0")[0].decode(
                errors="replace")

    sections = []
    for number in range(e_shnum):
        base = e_shoff + number * e_shentsize
        if bits == 32:
            name, kind, offset, size = (field(base, 4), field(base + 4, 4), field(base + 16, 4),
                                        field(base + 20, 4))
        else:
            name, kind, offset, size = (field(base, 4), field(base + 4, 4), field(base + 24, 8),
                                        field(base + 32, 8))
        if kind != SHT_NOBITS and offset + size > len(data):
            cut_short(f"section {number}'s contents", offset + size)
        sections.append((name, kind, offset, size))
    names = b""
    if e_shstrndx < len(sections):
        _, _, offset, size = sections[e_shstrndx]
        names = data[offset:offset + size]

    def section_name(index):
        return names[index:names.find(b"\0", index)] if index < len(names) else b""

    linux = bool(interpreter) or data[7] == ELFOSABI_LINUX or any(
        section_name(name) == b".note.ABI-tag" for name, _, _, _ in sections)
    m_profile = None
    tags = {}
    for _, kind, offset, size in sections:
        if kind == SHT_ARM_ATTRIBUTES and e_machine == 40:
            tags.update(_arm_attributes(data[offset:offset + size], order))
            m_profile = (tags.get(TAG_CPU_ARCH_PROFILE) == ord("M")
                         or tags.get(TAG_CPU_ARCH) in M_PROFILE_ARCHITECTURES)
    return Elf(path, bits, e_machine, e_type, interpreter, linux, m_profile, tags)


def check_program(elf, machine, bits, types):
    """Refuses anything but an ELF file of one of `types` for `machine` (an
    e_machine number) with `bits`-bit addresses."""
    path = elf.path
    if elf.machine != machine or elf.bits != bits:
        what = MACHINES.get(elf.machine, f"machine {elf.machine}")
        raise Refused(f"{path} is a {elf.bits}-bit program for {what}, not a {bits}-bit "
                      f"{MACHINES[machine]} ELF")
    if elf.type not in types:
        wanted = " or ".join(TYPES[kind] for kind in types)
        raise Refused(f"{path} is {TYPES.get(elf.type, f'an ELF file of type {elf.type}')}, "
                      f"not {wanted}")


def is_m_profile_core(cpu):
    """QEMU's ARM cores: the Cortex-M are M-profile; arm926, Cortex-A and -R
    and the rest are not."""
    return cpu.lower().startswith("cortex-m")


def check_profile(elf, cpu, board):
    """Refuses an ARM image whose processor profile the core cannot run: an
    M-profile core starts from a vector table, the others at the entry
    point, and either one hangs on the other's image."""
    if elf.m_profile is None or elf.m_profile == is_m_profile_core(cpu):
        return
    if elf.m_profile:
        raise Refused(f"{elf.path} is built for an M-profile core (Cortex-M), which {cpu} "
                      f"on {board} is not")
    raise Refused(f"{elf.path} is built for an A- or R-profile or classic ARM core, not for "
                  f"the M-profile {cpu} on {board}")


def time_limit(tracing=False):
    """VELM_TARGET_TIMEOUT in seconds; a counting run has a limit without it."""
    text = setting("VELM_TARGET_TIMEOUT", "")
    if not text:
        return TRACE_TIMEOUT_SECONDS if tracing else None
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise Refused(f"VELM_TARGET_TIMEOUT must be a positive number of seconds, not {text!r}")
    return seconds


def run_emulator_query(command):
    """Runs the emulator to answer a question (its version, its boards);
    returns its output, or raises CannotRun with the emulator's own words."""
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, errors="replace", check=False)
    except OSError as error:
        raise CannotRun(f"cannot run {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        said = (result.stderr.strip() or result.stdout.strip()).splitlines()
        raise CannotRun(f"{' '.join(command)} failed with status {result.returncode}"
                        + (f": {said[0]}" if said else ""))
    return result.stdout


def qemu_version(version_text):
    match = re.search(r"version (\d+)\.(\d+)", version_text)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


def trace_file():
    return setting("VELM_QEMU_TRACE")


def trace_limit():
    text = setting("VELM_QEMU_TRACE_LIMIT", str(TRACE_LIMIT_MEGABYTES))
    try:
        megabytes = float(text)
    except ValueError:
        megabytes = float("nan")
    if not 0 < megabytes < float("inf"):
        raise Refused(f"VELM_QEMU_TRACE_LIMIT must be a positive number of megabytes, "
                      f"not {text!r}")
    return int(megabytes * 1024 * 1024)


def _link_open_file(fd, path):
    """Gives the open file `fd` the name `path`: linkat following the
    descriptor's link in /proc, which os.link does not do."""
    AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.linkat(AT_FDCWD, f"/proc/self/fd/{fd}".encode(), AT_FDCWD,
                           os.fsencode(path), AT_SYMLINK_FOLLOW) == 0
    except (OSError, AttributeError):
        return False


class ExecutionLog:
    """The emulator's execution log (VELM_QEMU_TRACE): written to a file
    without a name, which gets the log's name only when the program ended
    by itself, so that a run stopped in any way, even by SIGKILL, leaves no
    log behind. Where the file system has no unnamed files, a named one is
    removed when the run did not end by itself."""

    def __init__(self, path):
        if path.endswith(os.sep) or os.path.isdir(path):
            raise Refused(f"the execution log {path} (VELM_QEMU_TRACE) is a folder: name a file")
        self.path = path
        self.limit = trace_limit()
        folder = os.path.dirname(os.path.abspath(path))
        self.named = False
        try:
            self.fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o644)
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise Refused(f"cannot write the execution log {path} (VELM_QEMU_TRACE): "
                              f"{error.strerror}") from None
            try:
                self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            except OSError as named_error:
                raise Refused(f"cannot write the execution log {path} (VELM_QEMU_TRACE): "
                              f"{named_error.strerror}") from None
            self.named = True

    def emulator_path(self):
        """The name under which the emulator opens the log."""
        return self.path if self.named else f"/proc/self/fd/{self.fd}"

    def size(self):
        return os.fstat(self.fd).st_size

    def keep(self):
        if not self.named:
            temporary = f"{self.path}.{os.getpid()}.partial"
            if not _link_open_file(self.fd, temporary):
                with open(temporary, "wb") as copy:
                    os.sendfile(copy.fileno(), self.fd, 0, self.size())
            os.replace(temporary, self.path)
        os.close(self.fd)

    def discard(self):
        os.close(self.fd)
        if self.named:
            try:
                os.remove(self.path)
            except OSError:
                pass


def trace_options(version_text, user_mode, log):
    """The emulator's options for a log of one line for every instruction
    executed: one instruction a block, no chaining. QEMU 8.1 renamed the
    option that asks for one instruction a block."""
    if log is None:
        return []
    if qemu_version(version_text) >= (8, 1):
        one_insn = ["-one-insn-per-tb"] if user_mode else ["-accel", "tcg,one-insn-per-tb=on"]
    else:
        one_insn = ["-singlestep"]
    return one_insn + ["-d", "exec,nochain", "-D", log.emulator_path()]


class Monitor:
    """QEMU's QMP monitor on a socket that the script listens on. The emulator
    starts with its core stopped and connects; it answers only once it has
    built the board and loaded the program, and only then is the core let
    go. An emulator that ends before that failed itself, whatever status it
    gives, and its own message has gone to standard error."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velm-qmp-")
        self.path = os.path.join(self.folder, "qmp")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.listener.bind(self.path)
            self.listener.listen(1)
        except OSError:
            self.close()
            raise

    def options(self):
        return ["-S", "-qmp", f"unix:{self.path}"]

    def close(self):
        self._forget_socket()
        self.listener.close()

    def _forget_socket(self):
        for remove, path in ((os.remove, self.path), (os.rmdir, self.folder)):
            try:
                remove(path)
            except OSError:
                pass

    def start(self, child, seconds):
        """Lets the core run; False when the emulator ended or did not answer
        within `seconds`. Its first answer shows the board built; once the
        core runs, the program may end the emulator before the answer to
        `cont` comes, which is no failure."""
        deadline = time.monotonic() + seconds
        self.listener.settimeout(0.05)
        connection = None
        try:
            while connection is None:
                if child.poll() is not None or time.monotonic() > deadline:
                    return False
                try:
                    connection, _ = self.listener.accept()
                except (socket.timeout, InterruptedError):
                    continue
            self._forget_socket()
            connection.settimeout(max(0.1, deadline - time.monotonic()))
            replies = connection.makefile("rb")
            connection.sendall(b'{"execute": "qmp_capabilities"}\n')
            if not answered(replies):
                return False
            connection.sendall(b'{"execute": "cont"}\n')
            # Read until the answer or the end, so that the command is not
            # dropped with a connection closed before the emulator read it.
            try:
                answered(replies)
            except OSError:
                pass
            return True
        except OSError:
            return False
        finally:
            self.close()
            if connection is not None:
                connection.close()


def answered(replies):
    """Reads QEMU's monitor (QMP) to the answer of the last command: True
    for a success."""
    while True:
        line = replies.readline()
        if not line:
            return False
        if line.startswith(b'{"return"'):
            return True
        if line.startswith(b'{"error"'):
            return False


def target_runner():
    """VELM_TARGET_RUNNER, a command that runs the program on real hardware
    in place of the emulator, split as a shell splits it."""
    try:
        return shlex.split(setting("VELM_TARGET_RUNNER", ""))
    except ValueError as error:
        raise Refused(f"VELM_TARGET_RUNNER cannot be split into words: {error}") from None


def inherited_ignored_signals():
    """The signals that came ignored to the script. Python ignores SIGPIPE
    and SIGXFSZ as it starts, which would hide it; the scripts' shell
    preamble passes the dispositions it found in VELM_IGNORED_SIGNALS."""
    names = os.environ.pop("VELM_IGNORED_SIGNALS", "").split()
    return [getattr(signal, "SIG" + name) for name in names
            if name in ("PIPE", "XFSZ") and hasattr(signal, "SIG" + name)]


def _prepare_child(ignored):
    """Run in the emulator's process before it starts: its standard streams
    are open, the signals that came ignored stay ignored, and Linux kills it
    when this script dies, even by SIGKILL, so that no emulator runs on
    unwatched."""
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None

    def arrange():
        # Once more where nothing else can open a file: a closed standard
        # stream would give its number to the emulator's first file (its
        # monitor's socket), and the program's output would go there.
        guard_standard_streams()
        for signo in ignored:
            signal.signal(signo, signal.SIG_IGN)
        if libc is not None:
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    return arrange


def supervise(name, command, program, limit, log=None, pass_fds=(), monitor=None):
    """Runs the emulator to its end, or until the time limit, the log's size
    limit or a stop signal ends it, and returns the script's exit status.
    With a monitor, the emulator is first seen to start the program."""
    received = []
    child = None
    ignored = inherited_ignored_signals()

    def on_stop_signal(signo, _frame):
        received.append(signo)
        if child is None:
            if log is not None:
                log.discard()
            if monitor is not None:
                monitor.close()
            sys.exit(128 + signo)
        # The emulator holds nothing worth saving; ended so, it ends silently.
        child.kill()

    for signo in STOP_SIGNALS:
        # A signal that came ignored (a background job's SIGINT) stays so.
        if signal.getsignal(signo) != signal.SIG_IGN:
            signal.signal(signo, on_stop_signal)
    try:
        child = subprocess.Popen(command, restore_signals=True, pass_fds=pass_fds,
                                 preexec_fn=_prepare_child(ignored))
    except OSError as error:
        if log is not None:
            log.discard()
        if monitor is not None:
            monitor.close()
        fail(name, f"cannot run {command[0]}: {error.strerror}", CANNOT_RUN)
    started = time.monotonic()
    if monitor is not None and not monitor.start(child, limit or START_SECONDS):
        ended = child.poll() is not None
        if not ended:
            child.kill()
        status = child.wait()
        if log is not None:
            log.discard()
        if received:
            return 128 + received[0]
        if not ended and limit is not None and time.monotonic() - started >= limit:
            fail(name, f"{program} did not finish within {limit:g} s (VELM_TARGET_TIMEOUT)",
                 TIMED_OUT)
        how = "it did not answer"
        if ended:
            how = f"it ended with status {status}" if status >= 0 else f"signal {-status} ended it"
        fail(name, f"{command[0]} did not start {program}: {how}", CANNOT_RUN)
    overflowed = timed_out = False
    deadline = None if limit is None else time.monotonic() + limit
    while True:
        timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
        if log is not None:
            # The log's size is looked at ten times a second.
            timeout = 0.1 if timeout is None else min(timeout, 0.1)
        try:
            status = child.wait(timeout)
            break
        except subprocess.TimeoutExpired:
            if log is not None and log.size() > log.limit:
                overflowed = True
            elif deadline is not None and time.monotonic() >= deadline:
                timed_out = True
            else:
                continue
            child.kill()
            status = child.wait()
            break
    ended_by_itself = not (received or overflowed or timed_out)
    if log is not None:
        if ended_by_itself:
            log.keep()
        else:
            log.discard()
    if received:
        return 128 + received[0]
    if overflowed:
        fail(name, f"the execution log of {program} passed {log.limit // (1024 * 1024)} MB "
             "(VELM_QEMU_TRACE_LIMIT); the run was stopped and the log removed", LOG_TOO_LARGE)
    if timed_out:
        fail(name, f"{program} did not finish within {limit:g} s (VELM_TARGET_TIMEOUT)",
             TIMED_OUT)
    return 128 - status if status < 0 else status


def main(name, doc, prepare):
    """A run script's frame: `prepare(argv)` returns the command and what the
    run needs, or raises Help, Refused or CannotRun."""
    guard_standard_streams()
    try:
        command, program, limit, log, pass_fds, monitor = prepare(sys.argv[1:])
    except Help:
        # Descriptor 1 itself: a closed standard output has a stand-in that
        # fails every write, and Python's sys.stdout is then None.
        text = doc.lstrip("\n").encode()
        try:
            while text:
                text = text[os.write(1, text):]
        except OSError as error:
            fail(name, f"cannot write the usage to standard output: {error.strerror}", 1)
        return 0
    except Refused as refusal:
        fail(name, str(refusal), REFUSED)
    except CannotRun as failure:
        fail(name, str(failure), CANNOT_RUN)
    return supervise(name, command, program, limit, log, pass_fds, monitor)
