#!/usr/bin/env python3
"""The outputs of the example control files kept as references.

    scripts/references.py --check BUILD   runs the four example control files with the programs of the build
                                          folder BUILD and compares every file they write with tests/reference
                                          (basin.ctl writes examples/basin/output/ and tests/reference/basin/
                                          keeps it, basin_full.ctl output_full/ and basin_full/,
                                          basin_glacier.ctl output_glacier/ and basin_glacier/, basin_tkz.ctl
                                          output_tkz/ and basin_tkz/)
    scripts/references.py --renew BUILD   runs them and keeps what they write as the new references

A change that moves any number the examples write shows in review: --check fails and names the file, the
place and both values. Renew on purpose only, and say in the commit why the results moved.

Tolerance per file kind (the programs give the same bits on any thread count; the tolerance is for other
compilers and flags, e.g. the sanitizer build). A printed number is allowed what its writer's rounding may
have moved it by, or 1e-9 of its value, whichever is larger:
  text, columns written with fixed decimals (printf "%.5f" and the like: the statistics tables of the
      sub-models and of routing's discharges): one unit of the last printed digit
  text, columns written like printf "%g" (six significant digits, trailing zeros dropped, so that 0.4 stands
      for 0.400000: the control-point series, special output, reservoir and abstraction tables, tracer
      tables): one unit of the sixth significant digit
  state files (text beginning with a section name in brackets; numbers to 17 significant digits, read back
      exactly at a warm start): 1e-9 of the value
  every word that is not a number the same; whole numbers (dates, counts, codes) the same
  binary grids and stacks (8-byte numbers, the header's included): the same size, every number within 1e-9
      of its value (absolute below 1e-9), NaN where the reference has NaN
A column is taken as one of fixed decimals when a data row of the kept file (one beginning with a whole
number) holds a number there that ends in a 0 after the point, which "%g" never prints; any other column is
held to six significant digits, which is never looser than the fixed decimals' unit would be.
The lock and status files of a run are not compared (they hold the moment of the run).

--check first compares made-up files whose verdicts are known (a "%g" value 0.4 that became 0.39 must fail),
so that a tolerance grown loose fails the check instead of passing every run.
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
    ("basin_glacier.ctl", "src/driver/tavrelrzo", "output_glacier"),
    ("basin_tkz.ctl", "src/topmodel/app/tavreltkz", "output_tkz"),
]
OUTPUTS = {folder for _, _, folder in RUNS}
SKIPPED = {"Tavrel_Run.lock", "Tavrel_Run.status"}
RELATIVE = 1e-9
GENERAL_DIGITS = 6  # printf "%g"
STATE_DIGITS = 17  # state files: every number as it reads back
NUMBER = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")
WHOLE = re.compile(r"^[+-]?\d+$")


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


def significant_unit(word, digits):
    """One unit of the `digits`-th significant digit of a printed number; 0 for a zero."""
    mantissa, _, exponent = word.lower().lstrip("+-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    whole = whole.lstrip("0")
    if whole:
        first = len(whole) - 1
    else:
        nonzero = fraction.lstrip("0")
        if not nonzero:
            return 0.0
        first = -(len(fraction) - len(nonzero) + 1)
    return 10.0 ** (first + (int(exponent) if exponent else 0) - digits + 1)


def unit(word, digits):
    """What the writer's rounding may have moved a printed number by: one unit of its last digit where the
    writer prints fixed decimals (`digits` None), else one unit of its `digits`-th significant digit; a
    number printed with more digits than that (a header row of fixed decimals) by its last one."""
    last = last_digit(word)
    if last == 0 or digits is None:
        return last
    significant = significant_unit(word, digits)
    return min(last, significant) if significant > 0 else last


def column_digits(lines):
    """Per word position of a kept text file: None where its writer prints fixed decimals, else the
    significant digits it prints."""
    if lines and lines[0].startswith("["):
        return lambda i: STATE_DIGITS
    fixed = set()
    for line in lines:
        words = line.split()
        if not words or not WHOLE.match(words[0]):
            continue  # a header line
        for i, w in enumerate(words):
            if "." in w and w.endswith("0") and NUMBER.match(w) and "e" not in w.lower():
                fixed.add(i)
    return lambda i: None if i in fixed else GENERAL_DIGITS


def close(a, b, tolerance):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= max(tolerance, RELATIVE * abs(b), RELATIVE)


def compare_lines(new_lines, ref_lines):
    """None when the new lines match the kept ones within their tolerance, else where they do not."""
    if len(new_lines) != len(ref_lines):
        return f"{len(new_lines)} lines, the reference {len(ref_lines)}"
    digits = column_digits(ref_lines)
    for n, (a, b) in enumerate(zip(new_lines, ref_lines), 1):
        if a == b:
            continue
        wa, wb = a.split(), b.split()
        if len(wa) != len(wb):
            return f"line {n}: '{a[:120]}' against '{b[:120]}'"
        for i, (x, y) in enumerate(zip(wa, wb)):
            if x == y:
                continue
            if NUMBER.match(x) and NUMBER.match(y):
                d = digits(i)
                if close(float(x), float(y), max(unit(x, d), unit(y, d)) * 1.000001):
                    continue
            return f"line {n}: {x} against {y}"
    return None


def compare_text(new, ref):
    with open(new) as f:
        new_lines = f.read().splitlines()
    with open(ref) as f:
        ref_lines = f.read().splitlines()
    return compare_lines(new_lines, ref_lines)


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


# Made-up kept files, a changed word and whether the check must pass it: (what, kept lines, old, new, passes).
SERIES = ["YY\tMM\tDD\tHH\ttheta[1]\t[2]", "2005\t6\t1\t0\t0.4\t0.354123", "2005\t6\t1\t1\t1.5e-05\t0.099999"]
TABLE = ["YY\tMM\tDD\tHH\t\"1\"\ttot_average", "runoff_submodel:unsatzon_model",
         "--\t--\t--\t--\t0.5000000\t1.0000", "2005\t 6\t 1\t 0\t0.015570\t0.4", "2005\t 6\t 1\t 1\t0.021524\t1.0"]
TRACER = ["YY\tMM\tDD\tHH\t\"1\"\ttot_average", "tracer concentration_submodel:irrigation",
          "--\t--\t--\t--\t0.5000000\t1.0000", "2005\t 6\t 1\t 0\t0.4\t0.4"]
STATE = ["[routing_model]", "0.5 0.12885310772210906 (channel)"]
SELF_TEST = [
    ("a \"%g\" value whose trailing zeros were dropped", SERIES, "0.4", "0.39", False),
    ("the same, by one unit of its sixth significant digit", SERIES, "0.4", "0.400001", True),
    ("the same, by two", SERIES, "0.4", "0.400002", False),
    ("a \"%g\" value of six digits by one unit", SERIES, "0.354123", "0.354124", True),
    ("a \"%g\" value across a decade", SERIES, "0.099999", "0.1", True),
    ("a \"%g\" value with an exponent", SERIES, "1.5e-05", "1.6e-05", False),
    ("a date", SERIES, "2005\t6\t1\t1", "2005\t6\t1\t2", False),
    ("fixed decimals by one unit of the last", TABLE, "0.015570", "0.015571", True),
    ("fixed decimals by two", TABLE, "0.015570", "0.015572", False),
    ("a column of one fixed decimal by one unit of it", TABLE, "\t0.4", "\t0.5", True),
    ("a tracer table, whose header row is no sign of fixed decimals", TRACER, "\t0.4\t0.4", "\t0.4\t0.39", False),
    ("a state file's short number", STATE, "0.5 ", "0.5000001 ", False),
    ("a state file's number in its last digit", STATE, "906 ", "907 ", True),
]


def self_test():
    """The comparison of the made-up files: a verdict that differs from the expected one is a failure."""
    failures = []
    for what, kept, old, new, passes in SELF_TEST:
        changed = [line.replace(old, new, 1) for line in kept]
        if changed == kept:
            failures.append(f"references: the made-up case '{what}' changes nothing")
            continue
        why = compare_lines(changed, kept)
        if (why is None) != passes:
            failures.append(f"references: the made-up case '{what}' ({old.strip()} -> {new.strip()}) "
                            + ("fails: " + why if why else "passes, but must fail"))
    return failures


def check(build):
    failures = self_test()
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
