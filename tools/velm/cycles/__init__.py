"""Cycle models of the cores whose instruction timings are published or
measured.

Each core is a module holding its table as data (arm926, cortex_m0, ...);
the engine that applies a table to the stream of executed instructions is
shared (engine.py), and so is reading the instructions from the program's
disassembly (decode.py, for the ARM instruction sets). A target names its
model in its preset (VELM_CYCLE_MODEL); adding a core is a module here, its
line in MODELS, and that preset line.

Two hooks let a core bring what the shared parts lack, each a name in its
module:
- DECODER: the module of this package that reads its instruction set
  (default "decode"). It offers disassemble(program, objdump), giving the
  program's instructions by address (a mapping whose get() returns None
  for an address that holds none), and raises DisassemblyFailed.
- TIMING: a class to time the stream instead of engine.Timing (a subclass
  of it, or any class taking (core, instructions) with a step(address)
  returning (low, estimate, high, unmodelled) or None and an `unmodelled`
  count), for a pipeline whose rules are its own.
"""

import importlib

# Model name (as a preset names it) -> its module in this package.
MODELS = {
    "arm926": "arm926",
    "cortex-m0": "cortex_m0",
    "cortex-m0plus": "cortex_m0plus",
    "cortex-m3": "cortex_m3",
    "cortex-m4": "cortex_m4",
    "cortex-m7": "cortex_m7",
    "e31": "e31",
}


class DisassemblyFailed(Exception):
    """The program could not be disassembled; the message says why."""


class UnknownModel(Exception):
    """A name that is no model's; the message lists the known ones."""


def model(name):
    """The module of the core model `name`."""
    if name not in MODELS:
        raise UnknownModel(f"no cycle model '{name}' (known: {', '.join(MODELS)})")
    return importlib.import_module(f"{__name__}.{MODELS[name]}")


def decoder(core):
    """The module that reads the instruction set of `core` (a model's module)."""
    return importlib.import_module(f"{__name__}.{getattr(core, 'DECODER', 'decode')}")


def timing(core, instructions):
    """A fresh timing of `instructions` (one program's) by `core`'s model."""
    from . import engine
    return getattr(core, "TIMING", engine.Timing)(core, instructions)
