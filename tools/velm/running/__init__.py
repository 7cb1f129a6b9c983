"""How a built image is run and counted: one module a way of running.

  native        the host's own program
  qemu_user     a Linux program for another machine, through port/linux/run-qemu-user
  semihosted    a bare-metal program, through port/semihosting/run-semihosted
  serial_board  a board's image over its serial port, or on QEMU's model of the board

Each way gives the same small interface:

  NAME          how messages name it
  run           the program run with a count typed at its prompt (feed.answer):
                run(command, count, timeout) -> a processes.Finished; a board's
                program never exits and asks again, so there run(session,
                count) types it through the board.Session that
                serial_board.session opens, and returns the board's Answer
  count         count(command, count, facts, timeout) -> the Counts of that
                many runs: by callgrind natively, by the run script's QEMU
                execution log when emulated, by QEMU's model of the board
                for a board's image

and counts_per_run here chooses the way (from the command and the build's
description, velm-target.json, as the target's preset wrote it) and takes
the difference of two counts. `facts` are what every count of one image
reads once: its symbols (one reading by nm) and its cycle model.
"""

import dataclasses
import os

from .. import counts as counted
from .. import cyclemodel, symbols
from ..targets import program_description
from . import native, qemu_user, semihosted, serial_board


def build_board(program):
    """The board that the build of `program` is for (velm-target.json's
    "board": its QEMU and QEMU's machine), or None."""
    board = program_description(program).get("board")
    return board if isinstance(board, dict) and board.get("qemu") else None


def way(command, emulated, board=None):
    """The way of running `command` (the program last, after its run script
    and the script's options when emulated): the host's program natively; a
    board's image alone (`board`: its build's description of the board) on
    the board's model; else by its run script."""
    if not emulated:
        return native
    if board is not None and len(command) == 1:
        return serial_board
    if os.path.basename(command[0]) == os.path.basename(qemu_user.SCRIPT):
        return qemu_user
    return semihosted


@dataclasses.dataclass
class Facts:
    """What every count of one emulated image reads, once: its counted
    functions' addresses and its division routine's entries (one reading of
    its symbol table), its cycle model, and the board it is for."""
    program: str
    functions: dict
    division: set
    model: object = None            # a cyclemodel.CycleModel, None without a model
    board: dict | None = None

    def timing(self):
        """A fresh Timing of the model for one log, or None without a model."""
        return self.model.timing() if self.model else None

    def counted(self, found, empty):
        """The Counts of count_trace's (total, own, calls, sums), with their
        cycles; CountingFailed(`empty`) for a log without instructions."""
        total, own, calls, sums = found
        if total == 0:
            raise counted.CountingFailed(empty)
        result = counted.gather(total, own, calls)
        if sums is not None:
            result.cycles = self.model.cycles(sums)
        return result


def facts(program, nm, cycle_model=None, objdump=None, board=None):
    """The Facts of an emulated image: nm (`nm` of its toolchain) read once;
    with `cycle_model` (a model's name, as a target's preset gives it) the
    model over its disassembly by `objdump` (default: the one beside `nm`)."""
    model = cyclemodel.CycleModel(cycle_model, program,
                                  objdump or symbols.sibling_tool(nm, "objdump")) \
        if cycle_model else None
    table = symbols.Symbols.read(program, nm)
    return Facts(program, table.functions(), table.division_entries(), model, board)


def counts_per_run(command, program, nm, emulated, timeout=None, cycle_model=None,
                   objdump=None, board=None):
    """Per-run counts of a built program, by its way of running: from the
    emulator's log when it is emulated (with `nm` of its toolchain; a
    board's image alone, with `board`, on QEMU's model of its board), from
    callgrind otherwise. With `cycle_model` (only for an emulated program)
    their cycles too, from its disassembly by `objdump` (default: the one
    beside `nm`)."""
    chosen = way(command, emulated, board)
    known = facts(program, nm, cycle_model, objdump, board) if emulated else None
    return counted.per_run(lambda count: chosen.count(command, count, known, timeout))
