"""Cycle models of the cores whose instruction timings are published or
measured.

Each core is a module of this package that describes its model as CORE, a
core.Core: its names, the images it times, its table as data and its
pipeline's data (arm926, cortex_m0, ...). The engine that applies a table
to the stream of executed instructions is shared (engine.py), and so is
reading the instructions from the program's disassembly (decode.py, for
the ARM instruction sets). A core that the shared parts do not fit names
its own reader (Core.decoder) and its own timing (Core.timing), as the
Cortex-M7 and the E31 do.

The registry, MODELS, is every module here with a CORE: adding a core is
its module, its worked examples in tests/cycles/, and the target's preset
naming it (VELM_CYCLE_MODEL).
"""

import importlib
import pkgutil

from .core import Core


class DisassemblyFailed(Exception):
    """The program could not be disassembled; the message says why."""


class UnknownModel(Exception):
    """A name that is no model's; the message lists the known ones."""


def find_models(path, package):
    """{model name: Core} of the modules of `package` (its folders `path`)
    that describe a core as CORE, in their names' order; two modules naming
    one model are a fault."""
    found = {}
    for module in sorted(pkgutil.iter_modules(path), key=lambda module: module.name):
        described = getattr(importlib.import_module(f"{package}.{module.name}"), "CORE", None)
        if not isinstance(described, Core):
            continue
        if described.name in found:
            raise ImportError(f"two cycle models named '{described.name}' in {package}")
        found[described.name] = described
    return dict(sorted(found.items()))


# Model name (as a preset names it) -> its core's description.
MODELS = find_models(__path__, __name__)


def model(name):
    """The description (a Core) of the core model `name`."""
    if name not in MODELS:
        raise UnknownModel(f"no cycle model '{name}' (known: {', '.join(MODELS)})")
    return MODELS[name]


def decoder(core):
    """The module that reads the instruction set of `core` (a Core)."""
    return importlib.import_module(f"{__name__}.{core.decoder}")


def timing(core, instructions):
    """A fresh timing of `instructions` (one program's) by `core`'s model."""
    return core.timing(core, instructions)
