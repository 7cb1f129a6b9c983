"""QEMU's model of a board, reached through its serial port exactly as a
real board is: `-serial pty` gives a /dev/pts device that is opened like a
USB serial adapter. The guest starts paused (-S) and is let go over QMP
(`cont`) only once the pty is open, so that nothing it prints is lost.
Under `-icount shift=N` its counters follow QEMU's virtual clock, one
instruction 2^N ns: deterministic, proportional to instructions, never the
board's speed. QEMU is ended on every path (`close`)."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from . import serialport
from .runscripts import emulated

PTY_RE = re.compile(rb"char device redirected to (/dev/\S+) \(label [^)]*\)")
# QEMU's virtual clock at this shift: 2^7 ns an instruction.
DEFAULT_SHIFT = 7
START_SECONDS = 20.0


class QemuFailed(Exception):
    """QEMU could not be started or answered wrongly; the message says why."""


class QemuBoard:
    """QEMU running `image` on `machine`, its first serial port on a pty.

    `paused_only` leaves the guest paused (a test's board that never speaks).
    `log` names a file for QEMU's log of every executed instruction."""

    def __init__(self, qemu, machine, image, shift=DEFAULT_SHIFT, log=None, baud=115200,
                 paused_only=False, extra=()):
        self.qemu, self.machine, self.image, self.shift = qemu, machine, image, shift
        self.log, self.baud, self.paused_only, self.extra = log, baud, paused_only, list(extra)
        self.process = None
        self.port = None
        self.folder = None
        self.listener = None
        self.pty = None
        self.monitor = None
        self.errors = None

    def command(self, qmp_path):
        command = [self.qemu, "-M", self.machine, "-nodefaults", "-display", "none",
                   "-monitor", "none", "-serial", "pty", "-icount", f"shift={self.shift}",
                   "-S", "-qmp", f"unix:{qmp_path}"]
        if self.log:
            command += ["-singlestep", "-d", "exec,nochain", "-D", self.log]
        return command + self.extra + ["-kernel", self.image]

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        """Starts QEMU paused, opens its pty, then lets the guest go."""
        if shutil.which(self.qemu) is None:
            raise QemuFailed(f"{self.qemu} not found (scripts/install-deps installs it)")
        try:
            self.folder = tempfile.mkdtemp(prefix="velm-board-")
            qmp_path = os.path.join(self.folder, "qmp")
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(qmp_path)
            self.listener.listen(1)
            self.errors = open(os.path.join(self.folder, "stderr"), "w+b")
        except OSError as error:
            raise QemuFailed(f"cannot prepare QEMU's monitor socket: "
                             f"{error.strerror or error}") from None
        try:
            self.process = subprocess.Popen(self.command(qmp_path), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=self.errors,
                                            process_group=0)
        except OSError as error:
            raise QemuFailed(f"cannot start {self.qemu}: {error.strerror}") from None
        self.pty = self._pty_path(time.monotonic() + START_SECONDS)
        try:
            self.port = serialport.SerialPort(self.pty, self.baud)
        except serialport.SerialError as error:
            raise QemuFailed(f"QEMU's serial port: {error}") from None
        if not self.paused_only:
            self._cont(time.monotonic() + START_SECONDS)
        return self

    def _failure(self):
        self.errors.seek(0)
        lines = self.errors.read().decode("latin-1", "replace").strip().splitlines()
        return lines[-1][:200] if lines else "no message"

    def _pty_path(self, deadline):
        """The pty that QEMU names on its standard output."""
        out = bytearray()
        fd = self.process.stdout.fileno()
        while True:
            match = PTY_RE.search(out)
            if match:
                return match.group(1).decode()
            left = deadline - time.monotonic()
            if left <= 0:
                raise QemuFailed(f"QEMU named no pty within {START_SECONDS:g} s")
            readable, _, _ = select.select([fd], [], [], left)
            chunk = os.read(fd, 4096) if readable else b""
            if readable and not chunk:
                self.process.wait()
                raise QemuFailed(f"{self.qemu} ended with status {self.process.returncode} "
                                 f"before it opened the board's serial port: {self._failure()}")
            out += chunk

    def _cont(self, deadline):
        """QMP: capabilities, then cont; QEMU connects to the listener."""
        self.listener.settimeout(0.05)
        connection = None
        try:
            while connection is None:
                if self.process.poll() is not None:
                    raise QemuFailed(f"{self.qemu} ended with status {self.process.returncode}: "
                                     f"{self._failure()}")
                if time.monotonic() > deadline:
                    raise QemuFailed("QEMU did not connect to its monitor")
                try:
                    connection, _ = self.listener.accept()
                except (socket.timeout, InterruptedError):
                    continue
            connection.settimeout(max(0.1, deadline - time.monotonic()))
            replies = connection.makefile("rb")
            for command in (b'{"execute": "qmp_capabilities"}\n', b'{"execute": "cont"}\n'):
                connection.sendall(command)
                if not emulated.answered(replies):
                    raise QemuFailed(f"QEMU refused {command.decode().strip()} over QMP")
        except OSError as error:
            raise QemuFailed(f"QEMU's monitor: {error.strerror or error}") from None
        except BaseException:
            if connection is not None:
                connection.close()
            raise
        # Kept: `quit` ends QEMU cleanly, its execution log written whole.
        self.monitor = (connection, replies)

    def close(self):
        """Ends QEMU (QMP's quit, then SIGTERM, then SIGKILL) and removes
        what it left."""
        if self.port is not None:
            self.port.close()
            self.port = None
        if self.monitor is not None:
            connection, replies = self.monitor
            try:
                connection.settimeout(2)
                connection.sendall(b'{"execute": "quit"}\n')
                emulated.answered(replies)
                if self.process is not None:
                    self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
            connection.close()
            self.monitor = None
        if self.process is not None:
            if self.process.poll() is None:
                _signal_group(self.process.pid, signal.SIGTERM)
                try:
                    self.process.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    _signal_group(self.process.pid, signal.SIGKILL)
                    self.process.wait()
            self.process.stdout.close()
            self.process = None
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        if self.errors is not None:
            self.errors.close()
            self.errors = None
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def _signal_group(pgid, signo):
    try:
        os.killpg(pgid, signo)
    except (ProcessLookupError, PermissionError):
        pass
