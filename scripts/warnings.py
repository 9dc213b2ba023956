#!/usr/bin/env python3
"""Lists every WARNING entry the sources write and compares them with the README's table of them.

    scripts/warnings.py            every WARNING entry of the sources as the console shows it (… where the run
                                   fills in a value), with where, then the differences
    scripts/warnings.py --check    the differences only; exit status 1 when there are any

An entry is written where a string literal that begins with "WARNING:" is streamed into the diagnostics log
(`*log << "WARNING: ..."`). Its text runs from there to the end marker "[end-entry]", over the statements
that follow: every operand of `<<` that is made of string literals alone is text, any other operand (a
number, a name, a ternary) is a part the run fills in.

The README's table ("## WARNING and ERROR entries"): the first column of each row quotes an entry in backticks,
whole, with … for every part the run fills in (a model's name, a count, a file) and for text that the row
leaves out (at its end too). A row matches an entry when its pieces between the … stand in the entry's text in
that order, the first at its beginning and the last at its end (blank space and line ends count as one blank);
of an entry streamed over several statements, whose text the sources give in branches, only the beginning and
the order of the pieces count. Every entry of the sources must be matched by a row, and every row must match
an entry.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.join(ROOT, "src")
README = os.path.join(ROOT, "README.md")
HEADING = "## WARNING and ERROR entries"
END_MARKER = "[end-entry]"
FILLED = "\x00"  # a part the run fills in
ELLIPSIS = "…"
# A row must say more than that a WARNING was written.
MIN_LETTERS = 12

ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", "\"": "\"", "'": "'", "0": "\0", "r": "\r"}


def tokens(text):
    """The tokens of a C++ source that matter here: string literals (decoded, adjacent ones joined),
    "<<", ";" and "other" for anything else, each with its position. Comments and character literals are
    skipped."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == '"':
            j, value = i + 1, []
            while j < n and text[j] != '"':
                if text[j] == "\\":
                    e = text[j + 1]
                    if e == "x":
                        m = re.match(r"[0-9a-fA-F]+", text[j + 2:])
                        value.append(chr(int(m.group(0), 16)))
                        j += 2 + len(m.group(0))
                        continue
                    value.append(ESCAPES.get(e, e))
                    j += 2
                    continue
                value.append(text[j])
                j += 1
            literal = "".join(value)
            if out and out[-1][0] == "literal" and not text[out[-1][2]:i].strip():
                out[-1] = ("literal", out[-1][1] + literal, j + 1, out[-1][3])
            else:
                out.append(("literal", literal, j + 1, i))
            i = j + 1
        elif c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append(("other", "", j + 1, i))
            i = j + 1
        elif text.startswith("<<", i):
            out.append(("<<", "", i + 2, i))
            i += 2
        elif c == ";":
            out.append((";", "", i + 1, i))
            i += 1
        elif c.isspace():
            i += 1
        else:
            out.append(("other", "", i + 1, i))
            i += 1
    return out


def entries_of(path):
    """The WARNING entries of a source file: (line, text with FILLED for the filled-in parts)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    toks = tokens(text)
    found = []
    for k, (kind, value, _, start) in enumerate(toks):
        if kind != "literal" or not value.startswith("WARNING:") or k == 0 or toks[k - 1][0] != "<<":
            continue
        pieces, operand, in_operand, m, statements = [], [], True, k, 1
        while m < len(toks):
            kind_m, value_m = toks[m][0], toks[m][1]
            statements += kind_m == ";"
            if kind_m in ("<<", ";"):
                if in_operand and operand:
                    pieces.append(operand[0][1] if len(operand) == 1 and operand[0][0] == "literal" else FILLED)
                operand, in_operand = [], kind_m == "<<"
            elif in_operand:
                operand.append((kind_m, value_m))
                if kind_m == "literal" and END_MARKER in value_m:
                    if len(operand) == 1:
                        pieces.append(value_m[:value_m.index(END_MARKER)])
                    break
            m += 1
        if in_operand and operand and m == len(toks):
            pieces.append(FILLED)
        line = text.count("\n", 0, start) + 1
        # An entry streamed over several statements takes its pieces from branches of the code: its text here
        # runs them together, so that only its beginning and the order of its pieces can be compared.
        found.append((line, "".join(pieces), statements == 1))
    return found


def source_entries():
    out = []
    for folder, _, files in os.walk(SOURCE_DIR):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                for line, text, whole in entries_of(path):
                    out.append((os.path.relpath(path, ROOT) + ":" + str(line), text, whole))
    return sorted(out)


def normal(text):
    return re.sub(r"\s+", " ", text).strip()


def readme_rows():
    """The quoted entries of the first column of the README's table."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rows, inside = [], False
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == HEADING
            continue
        if inside and line.startswith("|") and not line.startswith("|---"):
            first = line.split("|")[1]
            m = re.match(r"\s*`([^`]+)`", first)
            if m and m.group(1).startswith("WARNING:"):
                rows.append(m.group(1))
    return rows


def matches(row, entry, whole=True):
    """True when the row's pieces between … stand in the entry's text in order, the first at its start and,
    for an entry written in one statement (`whole`), the last at its end: the row quotes the whole entry, and
    text it leaves out (at the end too) is a …."""
    pieces = [normal(p) for p in row.split(ELLIPSIS)]
    text = normal(entry.replace(FILLED, " " + FILLED + " "))
    at = 0
    for i, piece in enumerate(pieces):
        if not piece:
            continue
        found = text.find(piece, at)
        # The last piece stands at the end: the last place it stands in what is left.
        if i == len(pieces) - 1 and i > 0:
            found = text.rfind(piece, at)
        if found < 0 or (i == 0 and found != 0):
            return False
        at = found + len(piece)
    return not whole or not pieces[-1] or at == len(text)


def differences(entries, rows):
    out = []
    for row in rows:
        letters = sum(ch.isalpha() for ch in row.replace("WARNING", "", 1).replace(ELLIPSIS, ""))
        if letters < MIN_LETTERS:
            out.append(f"README row `{row}` says too little to tell its entry")
        elif not any(matches(row, text, whole) for _, text, whole in entries):
            out.append(f"README row `{row}` matches no WARNING entry of the sources")
    for where, text, whole in entries:
        if not any(matches(row, text, whole) for row in rows):
            out.append(f"{where}: \"{normal(text.replace(FILLED, ELLIPSIS))}\" is in no row of the README's "
                       f"table under \"{HEADING}\"")
    return out


def main():
    check = "--check" in sys.argv[1:]
    entries = source_entries()
    rows = readme_rows()
    if not check:
        for where, text, _ in entries:
            print(f"{where}\n    {normal(text.replace(FILLED, ELLIPSIS))}")
    diffs = differences(entries, rows)
    for d in diffs:
        print(d)
    if not diffs:
        print(f"the README's table lists the {len(entries)} WARNING entries of the sources in {len(rows)} rows")
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
