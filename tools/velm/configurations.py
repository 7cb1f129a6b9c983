"""The configurations that velm-matrix rates: TARGET:COMPILER:FLAGS, or a
program built elsewhere, and the default set."""

import dataclasses
import hashlib
import os
import re
import shutil

from . import stats
from . import targets as presets
from .cli import Usage

# Flags and compilers reach the compiler through the build's shell: only
# characters that the shell takes literally may stand in them.
SAFE_TEXT_RE = re.compile(r"^[A-Za-z0-9_+=.,:/@% -]*$")


class Unusable(Exception):
    """A configuration that cannot be built, run or rated; the message says why."""


@dataclasses.dataclass
class Configuration:
    name: str
    target: str
    kind: str = "native"                 # or "emulated"
    compiler: str | None = None
    flags: str | None = None
    program: str | None = None
    command: list = dataclasses.field(default_factory=list)
    tools: dict = dataclasses.field(default_factory=dict)    # nm, objdump, size
    provenance: dict = dataclasses.field(default_factory=dict)
    count: int | None = None
    runs: list = dataclasses.field(default_factory=list)
    counts: dict | None = None           # instructions and calls per run
    size: dict | None = None
    failure: str | None = None
    note: str | None = None

    def rates(self):
        return [run["runs_per_second"] for run in self.runs]

    def rating(self):
        return stats.summary(self.rates()) if self.runs and not self.failure else None


# Targets and configurations.


def rated_targets():
    return {target.name: target for target in presets.targets() if target.rated}


def check_safe(what, text):
    if not SAFE_TEXT_RE.match(text):
        bad = sorted({c for c in text if not SAFE_TEXT_RE.match(c)})
        raise Usage(f"{what} '{text}' holds {' '.join(repr(c) for c in bad)}: flags reach the "
                    "compiler through the build's shell, so shell metacharacters are refused")


def parse_configuration(text, targets):
    parts = text.split(":", 2)
    if len(parts) != 3 or not all(parts[:2]):
        raise Usage(f"'{text}' is not TARGET:COMPILER:FLAGS (for example host:g++:-O2)")
    target, compiler, flags = parts
    if target not in targets:
        raise Usage(f"unknown target '{target}' in '{text}' (known: {', '.join(targets)})")
    check_safe("compiler", compiler)
    check_safe("flags", flags)
    kind = "emulated" if targets[target].emulated else "native"
    return Configuration(name=text, target=target, kind=kind, compiler=compiler, flags=flags,
                         provenance={"target": target, "compiler": compiler, "flags": flags})


def parse_program(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise Usage(f"--program takes NAME=PATH, not '{text}'")
    path = os.path.abspath(path)
    return Configuration(name=name, target="host", program=path,
                         provenance={"target": "host", "prebuilt": path})


def default_configurations(targets):
    chosen = []
    host = targets.get("host")
    if host:
        for compiler in ("g++", "clang++"):
            if shutil.which(compiler):
                chosen += [f"host:{compiler}:-O2", f"host:{compiler}:-O3"]
    for target in targets.values():
        if target.emulated and target.tools_present():
            chosen.append(f"{target.name}:{target.compiler}:-O2")
    return chosen


def build_folder(build_root, name):
    """A folder of its own for each configuration, also for names that
    differ only in punctuation."""
    slug = "".join(c if c.isalnum() or c in "+-_." else "_" for c in name).strip("_")[:60]
    return os.path.join(build_root, f"{slug}-{hashlib.sha256(name.encode()).hexdigest()[:8]}")


# Building and checking.
