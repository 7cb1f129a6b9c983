"""The configurations that velm-matrix rates: TARGET:COMPILER:FLAGS, or a
program built elsewhere, and the default set (bench/measure makes one of
each preset it measures)."""

import contextlib
import dataclasses
import fcntl
import hashlib
import os
import re
import shutil
import subprocess

from . import stats
from . import targets as presets
from .cli import Usage

# Flags and compilers reach the compiler through the build's shell: only
# characters that the shell takes literally may stand in them.
SAFE_TEXT_RE = re.compile(r"[A-Za-z0-9_+=.,:/@% -]*")


# What is found out about a configuration, in order. "calls" and
# "instructions" come from one counting run; "report" is the validation of
# the report's values; "rating" the timed runs.
PHASES = ("build", "call_structure", "calls", "instructions", "size", "report", "rating")


class Unusable(Exception):
    """A phase of a configuration failed; the message says why."""


@dataclasses.dataclass(eq=False)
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
    failure: str | None = None          # "PHASE: why" of the first phase that failed
    note: str | None = None
    phases: dict = dataclasses.field(default_factory=dict)   # name -> {"status", "detail"}
    failed_phase: str | None = None
    timed: bool = False                  # its runs per second are measured
    startup_seconds: float | None = None
    logs: dict = dataclasses.field(default_factory=dict)    # what failed -> its whole stderr
    startup_cycles: int | None = None    # counted, where the host offers a cycle counter
    host_clock: dict | None = None       # clock, cycles per run, per MHz of a native rating
    copies: dict | None = None           # the runs of several copies at once (--copies)
    board_figures: dict | None = None    # a board's clock and what it gives (velm-board)
    # Where it is built: None, a folder of its own under the build root, with
    # its compiler and flags; else a preset's own folder (bench/measure's),
    # built as the preset stands, or read as it was built with `as_built`.
    build_dir: str | None = None
    as_built: bool = False
    build_targets: tuple = ("velm",)
    bare_metal: bool = False             # an image without an operating system
    counted: object = None               # counts.Counts as counted, before `counts` rounds them

    def rates(self):
        return [run["runs_per_second"] for run in self.runs]

    def rating(self):
        return stats.summary(self.rates()) if self.runs and not self.failure else None

    def set_phase(self, name, status, detail=None):
        """Records a phase's result; the first phase to fail names the failure."""
        self.phases[name] = {"status": status, "detail": detail}
        if status == "FAILED" and (self.failed_phase is None or
                                   PHASES.index(name) < PHASES.index(self.failed_phase)):
            self.failed_phase = name
            self.failure = f"{name}: {detail}"

    def phase_ok(self, name):
        return self.phases.get(name, {}).get("status") == "ok"



def rated_targets():
    return {target.name: target for target in presets.targets() if target.rated}


def check_safe(what, text):
    if not SAFE_TEXT_RE.fullmatch(text):
        bad = sorted({c for c in text if not SAFE_TEXT_RE.fullmatch(c)})
        if any(not c.isprintable() for c in bad):
            raise Usage(f"{what} {text!r} holds a control character ("
                        f"{' '.join(repr(c) for c in bad if not c.isprintable())}): refused")
        raise Usage(f"{what} {text!r} holds {' '.join(repr(c) for c in bad)}: flags reach the "
                    "compiler through the build's shell, so shell metacharacters are refused")


def parse_configuration(text, targets):
    parts = text.split(":", 2)
    if len(parts) != 3 or not all(parts[:2]):
        raise Usage(f"{text!r} is not TARGET:COMPILER:FLAGS (for example host:g++:-O2)")
    target, compiler, flags = parts
    boards = {each.name for each in presets.targets() if each.board}
    if target in boards and target not in targets:
        raise Usage(f"{target!r} in {text!r} is a board's preset: its image talks over a serial "
                    f"port and never exits; measure it with tools/velm-board {target}")
    if target not in targets:
        raise Usage(f"{text!r}: {presets.unknown_name(target, targets)}")
    check_safe("compiler", compiler)
    check_safe("flags", flags)
    if shutil.which(compiler) is None:
        raise Usage(f"compiler '{compiler}' of {text!r} not found")
    refused = compiler_refusal(compiler, targets[target])
    if refused:
        raise Usage(f"compiler '{compiler}' of {text!r} {refused}")
    emulator = targets[target].emulator
    if targets[target].emulated and not os.environ.get("VELM_TARGET_RUNNER") and \
            (not emulator or shutil.which(emulator) is None):
        raise Usage(f"emulator '{emulator}' of {text!r} not found "
                    f"(scripts/install-deps {target})")
    kind = "emulated" if targets[target].emulated else "native"
    return Configuration(name=text, target=target, kind=kind, compiler=compiler, flags=flags,
                         provenance={"target": target, "compiler": compiler, "flags": flags})


def is_clang(compiler):
    """A compiler whose file name says Clang (clang++, clang++-19), which
    the targets' toolchain files build with on the target's GCC libraries."""
    return "clang" in os.path.basename(compiler)


def clang_compiler():
    """The Clang of the default measurements: Debian's newest that the
    presets install (clang++-19), else the plain clang++; None without one."""
    return next((name for name in ("clang++-19", "clang++") if shutil.which(name)), None)


def _ask(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return result.stdout if result.returncode == 0 else None


def compiler_refusal(compiler, target):
    """Why `compiler` cannot build for `target`, or None: a Clang must have
    the target's architecture among its backends; a GCC (any other name)
    must be one for the target's triple, as its -dumpmachine says (the
    host's, for the host)."""
    if target.emulated and target.gcc_triple is None:
        return None
    wanted = target.gcc_triple or _ask(["g++", "-dumpmachine"]) or ""
    wanted = wanted.strip()
    architecture = wanted.split("-")[0]
    if is_clang(compiler):
        backends = _ask([compiler, "--print-targets"])
        if backends is None:
            return "does not answer --print-targets"
        names = {line.split()[0] for line in backends.splitlines()[1:] if line.strip()}
        llvm = {"x86_64": "x86-64", "riscv64": "riscv64", "riscv32": "riscv32"}.get(
            architecture, architecture)
        if wanted and llvm not in names:
            return f"has no backend for {target.name} ({wanted}): refused"
        return None
    machine = (_ask([compiler, "-dumpmachine"]) or "").strip()
    if not machine:
        return "does not answer -dumpmachine: refused"
    if wanted and machine != wanted:
        return (f"builds for {machine}, not for {target.name} ({wanted}): name "
                f"{wanted}-g++ or a clang++")
    return None


def parse_program(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise Usage(f"--program takes NAME=PATH, not {text!r}")
    if not text.isprintable() or "|" in name:
        raise Usage(f"--program {text!r} holds a control character or '|': refused")
    path = os.path.abspath(path)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise Usage(f"--program {name}: {path} is not an executable file")
    return Configuration(name=name, target="host", program=path,
                         provenance={"target": "host", "prebuilt": path})


def host_baseline(targets):
    """The host's -O2 build with the host preset's compiler: the baseline of
    programs named without configurations."""
    host = targets.get("host")
    if host is None:
        raise Usage("no host target in CMakePresets.json to rate the programs against")
    return f"host:{host.compiler or 'g++'}:-O2"


def chosen_configurations(named, programs, targets, skipped=None):
    """The configurations of a run: those named, else the host's -O2 build
    when only programs are named, else the default set (what it leaves out,
    with why, added to `skipped`); then the programs."""
    if not named:
        named = [host_baseline(targets)] if programs else \
            default_configurations(targets, skipped)
    configs = [parse_configuration(text, targets) for text in named]
    configs += [parse_program(text) for text in programs]
    if not configs:
        raise Usage("no configuration given and no compiler found for the default set")
    names = [config.name for config in configs]
    if len(set(names)) != len(names):
        raise Usage("each configuration may be named once")
    return configs


def default_configurations(targets, skipped=None):
    """The default set: g++ and clang++ at -O2 and -O3 on the host, every
    other target at -O2, and Clang's -O2 beside GCC's on the targets whose
    presets ask for it ("clang"); those whose tools are missing are added to
    `skipped` as (configurations, why)."""
    chosen = []
    skipped = [] if skipped is None else skipped
    host = targets.get("host")
    if host:
        for compiler in ("g++", "clang++"):
            if shutil.which(compiler):
                chosen += [f"host:{compiler}:-O2", f"host:{compiler}:-O3"]
            else:
                skipped.append((f"host:{compiler}:-O2 and -O3", f"{compiler} is not installed"))
    clang = clang_compiler()
    for target in targets.values():
        if not target.emulated:
            continue
        if target.tools_present():
            chosen.append(f"{target.name}:{target.compiler}:-O2")
            # Beside GCC's, Clang's on the cores that the presets name.
            if target.clang and clang:
                chosen.append(f"{target.name}:{clang}:-O2")
            elif target.clang:
                skipped.append((f"{target.name}:clang++:-O2",
                                f"clang++ is not installed (scripts/install-deps {target.name})"))
            continue
        missing = [tool for tool in (target.compiler, target.emulator)
                   if not (tool and shutil.which(tool))]
        why = f"{' and '.join(map(str, missing))} not installed (scripts/install-deps {target.name})"
        skipped.append((f"{target.name}:{target.compiler}:-O2", why))
        # Clang builds on the GCC's libraries and runs on the same emulator.
        if target.clang:
            skipped.append((f"{target.name}:{clang or 'clang++'}:-O2", why))
    return chosen


def build_folder(build_root, name):
    """A folder of its own for each configuration, also for names that
    differ only in punctuation."""
    slug = "".join(c if c.isalnum() or c in "+-_." else "_" for c in name).strip("_")[:60]
    return os.path.join(build_root, f"{slug}-{hashlib.sha256(name.encode()).hexdigest()[:8]}")


def log_files(config):
    """{what failed: the file beside results.json that keeps its whole
    standard error}: a failure's reason shows only the line that says why."""
    slug = os.path.basename(build_folder("", config.name))
    return {what: f"{slug}.{what}.stderr.txt" for what in sorted(config.logs)}


@contextlib.contextmanager
def locked_folder(folder, waiting=None):
    """Holds the lock of a build folder (a file in it), waiting for a
    concurrent run that holds it: two runs never build in one folder at once."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".velm-build.lock"), "a", encoding="utf-8") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if waiting:
                waiting()
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
