"""A serial device through termios: raw mode, a baud rate, 8N1, no flow
control, reads and writes bounded in time. A USB serial adapter, a probe's
virtual COM port and the pty of QEMU's `-serial pty` are all opened so."""

import errno
import os
import select
import termios
import time


class SerialError(Exception):
    """The device cannot be opened or used; the message says why, in one line."""


class Timeout(SerialError):
    """What was waited for did not come within the bound; `received` holds
    what did come."""

    def __init__(self, message, received=b""):
        super().__init__(message)
        self.received = received


def baud_constant(baud):
    """termios's speed constant for `baud`, or SerialError."""
    constant = getattr(termios, f"B{baud}", None) if isinstance(baud, int) and baud > 0 else None
    if constant is None:
        raise SerialError(f"the baud rate {baud} is not one that termios offers")
    return constant


def raw_attributes(attributes, baud):
    """`attributes` (as tcgetattr returns them) made raw, 8N1 at `baud`: no
    echo, no line editing, no translation of CR or LF, no signals, no
    software or hardware flow control, the modem lines ignored."""
    iflag, oflag, cflag, lflag, _, _, cc = attributes
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
               | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY
               | termios.INPCK)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)
    cflag |= termios.CS8 | termios.CREAD | termios.CLOCAL
    cc = list(cc)
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 0
    speed = baud_constant(baud)
    return [iflag, oflag, cflag, lflag, speed, speed, cc]


class SerialPort:
    """An open serial device. Use as a context manager; `close` restores
    nothing (a board's port has no settings worth keeping)."""

    def __init__(self, path, baud=115200):
        baud_constant(baud)          # refused before the device is touched
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except FileNotFoundError:
            raise SerialError(f"{_shown(path)}: no such device") from None
        except OSError as error:
            raise SerialError(f"{_shown(path)}: cannot open it: {error.strerror}") from None
        try:
            if not os.isatty(self.fd):
                raise SerialError(f"{_shown(path)} is not a serial device (not a terminal)")
            try:
                termios.tcsetattr(self.fd, termios.TCSANOW,
                                  raw_attributes(termios.tcgetattr(self.fd), baud))
                # What the board sent before is kept: it may end in its prompt.
                termios.tcflush(self.fd, termios.TCOFLUSH)
            except termios.error as error:
                raise SerialError(f"{_shown(path)}: cannot set it to {baud} 8N1: "
                                  f"{error.args[-1]}") from None
        except BaseException:
            os.close(self.fd)
            raise
        self.path = path
        self.baud = baud

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(self, data, timeout=5.0):
        """Writes all of `data` within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"{_shown(self.path)}: could not send within {timeout:g} s")
            _, writable, _ = select.select([], [self.fd], [], left)
            if not writable:
                continue
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                continue
            except OSError as error:
                raise SerialError(f"{_shown(self.path)}: cannot write: {error.strerror}") \
                    from None

    def read_until(self, done, timeout, what="the board's answer", received=b""):
        """Reads until `done(bytes so far)` holds; returns all that was
        read. Timeout when it does not within `timeout` seconds; SerialError
        when the other side is gone (a pty whose emulator ended)."""
        deadline = time.monotonic() + timeout
        data = bytearray(received)
        while not done(bytes(data)):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"{what} did not come within {timeout:g} s", bytes(data))
            readable, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if not readable:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            except OSError as error:
                if error.errno == errno.EIO:
                    raise SerialError(f"{_shown(self.path)} was closed on the other side while "
                                      f"waiting for {what}") from None
                raise SerialError(f"{_shown(self.path)}: cannot read: {error.strerror}") \
                    from None
            if not chunk:
                raise SerialError(f"{_shown(self.path)} was closed on the other side while "
                                  f"waiting for {what}")
            data += chunk
        return bytes(data)


def _shown(path):
    return path if path.isprintable() else repr(path)[1:-1]
