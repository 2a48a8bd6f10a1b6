#!/usr/bin/env python3
"""Checks the include paths and includes of a configured and built tree.

1. A module's src/ folder is its own: no source outside the folder that holds
   src/ has it (or a folder inside it) on its include path. The table ALLOWED
   names the few places that may see another module's sources.
2. What ships never sees test code: no compile command of a product target
   has a test folder (testing/, tests/, fuzz/ anywhere in the tree) on its
   include path, and no header it was built from lies in one (the build's own
   dependency record, read with `ninja -t deps`).

    module_boundaries.py --source SRC --build BUILD --product TARGET[;TARGET...]
"""

import argparse
import json
import os
import shlex
import subprocess
import sys

# (folder of the source, folder whose src/ it may see): the benchmarks measure
# the libraries' own parts, as those libraries' tests do.
ALLOWED = {
    ("bench", "core"),
    ("bench", "plane"),
}

TEST_FOLDERS = {"testing", "tests", "fuzz"}


def include_dirs(entry):
    """The include folders of one compile command, absolute, in order."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        for flag in ("-I", "-isystem", "-iquote", "-idirafter"):
            if a == flag and i + 1 < len(args):
                out.append(args[i + 1])
                i += 1
                break
            if a.startswith(flag) and len(a) > len(flag) and flag == "-I":
                out.append(a[len(flag):])
                break
        i += 1
    return [os.path.normpath(os.path.join(entry["directory"], d)) for d in out]


def target_of(output):
    """The CMake target an object file belongs to (…/CMakeFiles/<target>.dir/…)."""
    parts = output.replace("\\", "/").split("/")
    for p in parts:
        if p.endswith(".dir"):
            return p[: -len(".dir")]
    return None


def source_rel(path, source, build):
    """A path inside the tree as relative to the source root; files the build
    generates count as lying where their CMakeLists put them."""
    path = os.path.normpath(path)
    for root in (build, source):
        rel = os.path.relpath(path, root)
        if not rel.startswith(".."):
            return rel.replace(os.sep, "/")
    return None


def owner_of_src(rel):
    """For a folder inside some X/src, the folder X; else None."""
    parts = rel.split("/")
    if "src" not in parts:
        return None
    i = parts.index("src")
    return "/".join(parts[:i]) if i > 0 else None


def in_test_folder(rel):
    return any(p in TEST_FOLDERS for p in rel.split("/"))


def check_commands(commands, source, build, product):
    faults = []
    for e in commands:
        file_rel = source_rel(os.path.join(e["directory"], e["file"]), source, build)
        if file_rel is None:
            continue
        target = target_of(e.get("output", ""))
        for d in include_dirs(e):
            d_rel = source_rel(d, source, build)
            if d_rel is None:
                continue
            owner = owner_of_src(d_rel)
            if owner is not None:
                inside = file_rel == owner or file_rel.startswith(owner + "/")
                area = file_rel.split("/")[0]
                if not inside and (area, owner) not in ALLOWED:
                    faults.append(f"{file_rel}: sees {d_rel}, the sources of {owner}/")
            if target in product and in_test_folder(d_rel):
                faults.append(f"{file_rel} ({target}): test folder {d_rel} on its include path")
    return faults


def ninja_deps(build):
    """{object: [dependency paths]} from the build's dependency log."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    return parse_ninja_deps(out)


def parse_ninja_deps(out):
    deps = {}
    current = None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def check_deps(deps, source, build, product):
    faults = []
    for obj, files in deps.items():
        target = target_of(obj)
        if target not in product:
            continue
        for f in files:
            path = os.path.normpath(os.path.join(build, f))
            rel = source_rel(path, source, build)
            if rel is not None and in_test_folder(rel):
                faults.append(f"{obj} ({target}): built from {rel}")
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--product", required=True, help="the targets that ship, separated by ';'")
    a = ap.parse_args()
    product = {t for t in a.product.split(";") if t}
    source = os.path.realpath(a.source)
    build = os.path.realpath(a.build)
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    if not commands:
        print("compile_commands.json lists no command", file=sys.stderr)
        return 1
    faults = check_commands(commands, source, build, product)
    deps = ninja_deps(build)
    product_objects = [o for o in deps if target_of(o) in product]
    if not product_objects:
        print("the build's dependency log names no object of a product target: build first", file=sys.stderr)
        return 1
    faults += check_deps(deps, source, build, product)
    for fault in sorted(set(faults)):
        print(fault)
    print(f"{len(commands)} compile commands, {len(product_objects)} product objects, {len(set(faults))} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
