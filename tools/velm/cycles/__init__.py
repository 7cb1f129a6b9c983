"""Cycle models of the cores whose makers publish their instruction timings.

Each core is a module holding its table as data (arm926, cortex_m0,
cortex_m3, cortex_m4); the engine that applies a table to the stream of
executed instructions is shared (engine.py), and so is reading the
instructions from the program's disassembly (decode.py). A target names
its model in its preset (VELM_CYCLE_MODEL); adding a core is a module here,
its line in MODELS, and that preset line.
"""

import importlib

# Model name (as a preset names it) -> its module in this package.
MODELS = {
    "arm926": "arm926",
    "cortex-m0": "cortex_m0",
    "cortex-m3": "cortex_m3",
    "cortex-m4": "cortex_m4",
}


class UnknownModel(Exception):
    """A name that is no model's; the message lists the known ones."""


def model(name):
    """The module of the core model `name`."""
    if name not in MODELS:
        raise UnknownModel(f"no cycle model '{name}' (known: {', '.join(MODELS)})")
    return importlib.import_module(f"{__name__}.{MODELS[name]}")
