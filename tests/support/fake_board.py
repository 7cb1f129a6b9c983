"""A board that is a thread on the other side of a pty pair: it speaks the
dialogue as a board does (CR LF line ends, echo, Enter as CR), rates each
count at a fixed number of cycles a run, takes that long in this host's time
between its start line and its end line (or as long at another clock), and
can be told to lie or stumble: a wrong final value, silence, no prompt until
a file exists (a reset), a report in pieces with pauses, or its own text in
place of the rating's two lines."""

import os
import pty
import threading
import time
import tty

import velm_program

ADDRESS = "536871000"


def start_line(count):
    """What a board prints after the echo of a count that it takes."""
    return f"\nExecution starts, {count} runs through Velmorain\n"


def report_text(count, cycles_per_run, clock_hz, wrong_value=False, rating=None):
    """What a board prints from its end line on, for `count` runs at
    `cycles_per_run` of its `clock_hz` (`rating(count, rate)`: the rating's
    lines in place of the right ones)."""
    text = velm_program.dialogue(count)[len(velm_program.BANNER + velm_program.PROMPT
                                             + start_line(count)):]
    text += velm_program.report(count).replace(velm_program.ADDRESS, ADDRESS)
    if wrong_value:
        text = text.replace("Int_Glob:            5", "Int_Glob:            6")
    seconds = count * cycles_per_run / clock_hz
    if seconds < 2:
        return text + velm_program.TOO_SMALL
    rate = count / seconds
    if rating:
        return text + rating(count, rate)
    return text + (f"Microseconds for one run through Velmorain: {1e6 / rate:6.1f} \n"
                   f"Velmorains per Second:                      {rate:.1f} \n\n")


class FakeBoard(threading.Thread):
    def __init__(self, clock_hz=16_000_000, cycles_per_run=640, wrong_value=False,
                 silent=False, wait_for=None, stall=False, once=False, noise=b"",
                 real_clock_hz=None, pauses=None, rating=None):
        super().__init__(daemon=True)
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        # The slave stays open here too, so that the pty lives while the
        # runner has not opened it yet.
        self.slave = slave
        self.clock_hz, self.cycles_per_run = clock_hz, cycles_per_run
        self.wrong_value, self.silent, self.wait_for = wrong_value, silent, wait_for
        self.stall = stall      # stops after the start line, as a board that hangs
        self.once = once        # does not ask again after its report
        self.noise = noise      # what a silent board sends: a wrong baud rate's bytes
        # The clock that it really runs at, in this host's time (default the
        # one it declares): the runs take their time before the report.
        self.real_clock_hz = real_clock_hz or clock_hz
        # (pieces, seconds): the report after the end line sent in that many
        # pieces, each after a pause of that many seconds.
        self.pauses = pauses
        # A function of the count and the true runs per second that gives the
        # rating's lines in place of the right ones.
        self.rating = rating
        self.counts = []
        self.stopping = threading.Event()

    def send(self, text):
        os.write(self.master, text.replace("\n", "\r\n").encode("latin-1"))

    start_line = staticmethod(lambda count: start_line(count))

    def report(self, count):
        """What the board prints from its end line on."""
        return report_text(count, self.cycles_per_run, self.clock_hz, self.wrong_value,
                           self.rating)

    def send_report(self, text):
        if not self.pauses:
            self.send(text)
            return
        pieces, seconds = self.pauses
        size = -(-len(text) // pieces)
        for start in range(0, len(text), size):
            time.sleep(seconds)
            if self.stopping.is_set():
                return
            self.send(text[start:start + size])

    def read_line(self):
        typed = b""
        while not self.stopping.is_set():
            try:
                byte = os.read(self.master, 1)
            except OSError:
                return None
            if not byte:
                return None
            if byte in b"\r\n":
                os.write(self.master, b"\r\n")
                return typed.decode("latin-1")
            os.write(self.master, byte)      # the echo
            typed += byte
        return None

    def run(self):
        if self.silent:
            if self.noise:
                os.write(self.master, self.noise)
            return
        while self.wait_for and not os.path.exists(self.wait_for):
            if self.stopping.is_set():
                return
            time.sleep(0.02)
        try:
            while not self.stopping.is_set():
                self.send(velm_program.BANNER + velm_program.PROMPT)
                line = self.read_line()
                if line is None:
                    return
                self.counts.append(int(line))
                self.send(self.start_line(int(line)))
                if self.stall:
                    return
                time.sleep(int(line) * self.cycles_per_run / self.real_clock_hz)
                self.send_report(self.report(int(line)))
                if self.once:
                    return
        except OSError:
            return

    def close(self):
        self.stopping.set()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
