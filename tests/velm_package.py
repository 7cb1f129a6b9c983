"""The tools' package for the tests: importing this module puts tools/ (and
the tests' support/ folder) first on the module path, so that a test file
then imports velm's modules by their names (from velm.views import table),
and names the project's folders.

    from velm_package import HERE, ROOT, TOOLS
    from velm import program
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))     # the tests' folder
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "tools")
SUPPORT = os.path.join(HERE, "support")

for folder in (SUPPORT, TOOLS):
    if folder not in sys.path:
        sys.path.insert(0, folder)


def write_executable(path, text):
    """Writes `text` to `path` as a program its owner may run (a test's
    stand-in for a tool: an objdump, a compiler, a dpkg-query)."""
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, 0o755)
