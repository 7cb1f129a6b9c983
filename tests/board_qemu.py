"""A board's image on QEMU's model of the board, its console through a
pseudo-terminal (`-serial pty`) exactly as a real serial port: QEMU starts
the guest paused (-S), the test opens the terminal, and `cont` over QMP
starts it, so that nothing it prints is lost. QEMU is ended by close()."""

import json
import os
import re
import select
import socket
import subprocess
import tempfile
import termios
import time
import tty

PTY_RE = re.compile(rb"char device redirected to (/dev/pts/\d+)")


class BoardError(Exception):
    """QEMU did not start, or the board did not answer in time."""


def qemu_command(qemu, machine, image, icount=None):
    command = [qemu, "-M", machine, "-display", "none", "-monitor", "none",
               "-serial", "pty", "-S", "-kernel", image]
    if "riscv" in os.path.basename(qemu):
        command += ["-bios", "none"]   # the image starts itself, at the board's boot address
    if icount is not None:
        command += ["-icount", f"shift={icount}"]
    return command


class Board:
    def __init__(self, qemu, machine, image, icount=None, timeout=60.0):
        self.timeout = timeout
        self.folder = tempfile.TemporaryDirectory(prefix="velm-board-")
        self.qmp_path = os.path.join(self.folder.name, "qmp")
        command = qemu_command(qemu, machine, image, icount)
        command += ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        self.terminal = None
        self.qmp = None
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self._open_terminal()
            self._start()
        except BaseException:
            self.close()
            raise

    def _open_terminal(self):
        # QEMU names the terminal on its standard output, errors too.
        seen = b""
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
                found = PTY_RE.search(seen)
                if found:
                    self.terminal = os.open(found.group(1), os.O_RDWR | os.O_NOCTTY)
                    tty.setraw(self.terminal)
                    termios.tcflush(self.terminal, termios.TCIOFLUSH)
                    return
            elif self.process.poll() is not None:
                break
        raise BoardError(f"QEMU gave no serial terminal: {seen.decode(errors='replace').strip()}")

    def _qmp_call(self, command):
        self.qmp.sendall(json.dumps({"execute": command}).encode() + b"\n")
        while True:
            reply = json.loads(self.qmp_file.readline())
            if "return" in reply or "error" in reply:
                return reply

    def _start(self):
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.qmp.connect(self.qmp_path)
                break
            except OSError:
                self.qmp.close()
                self.qmp = None
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise BoardError("QEMU's QMP socket did not open") from None
                time.sleep(0.05)
        self.qmp.settimeout(self.timeout)
        self.qmp_file = self.qmp.makefile("r")
        json.loads(self.qmp_file.readline())   # the greeting
        self._qmp_call("qmp_capabilities")
        reply = self._qmp_call("cont")
        if "error" in reply:
            raise BoardError(f"QEMU refused cont: {reply['error']}")

    def write(self, data):
        """Types `data`, a byte at a time as a terminal sends keys."""
        for byte in data:
            os.write(self.terminal, bytes([byte]))

    def read_until(self, expected, timeout=None):
        """What the board prints until it ends with `expected`; BoardError
        with what came when it does not come in time."""
        seen = b""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not seen.endswith(expected):
            left = deadline - time.monotonic()
            if left <= 0:
                raise BoardError(f"waited in vain for {expected[-60:]!r}; came: {seen[-400:]!r}")
            ready, _, _ = select.select([self.terminal], [], [], min(left, 0.5))
            if ready:
                seen += os.read(self.terminal, 4096)
        return seen

    def close(self):
        """Ends QEMU (over QMP, else by a signal); a second call does nothing."""
        if self.process is None:
            return
        if self.qmp is not None:
            try:
                self._qmp_call("quit")
            except (OSError, ValueError):
                pass
            self.qmp.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        if self.terminal is not None:
            os.close(self.terminal)
        self.folder.cleanup()
        self.process = self.qmp = self.terminal = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
