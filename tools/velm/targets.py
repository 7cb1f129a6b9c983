"""The project's targets, as CMakePresets.json defines them: the one list
that the tools read.

A target is a visible configure preset. What the tools need beyond CMake's
own fields is in the preset's vendor map under "velm", merged along
"inherits": "packages" (the Debian packages it needs, added up), "rated"
(false for a build that is not rated, such as the sanitizers', the boards',
whose images talk over a serial port and never exit, and the Clang builds
that test a port, whose cores are rated as TARGET:clang++:FLAGS), "clang"
(true for a core whose default measurements add Clang's -O2 build beside
GCC's) and, for a board, "lava": what a LAVA job needs of it (its physical
device type, the boot method and image that type flashes, and QEMU's
architecture, CPU and extra options for LAVA's qemu device type).

After a target is configured, its build folder holds velm-target.json, which
CMake writes: the program's path, the command that runs it (the emulator,
for a target that is not the host), its toolchain's nm, objdump and size,
and its core's cycle model ("cycle_model", from the preset's
VELM_CYCLE_MODEL; empty for a core without one); for a board ("board", null
otherwise) its name, clock_hz, baud, serial, qemu, qemu_machine,
qemu_clock_hz and the bin and hex images, from the preset's VELM_BOARD...
variables.

velm-targets (velm.commands.velm_targets) lists them.
"""

import dataclasses
import json
import os
import shutil

from . import ROOT

PRESETS = os.path.join(ROOT, "CMakePresets.json")


class UnknownTarget(Exception):
    """A name that is no target's; the message lists the known ones."""


@dataclasses.dataclass
class Target:
    name: str
    display: str
    cache: dict             # cacheVariables, inherited ones included
    packages: list
    rated: bool
    emulated: bool          # cross-compiled: its programs run under an emulator
    workflow: bool
    clang: bool = False     # the default measurements add Clang's -O2 build
    lava: dict = dataclasses.field(default_factory=dict)   # a board's LAVA facts, {} for another

    @property
    def triple(self):
        """A Linux target's triple (VELM_CROSS_TRIPLE), None for another."""
        return self.cache.get("VELM_CROSS_TRIPLE") or None

    # A Linux target is its triple: its compiler and emulator, unless its
    # preset names them, are those that port/linux/cross-toolchain.cmake
    # derives from it, TRIPLE-g++ and qemu-ARCH (the triple's first field).

    @property
    def compiler(self):
        return self.cache.get("CMAKE_CXX_COMPILER") or (
            f"{self.triple}-g++" if self.triple else None)

    @property
    def emulator(self):
        return self.cache.get("VELM_QEMU") or (
            f"qemu-{self.triple.split('-')[0]}" if self.triple else None)

    @property
    def cycle_model(self):
        """The name of its core's cycle model (velm.cycles), None without one."""
        return self.cache.get("VELM_CYCLE_MODEL") or None

    @property
    def board(self):
        """Its board's folder under port/board (VELM_BOARD), None for a target
        that is no board's: a board's image talks over its serial port and
        is measured by velm-board."""
        return self.cache.get("VELM_BOARD") or None

    @property
    def gcc_triple(self):
        """The triple of its GCC cross compiler (arm-none-eabi), from the
        compiler's name, None for the host."""
        if not self.emulated or not self.compiler:
            return None
        name = os.path.basename(self.compiler)
        return name[:name.rindex("-")] if "-" in name else None

    def tools_present(self):
        """Its compiler, and its emulator when it has one, are installed."""
        tools = [self.compiler] + ([self.emulator] if self.emulated else [])
        return all(tool and shutil.which(tool) for tool in tools)

    def build_dir(self):
        return os.path.join(ROOT, "build", self.name)


class PresetsFault(Exception):
    """A presets file that cannot be read as CMake reads it: one that is
    missing or not JSON, or that includes itself; the message says which."""


def _named(path):
    """A presets file's name for a message: from the project's root when it
    lies inside it."""
    path = os.path.abspath(path)
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


def load_presets(path=PRESETS):
    """A presets file with the files that it includes, as CMake reads them:
    one document whose sections ("configurePresets", ...) hold the file's own
    presets, then those of each file in its "include" (relative to its
    folder), in order and with their own includes, a file included twice
    read once. Raises PresetsFault."""
    merged = {}
    read = set()

    def load(path, including):
        real = os.path.realpath(path)
        if real in including:
            cycle = list(including)[list(including).index(real):] + [real]
            raise PresetsFault(f"{_named(path)} includes itself: "
                               + " -> ".join(_named(each) for each in cycle))
        if real in read:
            return
        read.add(real)
        try:
            with open(path, encoding="utf-8") as file:
                data = json.load(file)
        except OSError as error:
            raise PresetsFault(f"cannot read {_named(path)}: "
                               f"{error.strerror}") from None
        except ValueError as error:
            raise PresetsFault(f"{_named(path)} is not JSON: {error}") from None
        for key, value in data.items():
            if key.endswith("Presets"):
                merged.setdefault(key, []).extend(value)
            elif key != "include":
                merged.setdefault(key, value)
        for name in data.get("include", []):
            load(os.path.join(os.path.dirname(path), name), including + (real,))

    load(path, ())
    return merged


def targets(path=PRESETS):
    """The visible configure presets, in the order in which CMake lists them
    (load_presets)."""
    data = load_presets(path)
    presets = {preset["name"]: preset for preset in data.get("configurePresets", [])}
    workflows = {workflow["name"] for workflow in data.get("workflowPresets", [])}

    def layered(vendor, layer):
        """`layer`'s vendor fields over `vendor`'s, the packages added up."""
        packages = vendor["packages"] + [p for p in layer.get("packages", [])
                                         if p not in vendor["packages"]]
        return {**vendor, **layer, "packages": packages}

    def resolved(name):
        preset = presets[name]
        parents = preset.get("inherits", [])
        if isinstance(parents, str):
            parents = [parents]
        cache, vendor, toolchain = {}, {"packages": []}, None
        # Earlier parents take precedence over later ones, the preset over all.
        for parent in reversed(parents):
            p_cache, p_vendor, p_toolchain = resolved(parent)
            cache.update(p_cache)
            vendor = layered(vendor, p_vendor)
            toolchain = p_toolchain or toolchain
        cache.update(preset.get("cacheVariables", {}))
        vendor = layered(vendor, preset.get("vendor", {}).get("velm", {}))
        return cache, vendor, preset.get("toolchainFile", toolchain)

    found = []
    for name, preset in presets.items():
        if preset.get("hidden"):
            continue
        cache, vendor, toolchain = resolved(name)
        cache = {key: (value["value"] if isinstance(value, dict) else value)
                 for key, value in cache.items()}
        found.append(Target(name=name, display=preset.get("displayName", name), cache=cache,
                            packages=vendor["packages"], rated=vendor.get("rated", True),
                            emulated=toolchain is not None, workflow=name in workflows,
                            clang=bool(vendor.get("clang", False)),
                            lava=dict(vendor.get("lava", {}))))
    return found


def preset_faults(data):
    """Where the four sections of the presets (load_presets's document)
    disagree about its targets, one line each: every visible configure
    preset has a build, a test and a workflow preset of its name, each of
    that configure preset, the workflow's steps its configure, build and
    test in that order; and no other preset names a configure preset that
    is hidden or missing."""
    faults = []
    configure = {p["name"]: p for p in data.get("configurePresets", [])}
    visible = [name for name, preset in configure.items() if not preset.get("hidden")]
    sections = {kind: {p["name"]: p for p in data.get(f"{kind}Presets", [])
                       if not p.get("hidden")} for kind in ("build", "test")}
    workflows = {p["name"]: p for p in data.get("workflowPresets", [])}
    for kind, presets in sections.items():
        for name in visible:
            if name not in presets:
                faults.append(f"{name}: no {kind} preset")
        for name, preset in presets.items():
            named = preset.get("configurePreset")
            if name in configure and named != name:
                faults.append(f"{name}: its {kind} preset configures '{named}', not '{name}'")
            elif named not in visible:
                faults.append(f"{kind} preset {name}: configure preset '{named}' is hidden or "
                              "missing")
    for name in visible:
        if name not in workflows:
            faults.append(f"{name}: no workflow preset")
    for name, workflow in workflows.items():
        steps = [(step.get("type"), step.get("name")) for step in workflow.get("steps", [])]
        wanted = [("configure", name), ("build", name), ("test", name)]
        if name not in visible:
            faults.append(f"workflow preset {name}: no visible configure preset of its name")
        elif steps != wanted:
            faults.append(f"{name}: its workflow's steps are "
                          f"{', '.join(f'{kind} {step}' for kind, step in steps) or 'none'}, not "
                          f"configure, build and test {name}")
    return faults


def target(name, path=PRESETS):
    for each in targets(path):
        if each.name == name:
            return each
    raise UnknownTarget(unknown_name(name, [t.name for t in targets(path)]))


# The longest list of known names that a refusal writes out in full (the
# boards' five); of a longer list it names the first four.
LISTED_WIDTH, LISTED_NAMES = 80, 4


def unknown_name(name, known, kind="target"):
    """The one-line refusal of `name`, which is none of the `known` names:
    all of them when they are few, else the first few and where to find the
    others, so that the line stays short however many targets there are."""
    known = list(known)
    listed = ", ".join(known)
    if len(listed) > LISTED_WIDTH:
        listed = (", ".join(known[:LISTED_NAMES]) + f" and {len(known) - LISTED_NAMES} more; "
                  "tools/velm-targets names lists them")
    return f"unknown {kind} '{name}' (known: {listed})"


DESCRIPTION = "velm-target.json"


def build_description(build_dir):
    """What CMake wrote of a configured build: program, run command, tools."""
    with open(os.path.join(build_dir, DESCRIPTION), encoding="utf-8") as file:
        description = json.load(file)
    description["command"] = description["emulator"] + [description["program"]]
    return description


def program_description(program):
    """What the build of `program` says of it (the description beside it,
    from the target's preset), as it stands; {} for a program outside a
    build."""
    path = os.path.join(os.path.dirname(os.path.abspath(program)), DESCRIPTION)
    try:
        with open(path, encoding="utf-8") as file:
            description = json.load(file)
    except (OSError, ValueError):
        return {}
    return description if isinstance(description, dict) else {}
