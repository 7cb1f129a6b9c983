"""The phases of one configuration: build, call structure, calls and
instructions per run, code size, rating."""

import json
import os
import shutil
import subprocess
import sys

from . import ROOT, counting, program
from . import targets as presets
from .configurations import Unusable, build_folder

CHECK_CALLS = os.path.join(ROOT, "tools", "velm-check-calls")


def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError:
        return None
    lines = (result.stdout or result.stderr).splitlines()
    return lines[0].strip() if lines else None


def first_error(output):
    """The first line that reads as an error, else the last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    errors = [line for line in lines if "error:" in line.lower() or "error " in line.lower()]
    return (errors[:1] or lines[-1:] or ["no output"])[0][:300]


def read_cache(build_dir):
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            if "=" in line and ":" in line.split("=", 1)[0] and not line.startswith(("//", "#")):
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":", 1)[0]] = value
    return cache


def compile_commands(build_dir):
    """The complete command of every unit of the program: the benchmark's
    two and the port's."""
    try:
        with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as file:
            entries = json.load(file)
    except (OSError, ValueError):
        return {}
    commands = {}
    for entry in entries:
        relative = os.path.relpath(entry.get("file", ""), ROOT)
        if relative.startswith(("src" + os.sep, "port" + os.sep)):
            commands[relative] = entry.get("command") or " ".join(entry.get("arguments", []))
    return commands


def build(config, build_root, targets):
    """Configures and builds one configuration; fills in its program, tools
    and provenance."""
    target = targets[config.target]
    if shutil.which(config.compiler) is None:
        raise Unusable(f"compiler '{config.compiler}' not found")
    if target.emulated and shutil.which(target.emulator) is None and \
            not os.environ.get("VELM_TARGET_RUNNER"):
        raise Unusable(f"{target.emulator} not found (scripts/install-deps {target.name})")
    build_dir = build_folder(build_root, config.name)
    steps = [
        ["cmake", "--preset", target.name, "-B", build_dir, "-DBUILD_TESTING=OFF",
         f"-DCMAKE_CXX_COMPILER={config.compiler}", f"-DCMAKE_CXX_FLAGS_RELEASE={config.flags}"],
        ["cmake", "--build", build_dir, "--target", "velm"],
    ]
    for step in steps:
        result = subprocess.run(step, cwd=ROOT, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            what = "configure" if step[1] == "--preset" else "build"
            raise Unusable(f"{what} failed: {first_error(result.stderr + result.stdout)}")
    cache = read_cache(build_dir)
    described = presets.build_description(build_dir)
    config.program = described["program"]
    config.command = described["command"]
    config.tools = {key: described[key] for key in ("nm", "objdump", "size")}
    compiler_path = cache.get("CMAKE_CXX_COMPILER", config.compiler)
    config.provenance.update({
        "compiler": compiler_path,
        "compiler_version": first_line([compiler_path, "--version"]),
        "flags": config.flags,
        "compile_commands": compile_commands(build_dir),
        "linker_flags": cache.get("CMAKE_EXE_LINKER_FLAGS", ""),
        "build_dir": build_dir,
    })
    if target.emulated:
        config.provenance["emulator"] = target.emulator
        config.provenance["emulator_version"] = first_line([target.emulator, "--version"])


def prepare(config, build_root, targets):
    if config.program is None:
        build(config, build_root, targets)
        return
    if not os.access(config.program, os.X_OK):
        raise Unusable(f"program {config.program} not found")
    config.command = [config.program]
    config.tools = {"nm": "nm", "objdump": "objdump", "size": "size"}


def check_calls(config):
    result = subprocess.run([sys.executable, CHECK_CALLS, "--objdump", config.tools["objdump"],
                             config.program], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        faults = [line.split(": ", 2)[-1] for line in result.stderr.splitlines() if line.strip()]
        raise Unusable(f"call structure: {shown(faults)}")


def shown(faults):
    return ("; ".join(faults[:3]) + (f" (+{len(faults) - 3} more)" if len(faults) > 3 else "")
            or "check failed")


def count(config, timeout):
    """Instructions and calls per run; a run whose calls differ from the
    workload's is a failure, whatever its report says."""
    emulated = config.kind == "emulated"
    if not emulated and not shutil.which("valgrind"):
        config.note = "valgrind not installed: instructions and calls not counted"
        return
    try:
        counts = counting.counts_per_run(config.command, config.program, config.tools.get("nm"), emulated,
                                   timeout=timeout)
    except counting.CountingFailed as error:
        raise Unusable(f"counting: {error}") from None
    faults = counting.call_faults(counts.calls)
    if faults:
        raise Unusable(f"calls per run: {shown(faults)}")
    config.counts = {"instructions_per_run": round(counts.instructions, 2),
                     "own_instructions_per_run": {k: round(v, 2) for k, v in counts.own.items()},
                     "calls_per_run": counts.calls}


def code_size(config):
    """The bytes of the workload's own code (the routines and main), from the
    symbol table, and the image's sections."""
    size = {}
    try:
        symbols = subprocess.run([config.tools["nm"], "--defined-only", "-S", "-C", config.program],
                                 capture_output=True, text=True, check=True).stdout
        workload = 0
        for line in symbols.splitlines():
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[2] in "Tt" and \
                    counting.function_name(fields[3]) in counting.ROUTINES + ("main",):
                workload += int(fields[1], 16)
        size["workload_code_bytes"] = workload
        text, data, bss = program.image_sections(config.tools["size"], config.program)
        size.update(text=text, data=data, bss=bss)
    except (OSError, subprocess.CalledProcessError, IndexError, ValueError):
        return None
    return size


def rate(config, args, say):
    try:
        config.count, config.runs = program.measure(config.command, args.min_seconds, args.repeat,
                                               timeout=args.timeout, progress=say)
    except program.Invalid as error:
        raise Unusable(str(error)) from None
    except subprocess.TimeoutExpired:
        raise Unusable(f"a run did not end within {args.timeout:g} s") from None
    reached = min(config.count / rate for rate in config.rates())
    if reached < args.min_seconds:
        config.note = (f"the largest count ({config.count}) reached {reached:.1f} s, not the "
                       f"{args.min_seconds:g} s asked")


# Figures.
