"""The tools' package in its layers (the README's Layout): every import of a
velm module, at the top of a file or inside a function, goes to the
module's own layer or one below it, and the modules of one layer import
one another without a cycle.

Usage: package_layers_test.py [unittest options]
"""

import ast
import os
import sys
import tempfile
import unittest

from velm_package import TOOLS

PACKAGE = os.path.join(TOOLS, "velm")

# From the bottom up: a module's layer is that of its folder (the package's
# own modules, and cycles/, at the bottom), or its own name's for a layer
# of one module.
LAYERS = ("", "running", "phases", "results", "views", "commands")


def module_names(package):
    """{dotted name below velm: path} of every module of the package."""
    found = {}
    for folder, _, files in os.walk(package):
        for name in files:
            if name.endswith(".py"):
                relative = os.path.relpath(os.path.join(folder, name), package)[:-3].split(os.sep)
                if relative[-1] == "__init__":
                    relative = relative[:-1]
                found[".".join(relative)] = os.path.join(folder, name)
    return found


def layer(module):
    """The index in LAYERS of a module (a dotted name below velm)."""
    first = module.split(".")[0] if module else ""
    return LAYERS.index(first) if first in LAYERS else 0


def imported(module, path, known):
    """The velm modules (dotted names below velm) that `module` imports,
    wherever in its file, with the line of each."""
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read(), path)
    is_package = os.path.basename(path) == "__init__.py"
    here = module.split(".") if module else []
    if not is_package:
        here = here[:-1]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(".".join(alias.name.split(".")[1:]), node.lineno)
                      for alias in node.names if alias.name.split(".")[0] == "velm"]
            continue
        if not isinstance(node, ast.ImportFrom):
            continue
        if node.level:
            base = here[:len(here) - node.level + 1] + (node.module.split(".") if node.module
                                                         else [])
        elif (node.module or "").split(".")[0] == "velm":
            base = node.module.split(".")[1:]
        else:
            continue
        # Its modules by name, else what it takes names from.
        modules = [".".join(base + [alias.name]) for alias in node.names
                   if ".".join(base + [alias.name]) in known]
        found += [(name, node.lineno) for name in modules or [".".join(base)]]
    return found


def faults(package):
    """One line for each import that runs up a layer, and for each cycle
    among the modules."""
    known = module_names(package)
    lines = []
    graph = {}
    for module, path in sorted(known.items()):
        graph[module] = set()
        for target, line in imported(module, path, known):
            if target not in known:
                continue
            if target != module:
                graph[module].add(target)
            if layer(target) > layer(module):
                lines.append(f"{os.path.relpath(path, package)}:{line}: "
                             f"{module or 'velm'} imports {target}, a layer above it")
    # A cycle among modules of one layer (a package's own __init__ aside,
    # which a module of the package imports by importing the package).
    state = {}

    def visit(module, trail):
        state[module] = "open"
        for target in sorted(graph[module]):
            if module.startswith(target + ".") or (target == "" and module):
                continue        # a package's module importing the package's face
            if state.get(target) == "open":
                cycle = trail[trail.index(target):] + [target]
                lines.append("import cycle: " + " -> ".join(name or "velm" for name in cycle))
            elif target not in state:
                visit(target, trail + [target])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    return lines


class Layers(unittest.TestCase):
    def test_the_package_imports_only_downwards(self):
        self.assertEqual(faults(PACKAGE), [])

    def test_every_folder_is_a_layer(self):
        folders = {name for name in os.listdir(PACKAGE)
                   if os.path.isfile(os.path.join(PACKAGE, name, "__init__.py"))}
        self.assertEqual(folders - {"cycles"}, set(LAYERS) - {"", "phases"})

    def test_an_import_up_a_layer_or_round_a_cycle_is_found(self):
        cases = {
            "at the top of a file": ({"feed.py": "from .views import table\n"},
                                     ["feed.py:1: feed imports views.table, a layer above it"]),
            "inside a function": ({"running/native.py": "def way():\n    from .. import phases\n"},
                                  ["running/native.py:2: running.native imports phases, a layer "
                                   "above it"]),
            "by its absolute name": ({"results/schema.py": "import velm.commands.velm_count\n"},
                                     ["results/schema.py:1: results.schema imports "
                                      "commands.velm_count, a layer above it"]),
            "a cycle in one layer": ({"feed.py": "from . import trace\n",
                                      "trace.py": "from .feed import answer\n"},
                                     ["import cycle: feed -> trace -> feed"]),
            "downwards only": ({"views/table.py": "from ..results import schema\n"
                                                  "from .. import feed\n"}, []),
        }
        base = {"__init__.py": "", "feed.py": "", "trace.py": "", "phases.py": "",
                "running/__init__.py": "", "running/native.py": "",
                "results/__init__.py": "", "results/schema.py": "",
                "views/__init__.py": "", "views/table.py": "",
                "commands/__init__.py": "", "commands/velm_count.py": ""}
        for name, (files, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as package:
                for path, text in {**base, **files}.items():
                    os.makedirs(os.path.dirname(os.path.join(package, path)), exist_ok=True)
                    with open(os.path.join(package, path), "w", encoding="utf-8") as file:
                        file.write(text)
                self.assertEqual(sorted(faults(package)), sorted(expected))


if __name__ == "__main__":
    sys.exit(unittest.main())
