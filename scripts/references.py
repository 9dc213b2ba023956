#!/usr/bin/env python3
"""The outputs of the example control files kept as references.

    scripts/references.py --check BUILD   runs the three example control files with the programs of the build
                                          folder BUILD and compares every file they write with tests/reference
                                          (basin.ctl writes examples/basin/output/ and tests/reference/basin/
                                          keeps it, basin_full.ctl output_full/ and basin_full/, basin_tkz.ctl
                                          output_tkz/ and basin_tkz/)
    scripts/references.py --renew BUILD   runs them and keeps what they write as the new references

A change that moves any number the examples write shows in review: --check fails and names the file, the
place and both values. Renew on purpose only, and say in the commit why the results moved.

Tolerance per file kind (the programs give the same bits on any thread count; the tolerance is for other
compilers and flags, e.g. the sanitizer build):
  text (tables .sta, time series .txt, state files): every word that is not a number the same; every number
      within one unit of its last printed digit or 1e-9 of its value, whichever is larger; whole numbers
      (dates, counts, codes) the same
  binary grids and stacks (8-byte numbers, the header's included): the same size, every number within 1e-9
      of its value (absolute below 1e-9), NaN where the reference has NaN
The lock and status files of a run are not compared (they hold the moment of the run).
"""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "tests", "reference")
# control file, program (path below the build folder), the control file's output folder below examples/basin
RUNS = [
    ("basin.ctl", "src/driver/tavrelrzo", "output"),
    ("basin_full.ctl", "src/driver/tavrelrzo", "output_full"),
    ("basin_tkz.ctl", "src/topmodel/app/tavreltkz", "output_tkz"),
]
OUTPUTS = {folder for _, _, folder in RUNS}
SKIPPED = {"Tavrel_Run.lock", "Tavrel_Run.status"}
RELATIVE = 1e-9
NUMBER = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")


def run_examples(build):
    """Runs the example control files one after the other in one scratch copy of examples/, each into its own
    output folder (a file that one run wrote into another's folder shows as a difference there); returns the
    scratch directory and {control: folder}."""
    scratch = tempfile.mkdtemp(prefix="tavrel-ref-")
    basin = os.path.join(scratch, "examples", "basin")
    # Outputs of a run by hand stay behind: the copy starts from the inputs with empty output folders.
    shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(scratch, "examples"),
                    ignore=lambda folder, names: [n for n in names if n in OUTPUTS and folder.endswith("basin")])
    results = {}
    for control, program, folder in RUNS:
        exe = os.path.join(os.path.abspath(build), program)
        if not os.access(exe, os.X_OK):
            shutil.rmtree(scratch, ignore_errors=True)
            sys.exit(f"references: no program {exe}: build it first")
        os.makedirs(os.path.join(basin, folder))
        done = subprocess.run([exe, os.path.join("examples", "basin", control)], cwd=scratch,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        if done.returncode != 0:
            print(done.stdout[-3000:])
            shutil.rmtree(scratch, ignore_errors=True)
            sys.exit(f"references: {control} ended with exit status {done.returncode}")
        results[control] = os.path.join(basin, folder)
    return scratch, results


def kept_files(folder):
    return sorted(f for f in os.listdir(folder) if f not in SKIPPED and os.path.isfile(os.path.join(folder, f)))


def is_text(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return False
    try:
        data.decode("ascii")
        return True
    except UnicodeDecodeError:
        return False


def last_digit(word):
    """One unit of the last printed digit of a number written with a point or an exponent; 0 for a whole
    number (dates, counts and codes are the same or they differ)."""
    mantissa, _, exponent = word.lower().partition("e")
    if "." not in mantissa and not exponent:
        return 0.0
    decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
    return 10.0 ** (-decimals + (int(exponent) if exponent else 0))


def close(a, b, unit):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= max(unit, RELATIVE * abs(b), RELATIVE)


def compare_text(new, ref):
    with open(new) as f:
        new_lines = f.read().splitlines()
    with open(ref) as f:
        ref_lines = f.read().splitlines()
    if len(new_lines) != len(ref_lines):
        return f"{len(new_lines)} lines, the reference {len(ref_lines)}"
    for n, (a, b) in enumerate(zip(new_lines, ref_lines), 1):
        if a == b:
            continue
        wa, wb = a.split(), b.split()
        if len(wa) != len(wb):
            return f"line {n}: '{a[:120]}' against '{b[:120]}'"
        for x, y in zip(wa, wb):
            if x == y:
                continue
            if NUMBER.match(x) and NUMBER.match(y):
                unit = max(last_digit(x), last_digit(y))
                if close(float(x), float(y), unit * 1.000001):
                    continue
            return f"line {n}: {x} against {y}"
    return None


def compare_binary(new, ref):
    sa, sb = os.path.getsize(new), os.path.getsize(ref)
    if sa != sb:
        return f"{sa} bytes, the reference {sb}"
    with open(new, "rb") as f:
        da = f.read()
    with open(ref, "rb") as f:
        db = f.read()
    if da == db:
        return None
    if sa % 8:
        return "bytes differ"
    va = struct.unpack(f"<{sa // 8}d", da)
    vb = struct.unpack(f"<{sb // 8}d", db)
    for i, (a, b) in enumerate(zip(va, vb)):
        if a != b and not close(a, b, 0):
            return f"number {i}: {a!r} against {b!r}"
    return None


def check(build):
    failures = []
    scratch, runs = run_examples(build)
    try:
        for control, folder in runs.items():
            name = os.path.splitext(control)[0]
            refdir = os.path.join(REFERENCE, name)
            if not os.path.isdir(refdir):
                failures.append(f"{name}: no references (scripts/references.py --renew BUILD)")
                continue
            new, ref = kept_files(folder), kept_files(refdir)
            for f in sorted(set(ref) - set(new)):
                failures.append(f"{name}/{f}: not written")
            for f in sorted(set(new) - set(ref)):
                failures.append(f"{name}/{f}: written but not in the references")
            for f in sorted(set(new) & set(ref)):
                a, b = os.path.join(folder, f), os.path.join(refdir, f)
                text = is_text(b)
                why = compare_text(a, b) if text and is_text(a) else compare_binary(a, b)
                if why:
                    failures.append(f"{name}/{f}: {why}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for line in failures:
        print(line)
    if failures:
        print(f"references: {len(failures)} file(s) differ from tests/reference; if the change is meant, "
              "renew them with scripts/references.py --renew BUILD and say why in the commit")
        return 1
    print("references: every output of the example control files as kept")
    return 0


def renew(build):
    scratch, runs = run_examples(build)
    try:
        for control, folder in runs.items():
            refdir = os.path.join(REFERENCE, os.path.splitext(control)[0])
            shutil.rmtree(refdir, ignore_errors=True)
            os.makedirs(refdir)
            for f in kept_files(folder):
                shutil.copy2(os.path.join(folder, f), os.path.join(refdir, f))
            print(f"references: {len(kept_files(refdir))} files kept in {os.path.relpath(refdir, ROOT)}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--renew"):
        sys.exit(__doc__)
    sys.exit(check(sys.argv[2]) if sys.argv[1] == "--check" else renew(sys.argv[2]))
