"""What the run scripts of the emulated targets share: checks made before the
emulator starts, the emulator's execution log, and the supervision of the
run (time limit, stop signals, exit status).

A run script's exit status is the program's; 2 when the program or an
argument is refused before the emulator starts; 124 when the time limit
(VELM_TARGET_TIMEOUT, in seconds) ran out; 127 when the emulator cannot be
started; 128 + N when the script was stopped by signal N.
"""

import ctypes
import errno
import os
import re
import signal
import subprocess
import sys

# ELF e_machine numbers: the targets', and those a wrong program is most
# likely built for.
MACHINES = {3: "x86", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64", 22: "S/390", 40: "ARM",
            62: "x86-64", 183: "AArch64", 243: "RISC-V"}
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Refused(Exception):
    """The run cannot start; the message says why."""


def fail(name, message, status):
    print(f"{name}: {message}", file=sys.stderr)
    sys.exit(status)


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


def split_options(argv, options, flags=()):
    """The script's own leading options, then the program and its
    arguments. `options` maps each option that takes a value to its
    default; each of `flags` is False unless given."""
    found = dict(options, **dict.fromkeys(flags, False))
    while argv and argv[0].startswith("--") and argv[0][2:] in found:
        key = argv[0][2:]
        if key in flags:
            found[key] = True
            argv = argv[1:]
            continue
        if len(argv) < 2:
            raise Refused(f"{argv[0]} needs a value")
        found[key] = argv[1]
        argv = argv[2:]
    return found, argv


def check_program(path, machine, bits):
    """Refuses anything but an ELF program for `machine` (an e_machine number)
    with `bits`-bit addresses."""
    try:
        with open(path, "rb") as file:
            header = file.read(20)
    except OSError as error:
        raise Refused(f"cannot read {path}: {error.strerror}") from None
    if len(header) < 20 or header[:4] != b"\x7fELF":
        raise Refused(f"{path} is not an ELF program")
    order = "little" if header[5] == 1 else "big"
    found = int.from_bytes(header[18:20], order)
    found_bits = {1: 32, 2: 64}.get(header[4])
    if found != machine or found_bits != bits:
        what = MACHINES.get(found, f"machine {found}")
        raise Refused(f"{path} is a {found_bits}-bit program for {what}, not a {bits}-bit "
                      f"{MACHINES[machine]} ELF")


def time_limit():
    text = os.environ.get("VELM_TARGET_TIMEOUT", "")
    if not text:
        return None
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise Refused(f"VELM_TARGET_TIMEOUT must be a positive number of seconds, not {text!r}")
    return seconds


def qemu_version(qemu):
    try:
        result = subprocess.run([qemu, "--version"], capture_output=True, text=True, check=False)
    except OSError:
        return (0, 0)
    match = re.search(r"version (\d+)\.(\d+)", result.stdout)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


def trace_options(qemu, user_mode):
    """With VELM_QEMU_TRACE set, the options for a log of one line for every
    instruction executed: one instruction a block, no chaining. QEMU 8.1
    renamed the option that asks for one instruction a block."""
    log = os.environ.get("VELM_QEMU_TRACE")
    if not log:
        return []
    if qemu_version(qemu) >= (8, 1):
        one_insn = ["-one-insn-per-tb"] if user_mode else ["-accel", "tcg,one-insn-per-tb=on"]
    else:
        one_insn = ["-singlestep"]
    return one_insn + ["-d", "exec,nochain", "-D", log]


def target_runner():
    """VELM_TARGET_RUNNER, a command that runs the program on real hardware
    in place of the emulator, split on blanks as given."""
    return os.environ.get("VELM_TARGET_RUNNER", "").split()


def _ends_with_this_script():
    """Run in the emulator's process before it starts: Linux kills it when
    this script dies, even by SIGKILL, so that no emulator runs on unwatched."""
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None

    def arrange():
        if libc is not None:
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    return arrange


def supervise(name, command, program, limit):
    """Runs the emulator to its end, or until the time limit or a stop
    signal ends it, and returns the script's exit status."""
    received = []
    child = None

    def on_stop_signal(signo, _frame):
        received.append(signo)
        if child is None:
            sys.exit(128 + signo)
        # The emulator holds nothing worth saving; ended so, it ends silently.
        child.kill()

    for signo in STOP_SIGNALS:
        signal.signal(signo, on_stop_signal)
    try:
        child = subprocess.Popen(command, restore_signals=True,
                                 preexec_fn=_ends_with_this_script())
    except OSError as error:
        fail(name, f"cannot run {command[0]}: {error.strerror}",
             127 if error.errno in (errno.ENOENT, errno.EACCES) else 126)
    try:
        status = child.wait(limit)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        if not received:
            fail(name, f"{program} did not finish within {limit:g} s (VELM_TARGET_TIMEOUT)", 124)
        status = child.returncode
    if received:
        return 128 + received[0]
    return 128 - status if status < 0 else status
