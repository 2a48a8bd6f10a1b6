#!/usr/bin/env python3
"""Fails when a library or executable that ships names a test-only symbol.

    test_only_symbols.py --names LIST [--nm NM] FILE...

LIST holds the names (see test_only_symbols.txt); each FILE is read with
`nm -C` and a name counts where it stands as a whole word (a C++ scope part or
a function name) in a symbol.
"""

import argparse
import re
import subprocess
import sys


def read_names(text):
    """[(name, pending)] of the list's lines, comments and blank lines skipped."""
    names = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) > 2 or (len(line) == 2 and line[1] != "pending"):
            raise ValueError(f"a line of the list is a name, optionally followed by 'pending': {' '.join(line)}")
        names.append((line[0], len(line) == 2))
    return names


def symbols_naming(nm_output, name):
    word = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])")
    return sorted({line.strip() for line in nm_output.splitlines() if word.search(line)})


def judge(names, outputs):
    """outputs: {file: nm text}. Returns (faults, notes)."""
    faults, notes = [], []
    for name, pending in names:
        found = {f: symbols_naming(out, name) for f, out in outputs.items()}
        found = {f: s for f, s in found.items() if s}
        if found and not pending:
            for f, syms in sorted(found.items()):
                faults.append(f"{f}: {name}: {syms[0]}" + (f" (and {len(syms) - 1} more)" if len(syms) > 1 else ""))
        elif found:
            notes.append(f"pending: {name} still in {', '.join(sorted(found))}")
        elif pending:
            faults.append(f"{name} is gone from what ships: drop its 'pending' mark from the list")
    return faults, notes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--names", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    with open(a.names) as f:
        names = read_names(f.read())
    if not names:
        print("the list names nothing", file=sys.stderr)
        return 1
    outputs = {}
    for path in a.files:
        r = subprocess.run([a.nm, "-C", path], capture_output=True, text=True)
        if r.returncode != 0 or not r.stdout.strip():
            print(f"{path}: nm found no symbols ({r.stderr.strip()})", file=sys.stderr)
            return 1
        outputs[path] = r.stdout
    faults, notes = judge(names, outputs)
    for line in notes + faults:
        print(line)
    print(f"{len(outputs)} files, {len(names)} names, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
