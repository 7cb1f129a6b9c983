"""A LAVA job for a board preset's image: the job definition that a LAVA
dispatcher runs (deploy the image, boot it, the dialogue on the board's
console), and for LAVA's qemu device type the rendered device configuration
that `lava-run --device` takes.

The dialogue:
- sync: a line that is not a count ("velm-lava PRESET TYPE JOB DISPATCHER",
  which also puts what the log needs into it), then the board's refusal and
  a fresh prompt. A board prints its prompt once after its reset, and a
  console that connects late misses it; input typed before the board listens
  is lost. So the line is typed again (every SYNC_SECONDS, up to
  SYNC_ATTEMPTS times) until the board refuses it.
- the count: chosen so that the board's own clock times at least the
  program's minimum, with MARGIN: from the board's clock and the cycle
  model's fastest cycles for the image on a board; under QEMU, where the
  board's counter counts QEMU's virtual clock for the machine under
  -icount, from the image's instructions. A refusal, or a report too short
  to rate, ends the job with a failed test case.
- the report, every line of it logged as the board prints it; its two rating
  lines recorded by a monitor as LAVA measurements.

Both files are written as YAML by dump(): block style, every string
double-quoted as JSON writes it (which YAML reads alike).
"""

import json
import math
import re

from .. import program
from ..board import PROMPT

SHIFT = 7                   # QEMU's -icount shift: 2^7 ns an instruction, as velm-board's
MARGIN = 1.5                # the count aims this far past the program's minimum
SYNC_SECONDS = 5            # one attempt at the sync line
SYNC_ATTEMPTS = 8
SYNC = "velm-lava"          # the sync line's first word
REFUSED = "velm: the number of runs must be"
RATING_LINES = ("Microseconds for one run through Velmorain", "Velmorains per Second")
TOO_SHORT = program.TOO_SMALL_TEXT
QEMU = "qemu"
# What the stock qemu device type (qemu.jinja2) starts for an Arm machine.
QEMU_NIC = "-net nic,model=virtio,macaddr=52:54:00:12:34:58 -net user"


class JobError(Exception):
    """The job cannot be written; the message says why, in one line."""


def device_types(targets):
    """The device types that the board targets give: qemu and each board's own,
    once (a board's Clang preset runs on its board's type)."""
    return list(dict.fromkeys([QEMU] + [t.lava["device_type"] for t in targets
                                        if t.board and t.lava]))


def seconds_per_run(board, emulated, instructions=None, fastest_cycles=None, shift=SHIFT):
    """One run's time by the program's clock (the board's counter read at its
    declared clock): under QEMU, its instructions at 2^shift ns each of
    QEMU's virtual clock, counted at QEMU's clock for the machine; on a
    board, the model's fewest cycles at the board's clock."""
    if emulated:
        if not instructions or instructions <= 0:
            raise JobError("no instruction count for the image")
        return instructions * 2 ** shift * 1e-9 * board.qemu_clock_hz / board.clock_hz
    if not fastest_cycles or fastest_cycles <= 0:
        raise JobError("no cycle model estimate for the image")
    return fastest_cycles / board.clock_hz


def chosen_count(seconds, min_seconds=program.PROGRAM_MINIMUM_SECONDS, margin=MARGIN):
    """The count whose runs take at least `min_seconds` times `margin` at
    `seconds` a run, within the program's range."""
    if not seconds > 0:
        raise JobError("a run's time must be above 0")
    return max(1, min(program.MAX_RUNS, math.ceil(min_seconds * margin / seconds)))


def sync_line(preset, device_type):
    """What the sync step types: no count, and it names what the log must
    say (LAVA puts the job's id and the dispatcher's address in)."""
    return f"{SYNC} {preset} {device_type} {{JOB_ID}} {{SERVER_IP}}"


def job(board, lava, device_type, count, image_url, run_seconds):
    """The job definition (a dict) for `board` (a board.Board) with its
    preset's LAVA facts `lava`, typing `count`; `run_seconds` bounds the
    wait for the report."""
    emulated = device_type == QEMU
    run_timeout = {"seconds": int(math.ceil(run_seconds))}
    definition = {
        "device_type": device_type,
        "job_name": f"velm {board.preset} on {device_type}, {count} runs",
        "timeouts": {"job": {"seconds": int(math.ceil(run_seconds)) + 600},
                     "action": {"minutes": 3}, "connection": {"minutes": 2}},
        "priority": "medium",
        "visibility": "public",
        "metadata": {"velm.preset": board.preset, "velm.count": str(count)},
    }
    if emulated:
        definition["context"] = qemu_context(board, lava)
        deploy = {"to": "tmpfs", "timeout": {"minutes": 2},
                  "images": {"kernel": {"image_arg": "-kernel {kernel}", "url": image_url}}}
        boot = {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 1}}
    else:
        deploy = {"to": "tmpfs", "timeout": {"minutes": 2},
                  "images": {"binary": {"url": image_url}}}
        boot = {"method": lava["boot"], "timeout": {"minutes": 3}}
    definition["actions"] = [
        {"deploy": deploy},
        {"boot": boot},
        {"test": {
            "timeout": {"seconds": SYNC_SECONDS * SYNC_ATTEMPTS + 30},
            "timeouts": {"lava-test-interactive": {"seconds": SYNC_SECONDS}},
            "failure_retry": SYNC_ATTEMPTS,
            "interactive": [{
                "name": "velm-sync",
                # The refusal, then the board's fresh prompt: pexpect reads
                # the pattern with DOTALL.
                "prompts": [f"{REFUSED}[^\\n]*\\n.*?{PROMPT}"],
                "script": [{"delay": 1},
                           {"name": "sync", "command": sync_line(board.preset, device_type)}],
            }]}},
        {"test": {
            "timeout": run_timeout,
            "connection_timeout": run_timeout,
            "interactive": [{
                "name": "velm-count",
                "prompts": [PROMPT],
                "script": [{
                    "name": "rated",
                    "command": str(count),
                    # The report's values are done and a rating follows
                    # (the monitor below then reads the rating lines).
                    "successes": [{"message": f"Execution ends(?=(?:(?!{TOO_SHORT}).)*?"
                                              f"{RATING_LINES[0]}: +[0-9.]+ )"}],
                    "failures": [
                        {"message": "velm: [^\\r\\n]+", "exception": "TestError",
                         "error": f"the board refused the count {count}"},
                        {"message": TOO_SHORT, "exception": "TestError",
                         "error": f"the board found {count} runs too short to rate"}],
                    "wait_for_prompt": False,
                }],
            }]}},
        {"test": {
            "timeout": {"minutes": 1},
            "monitors": [{
                "name": "velm-rating",
                "start": "Final values of the variables used in the benchmark:",
                "end": PROMPT,
                "pattern": f"(?P<test_case_id>{'|'.join(RATING_LINES)}): +"
                           "(?P<measurement>[0-9]+\\.[0-9]+) ",
            }]}},
    ]
    return definition


def qemu_context(board, lava):
    """The job context that LAVA's qemu device type renders its command from."""
    context = {"arch": lava["qemu_arch"], "machine": board.qemu_machine}
    if lava.get("qemu_cpu"):
        context["cpu"] = lava["qemu_cpu"]
    context["extra_options"] = [f"-icount shift={SHIFT}"]
    return context


def stock_command(arch):
    """The emulator that the stock qemu device type starts for `arch`."""
    return {"arm64": "qemu-system-aarch64", "aarch64": "qemu-system-aarch64",
            "amd64": "qemu-system-x86_64", "x86_64": "qemu-system-x86_64"}.get(
                arch, f"qemu-system-{arch}")


def qemu_options(board, lava):
    """The options of the qemu boot method as the device configuration holds
    them: the stock template's for an Arm machine; for another (the stock
    template knows no 32-bit RISC-V) the device dictionary's override, the
    board's own emulator without KVM or a network."""
    context = qemu_context(board, lava)
    if stock_command(context["arch"]) == board.qemu and context["arch"] == "arm":
        return board.qemu, [f"-cpu {context['cpu']}", f"-machine {context['machine']}",
                            "-nographic", QEMU_NIC, "-m 512", "-monitor none"]
    return board.qemu, ([f"-machine {context['machine']}"] + list(lava.get("qemu_options", []))
                        + ["-nographic", "-monitor none"])


def qemu_device(board, lava):
    """The device configuration of LAVA's qemu device type, rendered for this
    job's context as a server renders it from the device dictionary
    (lava/devices/qemu.jinja2): what `lava-run --device` reads."""
    command, options = qemu_options(board, lava)
    return {
        "constants": CONSTANTS,
        "parameters": {},
        "available_architectures": ["arm", "riscv64"],
        "actions": {
            "deploy": {"connections": {"serial": None},
                       "methods": {"image": {"parameters": {}}}},
            "boot": {"connections": {"serial": None},
                     "methods": {"minimal": None,
                                 "qemu": {"parameters": {
                                     "command": command, "boot_options": None,
                                     "options": options,
                                     "extra": qemu_context(board, lava)["extra_options"]}}}},
        },
        "timeouts": {"actions": {"power-off": {"seconds": 10}},
                     "connections": {"lava-test-shell": {"seconds": 10}}},
    }


# The constants of LAVA's base device type that a job on a board reads.
CONSTANTS = {
    "posix": {"lava_test_sh_cmd": "/bin/sh", "lava_test_results_dir": "/lava-%s",
              "lava_test_shell_file": "~/.bashrc"},
    "shutdown-message": "The system is going down for reboot NOW",
    "kernel-start-message": "Linux version [0-9]",
    "default-shell-prompt": "lava-test: # ",
    "spawn_maxread": "4092",
    "failure_retry": 1,
    "boot_retry": None,
}


def dump(value, indent=0):
    """`value` (dicts, lists, strings, numbers, booleans, None) as block YAML."""
    return "".join(_lines(value, indent)) if isinstance(value, (dict, list)) and value \
        else _scalar(value) + "\n"


def _key(key):
    """A mapping's key: plain where it is a simple word, else quoted."""
    return key if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.-]*", key) else json.dumps(key)


def _lines(value, indent):
    pad = " " * indent
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                yield f"{pad}{_key(key)}:\n"
                yield from _lines(item, indent + 2 if isinstance(item, dict) else indent)
            else:
                yield f"{pad}{_key(key)}: {_scalar(item)}".rstrip() + "\n"
    else:
        for item in value:
            if isinstance(item, (dict, list)) and item:
                inner = "".join(_lines(item, indent + 2))
                yield f"{pad}- {inner[indent + 2:]}"
            else:
                yield f"{pad}- {_scalar(item)}\n"


def _scalar(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, dict):
        return "{}"
    if isinstance(value, list):
        return "[]"
    return json.dumps(str(value))
