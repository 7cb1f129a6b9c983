"""The phases of one configuration: build, call structure, calls and
instructions per run, code size, the report's values, rating. Each keeps its
result in the configuration; a figure obtained stays when a later phase fails."""

import datetime
import json
import os
import re
import shutil
import subprocess
import time

from . import ROOT, callcheck, hostclock, image, processes, program, running
from . import copies as copies_module
from . import targets as presets
from .configurations import Unusable, build_folder, locked_folder
from .counts import CountingFailed, workload_faults
from .processes import first_line
from .symbols import function_name
from .workload import ROUTINES

# A compiler's or linker's own error line: "g++: error: ...", "file.cpp:3:1:
# error: ...", "cc1plus: fatal error: ..."; not CMake's "CMake Error at" nor
# make's "*** [...] Error 1".
COMPILER_ERROR_RE = re.compile(r"(^|[\s:])(fatal )?error: \S")


def compiler_error(text):
    for line in text.splitlines():
        line = line.strip()
        if COMPILER_ERROR_RE.search(line):
            return line
    return None


def first_error(output, build_dir=None):
    """Why a configure or build failed: the compiler's own first error line,
    from the output or from CMake's logs of its test compilations; else
    CMake's own message, else the last line."""
    found = compiler_error(output)
    for log in ("CMakeError.log", "CMakeConfigureLog.yaml"):
        if found or not build_dir:
            break
        try:
            with open(os.path.join(build_dir, "CMakeFiles", log), encoding="utf-8",
                      errors="replace") as file:
                found = compiler_error(file.read())
        except OSError:
            pass
    if found:
        return found[:300]
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if line.startswith("CMake Error") and index + 1 < len(lines):
            return f"{line} {lines[index + 1]}"[:300]
    return (lines[-1:] or ["no output"])[0][:300]


def read_cache(build_dir):
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            if "=" in line and ":" in line.split("=", 1)[0] and not line.startswith(("//", "#")):
                key, value = line.rstrip("\n").split("=", 1)
                cache[key.split(":", 1)[0]] = value
    return cache


def stale_cache(build_dir):
    """Whether the build folder's CMake cache names a compiler that no longer
    exists (a changed PATH, an upgraded toolchain): its configure would fail
    for ever, so it is configured afresh."""
    try:
        cache = read_cache(build_dir)
    except OSError:
        return False
    compilers = [cache.get(key) for key in ("CMAKE_CXX_COMPILER", "CMAKE_C_COMPILER")]
    return any(compiler and os.path.isabs(compiler) and not os.path.exists(compiler)
               for compiler in compilers)


def configure_command(preset, build_dir, *options):
    """cmake's configure of `preset` in `build_dir`, afresh where its cache is stale."""
    return (["cmake", "--preset", preset, "-B", build_dir, *options]
            + (["--fresh"] if stale_cache(build_dir) else []))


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


def build(config, build_root, run_dir, targets, say=None):
    """Configures and builds one configuration in its folder, under the
    folder's lock, and copies the program into this run's own folder, so
    that a concurrent run may rebuild the folder meanwhile; fills in its
    program, tools and provenance. A folder of its own is configured with
    the configuration's compiler and flags; a preset's own folder as the
    preset stands, and one taken as it was built is only read."""
    target = targets[config.target]
    build_dir = config.build_dir or build_folder(build_root, config.name)
    if config.as_built:
        describe(config, target, build_dir, run_dir)
        return
    waiting = (lambda: say("waiting for another run's build in " + build_dir)) if say else None
    options = [] if config.build_dir else [
        "-DBUILD_TESTING=OFF", f"-DCMAKE_CXX_COMPILER={config.compiler}",
        f"-DCMAKE_CXX_FLAGS_RELEASE={config.flags}"]
    with locked_folder(build_dir, waiting):
        steps = [configure_command(target.name, build_dir, *options),
                 ["cmake", "--build", build_dir, "--target", *config.build_targets]]
        for step in steps:
            try:
                result = processes.run(step, cwd=ROOT, encoding="utf-8")
            except OSError as error:
                raise Unusable(f"cannot run cmake: {error.strerror}") from None
            if result.returncode != 0:
                what = "configure" if step[1] == "--preset" else "build"
                raise Unusable(f"{what} failed: "
                               f"{first_error(result.stderr + result.stdout, build_dir)}")
        describe(config, target, build_dir, run_dir)


def describe(config, target, build_dir, run_dir):
    """The program (copied into this run's folder), its command, tools and
    provenance, from what CMake wrote in the build folder."""
    try:
        cache = read_cache(build_dir)
    except FileNotFoundError:
        # A folder given as built that holds only CMake's description.
        cache = {}
    description = presets.build_description(build_dir)
    own = os.path.join(run_dir, os.path.basename(build_dir))
    os.makedirs(own, exist_ok=True)
    config.program = shutil.copy2(description["program"], own)
    config.command = description["emulator"] + [config.program]
    config.tools = {key: description[key] for key in ("nm", "objdump", "size")}
    config.tools["cycle_model"] = description.get("cycle_model")
    config.bare_metal = bool(description.get("bare_metal"))
    compiler_path = cache.get("CMAKE_CXX_COMPILER", config.compiler)
    config.provenance.update({
        "compiler": compiler_path,
        "compiler_version": first_line([compiler_path, "--version"]) if compiler_path else None,
        "flags": config.flags,
        "compile_commands": compile_commands(build_dir),
        "linker_flags": cache.get("CMAKE_EXE_LINKER_FLAGS", ""),
        "build_dir": build_dir,
    })
    if target.emulated:
        config.provenance["emulator"] = target.emulator
        config.provenance["emulator_version"] = first_line([target.emulator, "--version"])


def prepare(config, build_root, run_dir, targets, say=None):
    if config.program is None:
        build(config, build_root, run_dir, targets, say)
        return
    if not os.access(config.program, os.X_OK):
        raise Unusable(f"program {config.program} not found")
    config.command = [config.program]
    config.tools = {"nm": "nm", "objdump": "objdump", "size": "size"}


def check_calls(config):
    """The machine code's call structure (velm-check-calls' check)."""
    try:
        faults = callcheck.program_faults(
            config.program, config.tools["objdump"],
            run=lambda command: processes.run(command, encoding="utf-8"))
    except callcheck.Undisassembled as error:
        raise Unusable(str(error)) from None
    if faults:
        raise Unusable(shown(faults))


def shown(faults):
    return ("; ".join(faults[:3]) + (f" (+{len(faults) - 3} more)" if len(faults) > 3 else "")
            or "check failed")


def count(config, timeout):
    """Instructions and calls per run: the phases "instructions" and "calls".
    A run whose calls differ from the workload's fails "calls", whatever its
    report says; its instructions are kept."""
    emulated = config.kind == "emulated"
    if not emulated and not shutil.which("valgrind"):
        config.note = "valgrind not installed: instructions and calls not counted"
        for phase in ("calls", "instructions"):
            config.set_phase(phase, "skipped", "valgrind not installed")
        return
    try:
        counts = running.counts_per_run(config.command, config.program, config.tools.get("nm"),
                                        emulated, timeout=timeout,
                                        cycle_model=config.tools.get("cycle_model"),
                                        objdump=config.tools.get("objdump"))
    except CountingFailed as error:
        for phase in ("calls", "instructions"):
            config.set_phase(phase, "FAILED", f"counting: {error}")
        if error.stderr:
            config.logs["counting"] = error.stderr
        return
    config.counted = counts
    config.counts = {"instructions_per_run": round(counts.instructions, 2),
                     "own_instructions_per_run": {k: round(v, 2) for k, v in counts.own.items()},
                     "calls_per_run": counts.calls,
                     # Estimated from the core's published timings, where it has a model.
                     "cycles": counts.cycles.to_dict(counts.instructions) if counts.cycles
                     else None}
    config.set_phase("instructions", "ok")
    calls_phase(config, counts)


def calls_phase(config, counts):
    """The phase "calls" of `counts`, one run's: FAILED, naming the first
    faults, where its calls or its stores fall short of the workload's
    (counts.workload_faults). Its faults, one line each."""
    faults = workload_faults(counts)
    config.set_phase("calls", "FAILED" if faults else "ok", shown(faults) if faults else None)
    return faults


def code_size(config):
    """The bytes of the workload's own code (the routines and main), from the
    symbol table, and the image's sections."""
    config.size = image_size(config.tools["nm"], config.tools["size"], config.program)


def image_size(nm, size_tool, path):
    """{workload_code_bytes, text, data, bss} of the program at `path`."""
    try:
        symbols = processes.run([nm, "--defined-only", "-S", "-C", path])
        if symbols.returncode != 0:
            raise Unusable(f"{nm} failed: {symbols.stderr.strip()[:200]}")
        workload = 0
        for line in symbols.stdout.splitlines():
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[2] in "Tt" and \
                    function_name(fields[3]) in ROUTINES + ("main",):
                workload += int(fields[1], 16)
        text, data, bss = program.image_sections(size_tool, path)
    except (OSError, subprocess.CalledProcessError, IndexError, ValueError) as error:
        raise Unusable(f"cannot read the program's symbols and sections: {error}") from None
    return {"workload_code_bytes": workload, "text": text, "data": data, "bss": bss}


def check_report(config, timeout):
    """A run of one: the report's values against velm's table; its processor
    time is the start-up that the clock check subtracts."""
    try:
        config.startup_seconds = program.check_report(config.command, timeout)
    except program.Invalid as error:
        if error.stderr:
            config.logs["report"] = error.stderr
        raise Unusable(str(error)) from None
    except subprocess.TimeoutExpired:
        raise Unusable(f"a run of one did not end within {timeout:g} s") from None


def phase(config, name, action, *arguments):
    """Runs one phase; its result goes into the configuration, with the
    seconds it took."""
    started = time.monotonic()
    try:
        action(*arguments)
        config.set_phase(name, "ok")
    except Unusable as error:
        config.set_phase(name, "FAILED", str(error))
    except (OSError, ValueError, KeyError) as error:
        # A build folder or program that cannot be read as expected.
        config.set_phase(name, "FAILED", f"{type(error).__name__}: {error}")
    config.phases[name]["seconds"] = round(time.monotonic() - started, 2)
    return config.phases[name]["status"] == "ok"


def static_phases(config, build_root, run_dir, targets, timeout, time_emulated, say):
    """Every phase but the rating, which is timed and comes later, serially."""
    config.provenance["rated_at"] = datetime.datetime.now().astimezone().isoformat(
        timespec="seconds")
    say("building" if config.program is None else "checking the program")
    if not phase(config, "build", prepare, config, build_root, run_dir, targets, say):
        for name in ("call_structure", "calls", "instructions", "size", "report", "rating"):
            config.set_phase(name, "skipped", "not built")
        return
    # What its instructions are, so that no ratio of instructions is read
    # across instruction sets as if it compared.
    try:
        config.provenance["instruction_set"] = image.architecture(config.program)
    except image.Unreadable:
        config.provenance["instruction_set"] = None
    phase(config, "call_structure", check_calls, config)
    say("counting instructions and calls per run")
    started = time.monotonic()
    count(config, timeout)
    for name in ("calls", "instructions"):
        config.phases[name]["seconds"] = round(time.monotonic() - started, 2)
    phase(config, "size", code_size, config)
    phase(config, "report", check_report, config, timeout)
    if config.kind == "emulated" and not time_emulated:
        config.set_phase("rating", "skipped", "emulated: counted, not timed (--time-emulated "
                                              "times the emulator)")
    elif config.failure:
        config.set_phase("rating", "skipped", f"{config.failed_phase} failed")
    else:
        config.timed = True


def on_a_board(config):
    """Run on real hardware through VELM_TARGET_RUNNER: its clock is the
    board's, which this system does not count."""
    return config.kind == "emulated" and bool(os.environ.get("VELM_TARGET_RUNNER"))


def rate_rounds(configs, cpu, shuffle, say, *, min_seconds, repeat, timeout, clock=None,
                counter=None, copies=None):
    """The timed runs, serially: each configuration calibrated to runs of
    `min_seconds` or more, then `repeat` rounds, each once a round in an
    order shuffled each round, every run pinned to processor `cpu` and given
    `timeout` seconds. A failing configuration leaves the rounds.
    `clock` (a hostclock.MeasuredClock) is probed before and after each
    round; `counter` (a hostclock.CycleCounter) counts each rated run's
    cycles; with `copies` (the processors of K copies), each native
    configuration also runs K copies at once each round, interleaved with
    its single runs."""
    live = []
    for position, config in enumerate(configs, start=1):
        def progress(what, config=config, position=position):
            say(config, f"calibrating ({position} of {len(configs)}): {what}")
        try:
            config.count = program.calibrate(
                program.probe(config.command, timeout, cpu), min_seconds,
                config.startup_seconds, progress=progress)
            if counter is not None and config.kind == "native":
                config.startup_cycles = program.startup_cycles(config.command, counter,
                                                               timeout, cpu)
            live.append(config)
        except program.Invalid as error:
            config.set_phase("rating", "FAILED", f"calibration: {error}")
            if error.stderr:
                config.logs["rating"] = error.stderr
        except subprocess.TimeoutExpired:
            config.set_phase("rating", "FAILED", f"a probe did not end within {timeout:g} s")
    for round_number in range(1, repeat + 1):
        if clock:
            say(None, f"round {round_number}: measuring the clock before it")
            clock.take(round_number, "before")
        order = [(config, "single") for config in live]
        if copies:
            order += [(config, "copies") for config in live if config.kind == "native"]
        shuffle(order)
        for config, mode in order:
            if config not in live:
                continue
            if mode == "copies":
                rate_copies(config, copies, round_number, say, live, min_seconds=min_seconds,
                            repeat=repeat, timeout=timeout)
                continue
            say(config, f"round {round_number} of {repeat} ({config.count} runs)")
            counted = ({"counter": counter, "startup_cycles": config.startup_cycles}
                       if counter is not None and config.startup_cycles is not None else {})
            try:
                config.count, figures = program.rated_run_at_least(
                    config.command, config.count, min_seconds, config.startup_seconds,
                    timeout, cpu, check_clock=not on_a_board(config), **counted)
            except program.Invalid as error:
                if error.figures:
                    # The refused run stays in the results, beside the reason.
                    config.runs.append({**error.figures, "round": round_number})
                if error.stderr:
                    config.logs["rating"] = error.stderr
                config.set_phase("rating", "FAILED", str(error))
                live.remove(config)
                continue
            except subprocess.TimeoutExpired:
                config.set_phase("rating", "FAILED", f"a run did not end within {timeout:g} s")
                live.remove(config)
                continue
            figures["round"] = round_number
            config.runs.append(figures)
        if clock:
            say(None, f"round {round_number}: measuring the clock after it")
            clock.take(round_number, "after")
        yield round_number
    measured = clock.figure() if clock else None
    for config in live:
        config.set_phase("rating", "ok", "not confirmed by this system's clock: a real board"
                         if on_a_board(config) else None)
        reached = min(run["interval_seconds"] for run in config.runs)
        if reached < min_seconds:
            config.note = (f"the largest count ({config.count}) reached {reached:.1f} s, not "
                           f"the {min_seconds:g} s asked")
        if config.kind == "native":
            config.host_clock = host_clock_figures(config, counter, measured)
        if config.copies is not None:
            config.copies["summary"] = copies_module.summary(config.copies, config.rating())


def host_clock_figures(config, counter, measured):
    """A native rating's clock, cycles per run and runs per second per MHz:
    from its counted cycles, else at the measured clock; None without either."""
    if counter is not None:
        return hostclock.counted_figures(config.runs)
    if measured and measured["mhz"]:
        return hostclock.per_mhz_figures(config.rating()["median"], measured["mhz"], "measured")
    return None


def rate_copies(config, cpus, round_number, say, live, *, min_seconds, repeat, timeout):
    """A round's run of K copies of a configuration at once: each copy
    validated; one that fails fails the configuration; a round in which a
    copy did not have its processor to itself is refused."""
    say(config, f"round {round_number} of {repeat}: {len(cpus)} copies at once "
                f"({config.count} runs each)")
    try:
        _, figures = program.rated_copies(config.command, config.count, min_seconds,
                                          config.startup_seconds, cpus, timeout)
    except program.Crowded as error:
        # The machine's doing, not the program's: this round's copies are
        # refused and said so; the next round may have its processors.
        runs = [run for run in error.figures or [] if run]
        for run in runs:
            run["round"] = round_number
        copies_module.refuse_round(config.copies, round_number, runs, str(error))
        say(config, f"round {round_number} of {repeat}: the copies' round refused: {error}")
        return
    except program.Invalid as error:
        config.copies["rounds"].append({"round": round_number,
                                        "runs": [f for f in error.figures or [] if f],
                                        "aggregate_runs_per_second": None})
        config.set_phase("rating", "FAILED", f"copies: {error}")
        live.remove(config)
        return
    except subprocess.TimeoutExpired:
        config.set_phase("rating", "FAILED", f"copies: a run did not end within {timeout:g} s")
        live.remove(config)
        return
    for run in figures:
        run["round"] = round_number
    copies_module.add_round(config.copies, round_number, figures)


def build_clock_probe(build_root):
    """The clock probe, built with the host preset in a folder of its own:
    its path."""
    build_dir = os.path.join(build_root, "clock-probe")
    steps = [["cmake", "--preset", "host", "-B", build_dir, "-DBUILD_TESTING=OFF"],
             ["cmake", "--build", build_dir, "--target", hostclock.PROBE_TARGET]]
    with locked_folder(build_dir):
        for step in steps:
            try:
                result = processes.run(step, cwd=ROOT, encoding="utf-8")
            except OSError as error:
                raise hostclock.Refused(f"cannot run cmake: {error.strerror}") from None
            if result.returncode != 0:
                raise hostclock.Refused("the clock probe could not be built: "
                                        f"{first_error(result.stderr + result.stdout, build_dir)}")
    return os.path.join(build_dir, hostclock.PROBE_TARGET)
