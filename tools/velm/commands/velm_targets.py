"""velm-targets: the project's targets, as CMakePresets.json and the files
it includes define them (velm.targets reads them).

  velm-targets names               the targets, one a line
  velm-targets workflows           the targets with a workflow
  velm-targets packages [NAME...]  their packages (default every target's)
"""

import difflib
import sys

from ..targets import PresetsFault, UnknownTarget, target, targets


def main(argv):
    usage = __doc__.strip().split("\n\n")[-1]
    if argv[:1] in (["-h"], ["--help"]):
        print(usage)
        return 0
    commands = ("names", "workflows", "packages")
    if argv and argv[0] not in commands:
        close = difflib.get_close_matches(argv[0], commands, n=1)
        print(f"velm-targets: unknown command '{argv[0]}'"
              + (f" (did you mean {close[0]}?)" if close else f" (known: {', '.join(commands)})"),
              file=sys.stderr)
        return 2
    if not argv or (argv[0] != "packages" and argv[1:]):
        print(usage, file=sys.stderr)
        return 2
    try:
        chosen = [target(name) for name in argv[1:]] if argv[0] == "packages" and argv[1:] \
            else targets()
    except (UnknownTarget, PresetsFault) as error:
        print(f"velm-targets: {error}", file=sys.stderr)
        return 2
    if argv[0] == "names":
        lines = [t.name for t in chosen]
    elif argv[0] == "workflows":
        lines = [t.name for t in chosen if t.workflow]
    else:
        lines = []
        for each in chosen:
            lines += [p for p in each.packages if p not in lines]
    print("\n".join(lines))
    return 0

