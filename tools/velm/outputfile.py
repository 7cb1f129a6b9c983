"""A file that a command writes whole (a results page, a results file): the
place checked before anything is made, and the text written under a name of
its own beside it, then renamed, so that a write that fails leaves nothing
and a file that stood there before stays as it was."""

import errno
import os
import re
import secrets
import stat

from .cli import Usage
from .formats import shown_path


def checked(path, option, inputs=()):
    """The file that `option PATH` writes (a symbolic link's target), checked:
    a usage error (one line, status 2) where it cannot be written, is no
    regular file (a device or a FIFO is never replaced) or is one of the
    files read (`inputs`)."""
    shown = shown_path(path)
    if not path:
        raise Usage(f"{option} names no file")
    target = os.path.realpath(path)
    try:
        status = os.stat(target)
    except FileNotFoundError:
        status = None
    except OSError as error:
        raise Usage(f"{option} {shown} cannot be written: {error.strerror}") from None
    if status is not None and stat.S_ISDIR(status.st_mode):
        raise Usage(f"{option} {shown} is a folder, not a file")
    if status is not None and not stat.S_ISREG(status.st_mode):
        raise Usage(f"{option} {shown} is not a regular file")
    for given in inputs:
        try:
            if status is not None and os.path.samefile(target, given):
                raise Usage(f"{option} {shown} is one of the results files read")
        except OSError:
            continue
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise Usage(f"{option} {shown} cannot be written: no folder {shown_path(folder)}")
    try:
        descriptor, temporary = _temporary(target)
        os.close(descriptor)
        os.remove(temporary)
    except OSError as error:
        raise Usage(f"{option} {shown} cannot be written: {_no_new_file(folder, error)}") \
            from None
    return target


def _no_new_file(folder, error):
    """Why no file could be made in `folder`, which exists: a file system
    that takes none (the kernel's /proc) says "no such file"."""
    if error.errno == errno.ENOENT:
        kind = _file_system(folder)
        return (f"its folder {shown_path(folder)} takes no new file"
                + (f" (a {kind} file system)" if kind else ""))
    return f"no new file can be made in its folder {shown_path(folder)}: {error.strerror}"


def _file_system(folder):
    """The type of the file system that holds `folder` (proc, sysfs, ...),
    from the kernel's table of this process's mounts; None where unknown."""
    best, kind = None, None
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as file:
            for line in file:
                fields = line.split()
                if "-" not in fields[6:]:
                    continue
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
                # The last mount on a place is the one seen there.
                if (folder == point or folder.startswith(point.rstrip("/") + "/")) and \
                        (best is None or len(point) >= len(best)):
                    best, kind = point, fields[fields.index("-", 6) + 1]
    except (OSError, IndexError):
        return None
    return kind


def _temporary(target):
    """A new file beside `target`, with the mode that the umask gives."""
    folder, name = os.path.split(target)
    for _ in range(100):
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), temporary
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, "no free name for a temporary file beside it")


def write_whole(target, text, errors="strict"):
    """Writes `text` to `target` whole, or raises OSError and leaves nothing
    of it (a file that stood there before stays as it was)."""
    descriptor, temporary = _temporary(target)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", errors=errors) as file:
            file.write(text)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
