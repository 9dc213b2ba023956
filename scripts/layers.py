#!/usr/bin/env python3
"""Checks the layer rule of src/: a library includes headers of its own layer and of the layers below it,
never of a layer above.

    scripts/layers.py            the libraries in their order, the folders they own, then the violations
    scripts/layers.py --check    the violations only; exit status 1 when there are any

The order is TAVREL_LAYERS in src/CMakeLists.txt, from the bottom layer up. A folder belongs to the library
that its own CMakeLists.txt declares with tavrel_library(name ...), or else to its nearest parent folder's
(the programs' entries in main/ belong to their application). An include is looked up beside the including
file first and then below src/, as the compiler does; headers outside src/ (the standard library, OpenMP)
are not the project's and are not checked.

--check first runs the check on a small made-up tree that holds one include down and one up, so that a
check that has gone blind (no include found, every file in one layer) fails instead of passing.
"""

import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LAYERS = re.compile(r"set\(\s*TAVREL_LAYERS\s+([^)]*)\)")
LIBRARY = re.compile(r"^\s*tavrel_library\(\s*(\w+)", re.M)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCE = (".cpp", ".h", ".hpp", ".cc")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def layer_order(src):
    m = LAYERS.search(read(os.path.join(src, "CMakeLists.txt")))
    if not m:
        raise SystemExit("src/CMakeLists.txt: no set(TAVREL_LAYERS ...)")
    return m.group(1).split()


def folder_libraries(src):
    """Folder (relative to src, '' for src itself) -> the library its CMakeLists.txt declares."""
    owners = {}
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            m = LIBRARY.search(read(os.path.join(folder, "CMakeLists.txt")))
            if m:
                owners[os.path.relpath(folder, src)] = m.group(1)
    return owners


def owner_of(relpath, owners):
    folder = os.path.dirname(relpath)
    while True:
        if folder in owners:
            return owners[folder]
        if not folder:
            return None
        folder = os.path.dirname(folder)


def violations(src):
    """The broken includes as text lines, and the number of project includes looked at."""
    order = layer_order(src)
    rank = {name: i for i, name in enumerate(order)}
    owners = folder_libraries(src)
    problems = [f"src/{folder or '.'}/CMakeLists.txt: library {name} is not in TAVREL_LAYERS"
                for folder, name in sorted(owners.items()) if name not in rank]
    checked = 0
    for folder, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            mine = owner_of(rel, owners)
            if mine not in rank:
                problems.append(f"src/{rel}: in no library of TAVREL_LAYERS")
                continue
            text = read(path)
            for m in INCLUDE.finditer(text):
                target = None
                for base in (folder, src):
                    candidate = os.path.normpath(os.path.join(base, m.group(1)))
                    if os.path.isfile(candidate) and candidate.startswith(src + os.sep):
                        target = os.path.relpath(candidate, src)
                        break
                if target is None:
                    continue
                checked += 1
                theirs = owner_of(target, owners)
                if theirs in rank and rank[theirs] > rank[mine]:
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"src/{rel}:{line}: includes {m.group(1)} of {theirs}, "
                                    f"a layer above its own ({mine})")
    return problems, checked


def self_test():
    """The check on a made-up tree of two layers: the include down passes, the include up is found."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        for folder, text in (("low", "tavrel_library(low)\n"), ("high", "tavrel_library(high low)\n")):
            os.makedirs(os.path.join(src, folder, "main"))
            with open(os.path.join(src, folder, "CMakeLists.txt"), "w") as f:
                f.write(text)
        files = {
            "CMakeLists.txt": "set(TAVREL_LAYERS low high)\n",
            "low/a.h": "#pragma once\n",
            "low/a.cpp": '#include "a.h"\n\n#include "high/b.h"\n',
            "high/b.h": '#include "low/a.h"\n',
            "high/main/entry.cpp": '#include <vector>\n#include "high/b.h"\n',
        }
        for rel, text in files.items():
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        problems, checked = violations(src)
        expected = ["src/low/a.cpp:3: includes high/b.h of high, a layer above its own (low)"]
        if problems != expected or checked != 4:
            return [f"scripts/layers.py does not find the include up in its own example: {problems}, "
                    f"{checked} includes looked at"]
    return []


def main(argv):
    src = os.path.join(ROOT, "src")
    if "--check" in argv:
        problems = self_test()
        found, checked = violations(src)
        problems += found
        if checked == 0:
            problems.append("src/: no include of the project's headers found")
    else:
        owners = folder_libraries(src)
        for name in layer_order(src):
            folders = sorted(f"src/{folder}/" for folder, lib in owners.items() if lib == name)
            print(f"{name:12} {' '.join(folders)}")
        problems, checked = violations(src)
        print(f"\n{checked} includes of the project's headers looked at")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
