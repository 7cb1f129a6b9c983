"""What a command shows on a terminal: tables in plain columns that fit a
width (160 by default), and progress as one line that updates itself on a
terminal, or as plain lines where standard error is a file or a pipe."""

import os
import sys
import textwrap
import threading

from . import formats

WIDTH = 160
RIGHT, LEFT = ">", "<"
GAP = "  "


def cut(text, room):
    """`text` cut to `room` characters, its end marked."""
    return text if len(text) <= room else text[:max(room - 1, 0)] + "…"


def columns_table(columns, rows, width=WIDTH, shrink=((-1, 15), (0, 24), (-1, 8))):
    """Lines of a table in plain columns: `columns` are (heading, alignment),
    a heading of two lines split by a line break; `rows` lists of cell texts.
    A column empty in every row is left out. Where the table is wider than
    `width`, the columns of `shrink` are cut in turn, each (index, down to
    so many characters; by default the status, then the name), their cells'
    ends marked."""
    kept = [index for index in range(len(columns)) if any(row[index] for row in rows)]
    headings = [columns[index][0].split("\n") for index in kept]
    depth = max(len(heading) for heading in headings)
    headings = [[""] * (depth - len(heading)) + heading for heading in headings]
    aligns = [columns[index][1] for index in kept]
    # A text from a file shows its control characters escaped: none reaches
    # the terminal, none breaks a row.
    table = [[formats.shown_path(row[index]) for index in kept] for row in rows]
    widths = [max([len(line) for line in headings[n]] + [len(row[n]) for row in table])
              for n in range(len(kept))]
    for index, least in shrink:
        index %= len(columns)
        over = sum(widths) + len(GAP) * (len(widths) - 1) - width
        if over > 0 and index in kept:
            at = kept.index(index)
            widths[at] = max(widths[at] - over, min(widths[at], least))

    def line(cells):
        texts = [f"{cut(text, size):{align}{size}}"
                 for text, size, align in zip(cells, widths, aligns)]
        return GAP.join(texts).rstrip()
    return ([line([heading[level] for heading in headings]) for level in range(depth)]
            + [GAP.join("-" * size for size in widths)] + [line(r) for r in table])


def wrapped(text, width=WIDTH, indent=""):
    """A paragraph in lines of at most `width` characters."""
    return textwrap.wrap(formats.shown_path(text), width, subsequent_indent=indent,
                         break_on_hyphens=False, break_long_words=True) or [""]


class Progress:
    """A command's progress on standard error. On a terminal, `status` shows
    one line that each call replaces, cut to the terminal's width; elsewhere
    each status is a plain line. `note` writes a line that stays (a warning,
    a failure), above the status line. Safe from several threads."""

    def __init__(self, name, stream=None):
        self.name, self._stream = name, stream
        self._lock = threading.Lock()
        self._shown = ""            # the status line on the terminal, if any

    @property
    def stream(self):
        return self._stream if self._stream is not None else sys.stderr

    def terminal(self):
        try:
            return self.stream.isatty()
        except (AttributeError, ValueError, OSError):
            return False

    def _columns(self):
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
        # A terminal that tells no size (0) is taken as 80 columns wide.
        return min(columns, WIDTH) if columns > 0 else 80

    def _write(self, text):
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError, AttributeError):
            pass

    def status(self, message):
        with self._lock:
            if not self.terminal():
                self._write(f"{self.name}: {message}\n")
                return
            # The cursor stays at the line's end: the last column is left free
            # so that no terminal wraps it.
            self._shown = cut(f"{self.name}: {message}".replace("\n", " "), self._columns() - 1)
            self._write("\r" + self._shown + "\x1b[K")

    def note(self, message):
        with self._lock:
            clear = "\r\x1b[K" if self._shown else ""
            self._write(f"{clear}{self.name}: {message}\n"
                        + (self._shown if self._shown else ""))

    def done(self):
        """Takes the status line away, so that what follows starts on a clean line."""
        with self._lock:
            if self._shown:
                self._write("\r\x1b[K")
                self._shown = ""
