"""A board's image: its program talks over the board's UART, never exits
and asks again after each report, starting afresh as from reset.

It is run through a board.Session over its serial port: a real board's
device (a USB serial adapter, a probe's virtual COM port) or QEMU's model
of the board through `-serial pty` (velm.qemuboard), opened the same way
(velm.serialport). It is counted on QEMU's model of the board, headless,
its UART on QEMU's standard input and output: the count typed when the
program asks, QEMU stopped when it asks again, and the runs and report
counted from the execution log (the blocks that QEMU starts and then runs
again, at a device access or when its instruction budget runs out, counted
once)."""

import contextlib
import os
import re
import selectors
import subprocess
import tempfile
import time

from .. import board as boards
from .. import feed, qemuboard, serialport, trace
from ..counts import CountingFailed
from ..workload import ROUTINES

NAME = "serial-board"
BOARD_TIMEOUT_SECONDS = 600


@contextlib.contextmanager
def session(board, port=None, baud=None, shift=None, prompt_seconds=None, run_seconds=300.0,
            progress=None):
    """A board.Session with `board` (a board.Board) through the serial
    device `port`, or with None through QEMU's model of the board (its pty,
    under -icount `shift`), at `baud` (default the board's). Yields (the
    session, the device's path); the device is closed and QEMU ended after."""
    baud = baud or board.baud
    prompt_seconds = prompt_seconds or boards.PROMPT_SECONDS
    if port is None:
        with qemuboard.QemuBoard(board.qemu, board.qemu_machine, board.image,
                                 shift=qemuboard.DEFAULT_SHIFT if shift is None else shift,
                                 baud=baud) as qemu:
            yield boards.Session(qemu.port, prompt_seconds, run_seconds, progress), qemu.pty
        return
    try:
        device = serialport.SerialPort(port, baud)
    except serialport.SerialError as error:
        raise boards.BoardError(str(error)) from None
    with device:
        yield boards.Session(device, prompt_seconds, run_seconds, progress), port


def run(session, count, seconds=None):
    """`count` typed at the board's prompt: its report up to its next prompt
    (a board.Answer). The session has seen the prompt."""
    return session.answer(count, seconds)


def board_command(board, program, log):
    """QEMU running a board's image headless, the board's first UART on
    standard input and output, logging every instruction to `log`. `board`
    is the build's description of it (velm-target.json's "board")."""
    qemu = board["qemu"]
    version = re.search(r"version (\d+)\.(\d+)",
                        feed.run_to_count([qemu, "--version"], None).stdout)
    new = version is not None and (int(version.group(1)), int(version.group(2))) >= (8, 1)
    # RISC-V boards start the image itself, not a firmware first.
    firmware = ["-bios", "none"] if "riscv" in os.path.basename(qemu) else []
    return [qemu, "-M", board["qemu_machine"], *firmware, "-nodefaults", "-display", "none",
            "-monitor", "none", "-serial", "stdio",
            # The board's counters follow the instructions, so that the
            # report, which prints the time, is the same at every count.
            "-icount", "shift=0",
            *(["-accel", "tcg,one-insn-per-tb=on"] if new else ["-singlestep"]),
            "-d", "exec,nochain", "-D", log, "-kernel", program]


def read_log(board, program, count, timeout, read):
    """Runs `program` on QEMU's model of its board, answers its question
    with `count` as a terminal would (CR for Enter), stops QEMU once the
    program asks again and returns `read(file)` of the execution log."""
    timeout = timeout or BOARD_TIMEOUT_SECONDS
    with tempfile.TemporaryDirectory(prefix="velm-count-") as folder:
        log = os.path.join(folder, "exec.log")
        command = board_command(board, program, log)
        try:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        except OSError as error:
            raise CountingFailed(f"cannot run {command[0]}: {error.strerror}") from None
        output = b""
        try:
            deadline = time.monotonic() + timeout
            with selectors.DefaultSelector() as selector:
                selector.register(process.stdout, selectors.EVENT_READ)
                while feed.asked(output) < 2 and time.monotonic() < deadline:
                    if not selector.select(max(0.0, deadline - time.monotonic())):
                        continue
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    asked = feed.asked(output)
                    output += chunk
                    if asked == 0 and feed.asked(output) == 1:
                        try:
                            process.stdin.write(feed.answer(count, terminal=True).encode())
                            process.stdin.flush()
                        except OSError:
                            break           # QEMU has gone: said below
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            errors = process.stderr.read().decode("latin-1").strip().splitlines()
            for stream in (process.stdin, process.stdout, process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if feed.asked(output) < 2:
            detail = f"{command[0]}: {errors[0]}" if errors else f"not within {timeout:g} s"
            raise CountingFailed(f"{count} runs on QEMU's {board['qemu_machine']}: the program "
                                 f"did not ask again ({detail})")
        return trace.read_log(log, command[0], read)


def count(command, count, facts, timeout=None):
    """The Counts of one start of the board's image (`command`: the image
    alone; `facts.board`: its build's description of the board, its QEMU
    and QEMU's machine) at `count` runs on QEMU's model of the board: the
    runs and report, from the first routine's first instruction to main's
    start again; with its cycles where `facts` has a model."""
    program = command[-1]
    functions = facts.functions

    def read(file):
        runs = trace.the_runs(trace.completed(file), {functions[name][0] for name in ROUTINES},
                              functions["main"][0])
        return trace.count_trace(runs, functions, 0, facts.timing(), facts.division)
    return facts.counted(read_log(facts.board, program, count, timeout, read),
                         f"the execution log of {program} never reaches the routines")
