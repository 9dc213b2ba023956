#!/usr/bin/env python3
"""Lists every exit code the sources raise, with where, and compares them with the README's table.

    scripts/exitcodes.py            every code with the places that raise it, then the differences
    scripts/exitcodes.py --check    the differences only; exit status 1 when there are any
    scripts/exitcodes.py --passed   also the places that pass on a code raised elsewhere (not counted)

A code is raised where the sources name it as a number or as a named integer constant in one of these
forms: an argument of a call or construction below (ThrowFatal(log, 55, ...) and its helpers), `throw 55;`,
`throw RunCancelled{98};`, `failure.code = kName;`, and a constant named k...Code that is assigned or
returned (`result = kNoMemoryCode;`). A code that only travels (`throw result;` after a sub-model handed it
back, `ThrowFatal(log, s.code, ...)` of a status built elsewhere) is counted where it was first named.

The table must list every raised code and every status the program ends with otherwise (the constants
k...Status of the exit-status header); a row that nothing raises is reported too, except 0 (a normal end)
and the rows "none" and "other" (checked by the exit-status test, with every row's status).

A new way of raising a code (a helper that takes the code as an argument) belongs in RAISING_CALLS or
RAISING_OBJECTS, or the codes it is given are missed here.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.join(ROOT, "src")
README = os.path.join(ROOT, "README.md")
STATUS_HEADER = os.path.join("src", "driver", "common", "exitstatus.h")

# Calls that raise the code given as one of their arguments: name -> (index of that argument, the code when
# the call leaves the argument out, or None).
RAISING_CALLS = {
    "ThrowFatal": (1, None),        # ThrowFatal(log, code, pieces...): the one way to end with a FATAL entry
    "Fail": (0, None),              # a kernel's failure status (code, message), thrown by its caller
    "fail": (0, None),              # local helpers fail(code, text)
    "RequireLoopBound": (4, None),  # RequireLoopBound(what, value, lo, hi, code)
    "OpenControlFile": (1, 28),     # OpenControlFile(openFailure = ..., code = 28)
}

# Objects whose construction raises the code given as one of the constructor's arguments, same layout.
RAISING_OBJECTS = {
    "ControlFileScope": (2, 28),  # ControlFileScope name(owner, openFailure = ..., code = 28)
}

# Rows of the table that nothing raises by design.
UNRAISED_ROWS = {0}  # the normal end of a run

CONSTANT = re.compile(r"\b(?:static\s+|inline\s+)*constexpr\s+(?:int|int32_t|long)\s+(k\w+)\s*=\s*(\d+)\s*;")
CALL = re.compile(r"\b(" + "|".join(RAISING_CALLS) + r")\s*\(")
OBJECT = re.compile(r"\b(" + "|".join(RAISING_OBJECTS) + r")\s+\w+\s*\(")
THROW = re.compile(r"\bthrow\s+([^;]+);")
THROWN_OBJECT = re.compile(r"^[\w:]+\s*\{(.*)\}$")  # throw RunCancelled{98};
CODE_MEMBER = re.compile(r"\.code\s*=\s*((?:\w+::)*k\w+)\s*;")  # a recorded failure: failure.code = kMonthOutsideYear;
# A code handed back through an error code or a return value, under a name of the form k...Code:
# result = kNoMemoryCode; return kUnexpectedExceptionCode;
NAMED_CODE = re.compile(r"(?:[^=!<>]=|\breturn)\s*((?:\w+::)*k(?!Max|Min)\w*Code)\s*;")
ROW = re.compile(r"^\|\s*(-?\d+|none|other)\s*\|\s*(\d+)\s*\|(.*)\|\s*$")


def strip(text):
    """The text with comments and the contents of string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delimiter = ")" + text[i + 2:k] + '"'
            j = text.find(delimiter, k)
            j = n if j < 0 else j + len(delimiter)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        elif c.isdigit() and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
            out.append(c)  # a digit inside a name (kMsg1), not the start of a literal with ' separators
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, start):
    """The top-level arguments of the call whose "(" is at `start`."""
    depth, args, begin = 0, [], start + 1
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i])
                return [a.strip() for a in args if a.strip()]
        elif c == "," and depth == 1:
            args.append(text[begin:i])
            begin = i + 1
    return []


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


class Sources:
    def __init__(self):
        self.files = {}  # relative path -> stripped text
        for folder, _, names in os.walk(SOURCE_DIR):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        self.files[os.path.relpath(path, ROOT)] = strip(f.read())
        # Named integer constants: a name defined in the file itself wins over one of another file.
        self.constants = {}  # name -> {file: value}
        for path, text in self.files.items():
            for m in CONSTANT.finditer(text):
                self.constants.setdefault(m.group(1), {})[path] = int(m.group(2))

    def resolve(self, expression, path):
        """The codes an expression names, or None when it passes on a value it did not name."""
        e = expression.strip()
        while e.startswith("(") and e.endswith(")") and arguments(e, 0) and len(arguments(e, 0)) == 1:
            e = e[1:-1].strip()
        if re.fullmatch(r"\d+", e):
            return {int(e)}
        m = re.fullmatch(r"(?:[\w]+::)*(k\w+)", e)
        if m:
            values = self.constants.get(m.group(1), {})
            if path in values:
                return {values[path]}
            if len(set(values.values())) == 1:
                return set(values.values())
            return None
        m = re.fullmatch(r"[^?]+\?(.+):(.+)", e)  # cond ? a : b
        if m:
            a, b = self.resolve(m.group(1), path), self.resolve(m.group(2), path)
            return a | b if a is not None and b is not None else None
        return None

    def raised(self):
        """(code -> [places]), [places that pass on a code]."""
        codes, passed = {}, []

        def record(expression, path, text, pos):
            where = f"{path}:{line_of(text, pos)}"
            if expression.startswith('"'):
                return  # a helper of the same name that takes a text: no code
            found = self.resolve(expression, path)
            if found is None:
                passed.append((where, expression))
                return
            for code in found:
                codes.setdefault(code, []).append(where)

        for path, text in self.files.items():
            for m in list(CALL.finditer(text)) + list(OBJECT.finditer(text)):
                before = text[:m.start()].rstrip()
                if re.search(r"(void|KernelStatus|auto|&)\s*$", before) or before.endswith("::"):
                    continue  # the helper's own definition or declaration
                index, default = RAISING_CALLS.get(m.group(1)) or RAISING_OBJECTS[m.group(1)]
                args = arguments(text, m.end() - 1)
                if index < len(args):
                    if re.fullmatch(r"(const\s+)?(int|int32_t|char\s*\*|DiagnosticsLog\s*\*)\s*\w+.*", args[index]):
                        continue  # a parameter list (a lambda's or a declaration's)
                    record(args[index], path, text, m.start())
                elif default is not None:
                    codes.setdefault(default, []).append(f"{path}:{line_of(text, m.start())}")
            for m in THROW.finditer(text):
                expression = m.group(1).strip()
                obj = THROWN_OBJECT.match(expression)
                if obj:
                    if obj.group(1).strip() and self.resolve(obj.group(1), path) is not None:
                        record(obj.group(1), path, text, m.start())
                    continue
                if "(" in expression and not expression.startswith("("):
                    continue  # an object of another kind (std::bad_alloc(), a parser's Error(...))
                record(expression, path, text, m.start())
            for pattern in (CODE_MEMBER, NAMED_CODE):
                for m in pattern.finditer(text):
                    if self.resolve(m.group(1), path) is not None:
                        record(m.group(1), path, text, m.start())
        # The ends of a run that are no thrown code: the statuses named in the exit-status header.
        header = self.files.get(STATUS_HEADER, "")
        for m in CONSTANT.finditer(header):
            name = m.group(1)
            if name.endswith("Status") and name not in ("kUnexpectedExceptionStatus", "kUnlistedCodeStatus"):
                codes.setdefault(int(m.group(2)), []).append(f"{STATUS_HEADER}:{line_of(header, m.start())} ({name})")
        return codes, passed


def table():
    """The README's exit-status table: code -> meaning (rows "none" and "other" left out)."""
    rows = {}
    inside = False
    with open(README, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## Exit statuses"
                continue
            m = ROW.match(line.rstrip("\n")) if inside else None
            if m and m.group(1) not in ("none", "other"):
                rows[int(m.group(1))] = m.group(3).strip()
    return rows


def main(argv):
    check = "--check" in argv
    codes, passed = Sources().raised()
    rows = table()
    if not rows:
        print("README.md: no exit-status table found")
        return 1
    if not check:
        for code in sorted(codes):
            print(f"{code:5d}  {rows.get(code, '(not in the README table)')}")
            for where in codes[code]:
                print(f"         {where}")
        if "--passed" in argv:
            print("\nPassed on (a code named elsewhere):")
            for where, expression in passed:
                print(f"  {where}  {expression}")
        print()
    missing = sorted(set(codes) - set(rows))
    unraised = sorted(set(rows) - set(codes) - UNRAISED_ROWS)
    for code in missing:
        print(f"code {code} is raised but not in the README's exit-status table: {', '.join(codes[code])}")
    for code in unraised:
        print(f"code {code} of the README's exit-status table is raised nowhere: {rows[code]}")
    if missing or unraised:
        return 1
    if check:
        print(f"the README's exit-status table lists the {len(codes)} codes the sources raise")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
