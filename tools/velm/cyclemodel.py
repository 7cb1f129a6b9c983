"""The counting's adapter to the cycle models (velm.cycles): a core's model
over one program's disassembly, which times each instruction of an
execution log, and the choice of the model for a program (the one asked
for, the build's, or the core's that its run script names)."""

import os

from . import cycles as cycle_models
from . import image
from .counts import Band, CountingFailed, Cycles
from .targets import program_description


class CycleModel:
    """A core's model over one program's instructions."""

    def __init__(self, name, program, objdump):
        try:
            self.core = cycle_models.model(name)
            self.instructions = cycle_models.decoder(self.core).disassemble(program, objdump)
            fault = image.model_fault(self.core, program)
        except cycle_models.DisassemblyFailed as error:
            # Another toolchain's objdump (or nm, beside which it was found)
            # knows no instructions of the image's architecture.
            try:
                built_for = image.architecture(program)
            except image.Unreadable:
                raise CountingFailed(str(error)) from None
            raise CountingFailed(f"{error} ({program} is built for {built_for}: give its own "
                                 "toolchain's objdump, or its nm with --nm)") from None
        except (cycle_models.UnknownModel, image.Unreadable) as error:
            raise CountingFailed(str(error)) from None
        if fault:
            raise CountingFailed(fault)
        self.last = None

    def timing(self):
        self.last = cycle_models.timing(self.core, self.instructions)
        return self.last

    def cycles(self, sums):
        """Cycles from the sums of count_trace: the whole log's, and each
        counted function's."""
        total = Band(*(sum(values[i] for values in sums.values()) for i in range(3)))
        return Cycles(self.core.name, self.core.processor, self.core.assumptions, total,
                      {name: Band(*values) for name, values in sums.items() if name is not None},
                      self.last.unmodelled if self.last else 0)


def build_cycle_model(program):
    """The cycle model that the build of `program` names (velm-target.json
    beside it, from the target's preset), or None."""
    return program_description(program).get("cycle_model") or None


def command_core(command):
    """The core that a run script's command names (VELM_QEMU_CPU, else its
    --cpu option before the program), or None."""
    core = os.environ.get("VELM_QEMU_CPU") or None
    for at, word in enumerate(command[:-1]):
        if core is None and word == "--cpu" and at + 2 < len(command):
            core = command[at + 1]
        elif core is None and word.startswith("--cpu="):
            core = word.split("=", 1)[1] or None
    return core


def chosen_model(asked, command, program):
    """(the cycle model's name or None, why there is none): the one asked
    for, else the build's (its preset names the core that the image is for,
    which the emulator may only stand in for: QEMU runs a Cortex-M0+ image on
    its Cortex-M0), else the core's that the command names."""
    if asked == "none":
        return None, "No cycle model asked for (--cycle-model none)"
    if asked is not None:
        return asked, None
    built = build_cycle_model(program)
    if built is not None:
        return built, None
    core = command_core(command)
    if core is not None:
        if core in cycle_models.MODELS:
            return core, None
        return None, f"No cycle model for the core {core}"
    return None, "No cycle model for this core"
