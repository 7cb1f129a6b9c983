"""The figures that the README's table of the targets states for a preset
(instructions, estimated cycles and runs per second per MHz per run, the
image's text), for the tests that count them to hold the table to the count.

They were measured with the compilers that docs/setup.md names: a build by
another compiler version (another Debian release, say) counts other
figures, and its tests leave the table alone, saying so.
"""

import json
import os
import re
import subprocess

from velm_package import ROOT
README = os.path.join(ROOT, "README.md")
SETUP = os.path.join(ROOT, "docs", "setup.md")
COLUMNS = {"instructions per run": "instructions", "cycles per run (estimated)": "cycles",
           "runs per second per MHz": "per_mhz", "image text (bytes)": "text"}


def targets_table(text):
    """{preset: {column key: cell}} of the README's table of the targets."""
    lines = text.splitlines()
    start = lines.index("## The targets")
    header = next(i for i in range(start, len(lines)) if lines[i].startswith("| preset |"))
    names = [cell.strip() for cell in lines[header].strip("|").split("|")]
    rows = {}
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        row = dict(zip(names, cells))
        rows[row["preset"].strip("`")] = {COLUMNS[name]: cell for name, cell in row.items()
                                          if name in COLUMNS}
    return rows


def preset_compiler(preset):
    """The compiler that CMakePresets.json names for `preset`, None for a
    name that is no target's."""
    from velm import targets
    try:
        return targets.target(preset).compiler
    except targets.UnknownTarget:
        return None


def documented(program):
    """(figures, why not): the README's figures for the preset whose build
    folder (build/PRESET) holds `program`, or None and the reason why they do
    not apply to this build."""
    folder = os.path.dirname(os.path.abspath(program))
    preset = os.path.basename(folder)
    with open(README, encoding="utf-8") as file:
        rows = targets_table(file.read())
    if preset not in rows:
        return None, f"the README's table has no row {preset}"
    try:
        with open(os.path.join(folder, "velm-target.json"), encoding="utf-8") as file:
            compiler = json.load(file)["compiler"]
    except FileNotFoundError:
        return None, f"{folder} holds no velm-target.json to name its compiler"
    # GCC's whole version (its -dumpversion may be the major alone); Clang
    # knows no -dumpfullversion and gives its whole version to -dumpversion.
    # The figures are those of the compiler that the preset names: a build
    # of the preset by another (Clang for a GCC preset, say) leaves them.
    named = preset_compiler(preset)
    if named and os.path.basename(compiler) != os.path.basename(named):
        return None, (f"the README's figures are {os.path.basename(named)}'s, this build's "
                      f"compiler is {os.path.basename(compiler)}")
    version = subprocess.run([compiler, "-dumpfullversion"], capture_output=True, text=True)
    if version.returncode != 0:
        version = subprocess.run([compiler, "-dumpversion"], capture_output=True, text=True,
                                 check=True)
    version = version.stdout.strip()
    name = os.path.basename(compiler)
    with open(SETUP, encoding="utf-8") as file:
        measured = re.search(rf"`{re.escape(name)}` ([0-9]+(?:\.[0-9]+)*)", file.read())
    if measured is None or measured.group(1) != version:
        return None, (f"the README's figures are {name} "
                      f"{measured.group(1) if measured else '(not named)'}'s "
                      f"(docs/setup.md), this build's compiler is {version}")
    return rows[preset], None


def first_number(cell):
    """The leading number of a cell ('260.50, from ...' is '260.50'), or ''."""
    match = re.match(r"[0-9]+(\.[0-9]+)?", cell)
    return match.group(0) if match else ""


def as_documented(value, cell):
    """`value` written with as many decimals as the cell's number has."""
    number = first_number(cell)
    places = len(number.split(".")[1]) if "." in number else 0
    return f"{value:.{places}f}"
