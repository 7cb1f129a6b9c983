"""The run scripts' shared module (port/emulated.py), for the tools that
check what the scripts check or speak to QEMU as they do: one ELF reader and
one reader of QEMU's monitor for both."""

import importlib.util
import os

from . import ROOT

_spec = importlib.util.spec_from_file_location(
    "velm_emulated", os.path.join(ROOT, "port", "emulated.py"))
emulated = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(emulated)
