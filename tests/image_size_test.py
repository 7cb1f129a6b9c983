"""The target image stays small: its text within the limit measured for its
target, and no exception, RTTI or iostream machinery linked in.

Usage: image_size_test.py --size SIZE --nm NM [--max-text BYTES] PROGRAM.elf
"""

import argparse
import subprocess
import sys

import velm_package  # noqa: F401 (puts the package on the path)
from velm import program

import docs_figures

# Symbols that only exceptions, RTTI or iostreams bring in.
FORBIDDEN = {
    "__cxa_throw": "exceptions",
    "__cxa_begin_catch": "exceptions",
    "__gxx_personality_v0": "exceptions",
    "_ZTVN10__cxxabiv117__class_type_infoE": "RTTI",
    "_ZSt4cout": "iostreams",
    "_ZNSt8ios_base4InitC1Ev": "iostreams",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--max-text", type=int)
    parser.add_argument("program")
    args = parser.parse_args()

    text, _, _ = program.image_sections(args.size, args.program)
    symbols = subprocess.run([args.nm, args.program], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()}

    faults = [f"{name} is linked in ({what})" for name, what in FORBIDDEN.items() if name in names]
    if args.max_text is not None and text > args.max_text:
        faults.append(f"text is {text} bytes, more than {args.max_text}")
    figures, why_not = docs_figures.documented(args.program)
    if figures is None:
        print(f"image_size_test: the README's figures not checked: {why_not}")
    elif figures["text"] != str(text):
        faults.append(f"text is {text} bytes; the README's table of the targets states "
                      f"{figures['text'] or 'none'}")
    for fault in faults:
        print(f"image_size_test: {args.program}: {fault}", file=sys.stderr)
    limit = f" (at most {args.max_text})" if args.max_text is not None else ""
    print(f"{args.program}: text {text} bytes{limit}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
