"""A run's results folder, written again as the run goes, with the whole
standard error of what failed beside its files.

Its files are found, not listed: every module of the views package that
names a file of the folder is one. Such a module holds

    FOLDER_FILE = "results.md"          # the file's name
    FOLDER_ORDER = 1                    # its place: written and named in this order
    FOLDER_WORDS = "results.md with ..." # optional: how the run's last line names it
    def folder_text(configs, baseline, provenance): ...   # the file's text

Today they are table (results.md), results_json (results.json) and chart
(chart.svg). A new format is a new module of that form, and nothing else."""

import fcntl
import importlib
import os
import pkgutil
import sys
import tempfile

from ..cli import Usage
from ..configurations import log_files


def folder_formats():
    """The modules of the views package that write a file of the results
    folder, in their FOLDER_ORDER (then by file name). Found afresh on each
    call, among the modules on the package's path."""
    package = sys.modules[__package__]
    found = []
    for info in pkgutil.iter_modules(package.__path__):
        module = importlib.import_module(f"{__package__}.{info.name}")
        if hasattr(module, "FOLDER_FILE"):
            found.append(module)
    return sorted(found, key=lambda module: (module.FOLDER_ORDER, module.FOLDER_FILE))


def folder_files():
    """The names of the results folder's files, in their order."""
    return tuple(module.FOLDER_FILE for module in folder_formats())


def folder_words():
    """How the run's last line names the folder's files."""
    return ", ".join(getattr(module, "FOLDER_WORDS", module.FOLDER_FILE)
                     for module in folder_formats())


def write_results(out_dir, configs, baseline, provenance):
    """Writes every file of the folder through temporary names, so that an
    interrupted write leaves the last complete ones."""
    for module in folder_formats():
        _write_file(os.path.join(out_dir, module.FOLDER_FILE),
                    module.folder_text(configs, baseline, provenance))


def _write_file(path, text):
    """Through a temporary name, so that an interrupted write leaves the last
    complete file."""
    with open(path + ".tmp", "w", encoding="utf-8", errors="replace") as file:
        file.write(text)
    os.replace(path + ".tmp", path)


def prepare_out(path, force):
    """Checks a results folder named by the user before any run; returns
    (path, created)."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Usage(f"--out {path} is a file, not a folder")
    created = False
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        os.mkdir(path)
        created = True
    except FileExistsError:
        if not os.path.isdir(path):
            raise Usage(f"--out {path} is a file, not a folder") from None
    except OSError as error:
        raise Usage(f"--out {path} cannot be created: {error.strerror}") from None
    if not created and os.listdir(path) and not force:
        raise Usage(f"--out {path} already holds files: name a new folder, or add --force to "
                    "overwrite them")
    _check_writable(path)
    return path, created


def _check_writable(path):
    try:
        with tempfile.NamedTemporaryFile(dir=path, prefix=".velm-probe-"):
            pass
    except OSError as error:
        raise Usage(f"--out {path} cannot be written: {error.strerror}") from None


def new_folder(parent, stem):
    """A folder of its own under `parent`, created exclusively: `stem`, or
    `stem-2`, `stem-3`, ... when another run took the name first."""
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as error:
        raise Usage(f"cannot create {parent}: {error.strerror}") from None
    for number in range(1, 10000):
        path = os.path.join(parent, stem if number == 1 else f"{stem}-{number}")
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue
        except OSError as error:
            raise Usage(f"cannot create {path}: {error.strerror}") from None
    raise Usage(f"no free folder name under {parent} for {stem}")


class Output:
    """A run's results folder: held by this run alone (a lock on the
    folder), written as the run goes; removed on request only when this run
    created it and it holds nothing but this run's own files."""

    def __init__(self, path, created):
        self.path = path
        self.created = created
        self.written = set()
        self._fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._fd)
            raise Usage(f"--out {path} is being written by another run") from None

    @classmethod
    def claim(cls, out, force, default_parent, stem):
        if out:
            return cls(*prepare_out(out, force))
        path = new_folder(default_parent, stem)
        _check_writable(path)
        return cls(path, True)

    def write(self, configs, baseline, provenance):
        # The whole standard error of what failed, before the files that name it.
        for config in configs:
            for what, name in log_files(config).items():
                self.written.add(name)
                _write_file(os.path.join(self.path, name), config.logs[what])
        self.written.update(folder_files())
        write_results(self.path, configs, baseline, provenance)

    def remove_if_own(self):
        """Removes the folder if this run created it and it holds only this
        run's files; returns whether it did."""
        if not self.created:
            return False
        own = self.written | {name + ".tmp" for name in self.written}
        try:
            present = set(os.listdir(self.path))
            if not present <= own:
                return False
            for name in present:
                os.remove(os.path.join(self.path, name))
            os.rmdir(self.path)
        except OSError:
            return False
        return True

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
