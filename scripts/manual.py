#!/usr/bin/env python3
"""Compares the manual's table of the control file's sections and its table of the outputs with the sources.

    scripts/manual.py            what the sources read and write, what the tables list, then the differences
    scripts/manual.py --check    the differences only; exit status 1 when there are any

Sections. A section is named in the sources as a string literal "[name]", or formed as "[" + X + "]" (also
std::string("[") + X + "]"), where X is followed back through the code: a literal, a named constant, a
parameter (to every call of its function and to the default of the parameter), a local variable (to what it
is given) or a member (to what the class or its bases assign to it). The name of a sub-model is the section
it reads, so "[" + moduleName + "]" leads to every name a sub-model is constructed with
(std::make_unique<schneemodellklasse>(error, common, "snow_model")).

Outputs.
  - Statistics tables by their title: the first argument of every WriteHeader call, followed back in the same
    way; a helper that passes its parameter on is followed to its callers, a local array or a table of
    structs gives its elements (the place of a structured binding or of a struct's field in each), snprintf
    and FormatText give their format with <> for each conversion. A title the user gives (a meteorological
    input's, a superposition entity's, a grid's) is named in USER_TITLES and stands in the table as one row
    of that kind.
  - Files by their names: the name argument of every call that creates a file (FILE_CALLS), the result of
    every function that forms an output's name from another (NAME_FUNCTIONS), and every suffix ".$xx" of
    the grids the set-up derives (DERIVED_SUFFIX), followed back as above, where whatever comes from outside
    (a name in the control file, a member the script cannot follow) becomes <> and a folder is left out.
    A name without a fixed part (<>, <>_<>, <>.<>) is one the user gives (qd.sta, theta.stk): the table lists
    such files by what writes them, and the check leaves them out; every name with a fixed part
    (Tavrel_Run.status, <>.sum, wq_table.<>) must stand in the table. NOT_WRITTEN names what the sources seem
    to write but never do.
  - The examples: every file of tests/reference (what the example control files write) is a table's
    title (row 2 of a statistics table, a user's title by the model that writes it), a name or pattern of
    the outputs table, or a name its control file gives.

Sections no example shows. Every section the sources read that no example control file holds has a block of
its own under "### Sections no example shows" (a heading "#### [name]" and what follows it), and so has each
section of SECTION_READERS. The labels that the section's readers give the control-file reading (ReadValue and
the like: what the entry of a missing value names), the keys they look for in a line, and the whole text of
every entry they end the run or warn with (its lines joined by blanks, without the level word and the lines
that only frame it; the entries of the control-file errors they call, ControlFileError and the like, with the
framework's text around theirs), as far as it is fixed text, must stand in the block; UNDOCUMENTED names the
entries no line of a section causes.

The manual's tables: under "## Control file sections" every [name] of the first column (<...> stands for
a part the user or the model fills in, [<meteorological input>]); under "## Outputs" every `...` of the
first column, a title in double quotes ("direct discharge [mm per Zone] (QD)") or a file name or pattern
(`<stem>.sum`; a * stands for any text). Names compare with every <...> as <> and blanks at the ends of a
title dropped.

A new way of naming a section or a title that the script cannot follow is reported; teach it here
(FILE_CALLS, NAME_FUNCTIONS, USER_TITLES, USER_SECTIONS, NOT_SECTIONS, NOT_WRITTEN, SECTION_READERS) rather than
around it.

--check first runs the extraction on a small made-up source whose answers are known, so that an extraction
that has gone blind fails instead of passing.
"""

import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
REFERENCE = os.path.join(ROOT, "tests", "reference")
EXAMPLES = {"basin": "examples/basin/basin.ctl", "basin_full": "examples/basin/basin_full.ctl",
            "basin_glacier": "examples/basin/basin_glacier.ctl",
            "basin_tkz": "examples/basin/basin_tkz.ctl"}

PH = "\x00"  # a part the user or the model fills in; written <...> in the manual

# Calls that create (or append to) a file: name -> index of the argument that names it.
FILE_CALLS = {
    "WriteGrid": 0,         # grid files (modelobject)
    "WriteMaskedGrid": 0,
    "WriteStack": 0,
    "WriteStateGrid": None,  # its own WriteGrid call is followed
    "fopen": 0,             # with a mode that writes ("w", "a", "r+" ...)
    "OpenOutputFile": 0,    # fopen of the run's outputs (held until the set-up is accepted), same modes
    "OpenRegularFile": 0,   # fopen that never waits in open and refuses what is no regular file, same modes
    "OpenLogForRecord": 0,  # a log (the module log) opened to append one record
    "WriteFormedFile": 0,   # a file made anew whole under a name formed as it is written (a dump file)
    "ofstream": 0,
    "TemporaryFile": 0,     # TemporaryFile t(name): a file written under a temporary name, put in place as name
    "open": 0,              # POSIX open with O_CREAT or O_WRONLY, and std::ofstream::open
    "openat": 1,            # the same relative to a folder the run holds (a lock in it)
    "MakeNewFile": 1,       # the one way a run makes a file anew (O_CREAT | O_EXCL), in a folder it holds
    "rename": 1,            # the name a file is put in place under
    "RegisterSetupGrid": 1,  # a grid of the set-up (response units, derived grids), written by the set-up
    "zonalstatistic": 11,   # a statistics table (its constructor takes the file name)
    "routstatistic": 11,
}

# Functions that form an output's file name from a name the control file gives (heads1.asc -> heads1_old.asc,
# dem.asc -> dem.$sl, si.bin -> si_Layer_1.bin): every call's result is a file name.
NAME_FUNCTIONS = ("DerivedFileName", "LayerFileName", "DerivedHeadFileName")

# Titles the user gives, where the sources hand on a name read from the control file: (file, expression)
# -> the title as the manual writes it (compared as <>).
USER_TITLES = {
    ("src/meteo/meteoint.cpp", "description.c_str()"): "<input>",          # a meteorological input's table
    ("src/meteo/superpos.cpp", "name.c_str()"): "<entity>",                # a superposition entity's table
    ("src/setup/setupsequence.cpp", "e.gridName.c_str()"): "<grid>",       # a standard or variable grid's
}

# What the sources seem to write but never do: name (as compared) -> why.
NOT_WRITTEN = {
    "file cloudiness": "the cloudiness table's name when its line is missing, which leaves the table off",
    "file DailyTemperature": "the temperature pre-run writes three of its four grids; this one it only uses",
    "file <>.$r1": "the one region of a basin without a region grid, kept in memory",
    "file MPIRegions": "a grid of the set-up kept in memory",
    "file MPIHelper": "a grid of the set-up kept in memory",
    "file MPIHalo": "a grid of the set-up kept in memory",
    "file <>_oldold<>": "groundwater names the heads of the step before last but keeps them in memory",
    "file <>_oldold": "groundwater names the heads of the step before last but keeps them in memory",
    "file <>_olditer<>": "groundwater names the heads of the last iteration but keeps them in memory",
    "file <>_olditer": "groundwater names the heads of the last iteration but keeps them in memory",
    "title pot_transpiration<>(unknown_method)_": "a method outside 1 to 4 ends the run (code 46) first",
    "file null": "/dev/null, on which a standard stream closed at the start is opened: no file of the run",
}

# Sections the user names, where the sources hand on a name read from the control file: (file, expression)
# -> the section as the manual writes it.
USER_SECTIONS = {
    ("src/meteo/meteoint.cpp", "name"): "<meteorological input>",  # a name of [meteo_names]
}

# Names formed like a section that are none, or that name again a section found where it is read:
# (file, expression) -> why.
NOT_SECTIONS = {
    ("src/setup/spinup.cpp", "g.name"): "a grid named in [SpinUp], looked up also as \"[name]\"",
    ("src/driver/common/appcore.cpp", "m->moduleName"): "a sub-model's section, named in a message",
}

# The sections the manual writes out line by line under "### Sections no example shows" (every section the
# sources read that no example control file holds has a block there), by the name in the block's heading, with
# the functions that read them ("Class::Function", or a free function). Every label these functions give the
# control-file reading (the text a missing value's entry names), every key they look for in a line, and the
# whole text of every entry they end the run or warn with must stand in the block: a line a reader starts to
# read, or a message that changes, fails the check until the manual says it.
SECTION_READERS = {
    "ice_firn": ("schneemodellklasse::SetUpGlaciers", "schneemodellklasse::ReadGlacierSection"),
    "permafrost": ("schneemodellklasse::SetUpPermafrost", "unsatzonmodellklasse::ReadPermafrost"),
    "snow_model": ("schneemodellklasse::ReadExtraBlock",),  # the block that methods 5 and above read
    "multilayer_landuse": ("ReadMultilayerLanduseTable", "MultilayerLanduseEntry::ParseEntry"),
    "unsatzon_tuning": ("unsatzonmodellklasse::ReadTuning",),
    "groundwater_tuning": ("gwflowclass::ReadTuning",),
    "lake_model": ("verdunstungsmodellklasse::InitLakeModel", "schneemodellklasse::InitLakeModel",
                   "unsatzonmodellklasse::InitLakeModel", "gwflowclass::InitLakeModel",
                   "bodenmodellklasse::InitLakeModel", "abflussmodellklasse::ReadLakeModelSection"),
    "abstraction_rule_reservoir_<>": ("ReadRuleSection",),
    "abstraction_rule_abstraction_<>": ("ReadRuleSection",),
    "SpinUp": ("defaultini::ReadSpinUp",),
    "ExternalCoupling": ("defaultini::GetCouplingParameters",),
}

# Calls that read a value of a section, by the place of the argument that labels the value; calls that look
# for a key in a line, by the place of the key.
LABEL_CALLS = {"ReadValue": 3, "ReadTwoValues": 4, "ReadNameAndCode": 0, "ReadStatisticName": 1,
               "ReadStatisticSpec": 1, "ReadInteger": 2, "ControlFileError": 0, "ControlFileValueError": 0,
               "CheckControlValue": 2}
KEY_CALLS = {"find": 0, "strstr": 1, "FindItem": 1, "ReadLayerCodes": 1}
# The entries the framework writes for a reader that calls these with what is wrong (0) and a detail (1)
# (src/framework/controlfile.cpp): their texts, the reader's two arguments by their place, PH for the value.
CONTROL_FILE_ERRORS = {
    "ControlFileError": ("error in control file, ", 0, "; ", 1, "not found!"),
    "ControlFileRangeError": ("error in control file, ", 0, "; ", 1, "value out of range ", PH, "..", PH, "!"),
    "ControlFileValueError": ("error in control file, ", 0, "; ", 1, "value ", PH, " out of range ", PH, "!"),
}

# Entries of the readers that no line of a section causes: (reader, text of the entry) -> why.
UNDOCUMENTED = {
    ("defaultini::ReadSpinUp", "when trying to create HRU grid: no free grid found in memory (max position <>)"):
        "the grid registry is full",
    ("defaultini::ReadSpinUp", "when trying to create HRUMaster grid: no free grid found in memory (max position <>)"):
        "the grid registry is full",
    ("defaultini::GetCouplingParameters", "external coupling does not work when running in MPI mode with more than 1 "
                                          "instance (i.e. you should use the non-MPI-version)"):
        "the programs run as one process",
}

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "catch", "new", "delete", "throw", "case", "do", "else",
    "static_cast", "const_cast", "reinterpret_cast", "dynamic_cast", "decltype", "alignof", "noexcept", "void",
    "int", "char", "double", "float", "long", "short", "bool", "unsigned", "signed", "auto", "const", "static",
    "inline", "constexpr", "struct", "class", "enum", "union", "namespace", "template", "typename", "using",
    "operator", "virtual", "override", "final", "public", "private", "protected", "friend", "explicit", "default",
    "this", "true", "false", "nullptr", "try", "typedef", "extern", "mutable", "volatile", "register",
}
OPERATORS = ["->*", "...", "<<=", ">>=", "::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
             "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="]


class Unresolved(Exception):
    def __init__(self, path, line, expression):
        super().__init__(f"{path}:{line}: {expression}")
        self.path, self.line, self.expression = path, line, expression


# ---------------------------------------------------------------- tokens


class Token:
    __slots__ = ("kind", "text", "value", "line")

    def __init__(self, kind, text, value, line):
        self.kind, self.text, self.value, self.line = kind, text, value, line

    def __repr__(self):
        return self.text


def unescape(body):
    # A byte written as \xNN is the character of that number (the diagnostics file writes it so, in UTF-8).
    return re.sub(r"\\(x[0-9A-Fa-f]{1,2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) > 1
                  else {"n": "\n", "t": "\t", "0": "\0"}.get(m.group(1), m.group(1)), body)


def tokenize(text):
    """C++ tokens without comments and preprocessor lines; adjacent string literals joined into one."""
    tokens, i, n, line = [], 0, len(text), 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if at_line_start and c == "#":  # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
            continue
        m = re.match(r'(?:u8|[uUL])?R"([^(\s]*)\(', text[i:])
        if m:
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end
            add_string(tokens, text[i + m.end():end], line)
            line += text.count("\n", i, end)
            i = end + len(m.group(1)) + 2
            continue
        m = re.match(r'(?:u8|[uUL])?"', text[i:])
        if m:
            j = i + m.end()
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            add_string(tokens, unescape(text[i + m.end():j]), line)
            i = j + 1
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("chr", text[i:j + 1], None, line))
            i = j + 1
            continue
        m = re.match(r"[A-Za-z_]\w*", text[i:])
        if m:
            tokens.append(Token("id", m.group(0), None, line))
            i += m.end()
            continue
        m = re.match(r"(?:\d|\.\d)(?:[\w.']|[eEpP][+-])*", text[i:])
        if m:
            tokens.append(Token("num", m.group(0), None, line))
            i += m.end()
            continue
        for op in OPERATORS:
            if text.startswith(op, i):
                tokens.append(Token("op", op, None, line))
                i += len(op)
                break
        else:
            tokens.append(Token("op", c, None, line))
            i += 1
    return tokens


def add_string(tokens, value, line):
    if tokens and tokens[-1].kind == "str":
        tokens[-1].value += value
        tokens[-1].text = '"' + tokens[-1].value + '"'
    else:
        tokens.append(Token("str", '"' + value + '"', value, line))


def matching(tokens):
    """Index of the partner of every bracket ( [ {."""
    partner, stack = {}, []
    for k, t in enumerate(tokens):
        if t.kind != "op":
            continue
        if t.text in "([{":
            stack.append(k)
        elif t.text in ")]}" and stack:
            j = stack.pop()
            partner[j], partner[k] = k, j
    return partner


def split_top(tokens, partner, start, end, separator=","):
    """The pieces of tokens[start:end] between separators at depth 0, as (start, end) pairs."""
    pieces, k, begin = [], start, start
    while k < end:
        t = tokens[k]
        if t.kind == "op" and t.text in "([{" and k in partner:
            k = partner[k] + 1
            continue
        if t.kind == "op" and t.text == separator:
            pieces.append((begin, k))
            begin = k + 1
        k += 1
    if begin < end or pieces:
        pieces.append((begin, end))
    return pieces


def text_of(tokens, start, end):
    out = ""
    for t in tokens[start:end]:
        if out and (t.kind in ("id", "num") and (out[-1].isalnum() or out[-1] == "_")):
            out += " "
        out += t.text
    return out


# ---------------------------------------------------------------- functions and classes


class Param:
    def __init__(self, name, default):
        self.name, self.default = name, default  # default: (start, end) token range in the declaring file


class Function:
    def __init__(self, source, name, cls, params, body, head):
        self.source, self.name, self.cls, self.params = source, name, cls, params
        self.body = body  # (index of "{", index of "}")
        self.head = head  # index of the name token
        self.defaults = {}  # parameter index -> (source, start, end) of a default from a declaration

    def __repr__(self):
        return f"{self.cls + '::' if self.cls else ''}{self.name} ({self.source.path})"


class Source:
    def __init__(self, path, text):
        self.path = path
        self.tokens = tokenize(text)
        self.partner = matching(self.tokens)


def params_of(source, open_paren):
    tokens, partner = source.tokens, source.partner
    close = partner.get(open_paren)
    if close is None:
        return None
    params = []
    for a, b in split_angle_aware(tokens, partner, open_paren + 1, close):
        eq = next((k for k in range(a, b) if tokens[k].text == "=" and tokens[k].kind == "op"), None)
        last = eq if eq is not None else b
        name = None
        for k in range(last - 1, a - 1, -1):
            if tokens[k].kind == "op" and tokens[k].text == "]" and k in partner:
                continue
            if tokens[k].kind == "id" and tokens[k].text not in KEYWORDS:
                name = tokens[k].text
                break
        if a < b and not (b - a == 1 and tokens[a].text == "void"):
            params.append(Param(name, (eq + 1, b) if eq is not None else None))
    return params


def split_angle_aware(tokens, partner, start, end):
    """Parameters split at commas outside brackets and template arguments."""
    pieces, k, begin, angle = [], start, start, 0
    while k < end:
        t = tokens[k]
        if t.kind == "op" and t.text in "([{" and k in partner:
            k = partner[k] + 1
            continue
        if t.kind == "op" and t.text == "<" and k > start and tokens[k - 1].kind == "id":
            angle += 1
        elif t.kind == "op" and t.text == ">" and angle:
            angle -= 1
        elif t.kind == "op" and t.text == ">>" and angle:
            angle = max(0, angle - 2)
        elif t.kind == "op" and t.text == "=":
            # a default value runs to the next comma at depth 0, template arguments included
            k2 = k + 1
            while k2 < end and not (tokens[k2].text == "," and tokens[k2].kind == "op"):
                if tokens[k2].text in "([{" and k2 in partner:
                    k2 = partner[k2]
                k2 += 1
            pieces.append((begin, k2))
            begin, k, angle = k2 + 1, k2 + 1, 0
            continue
        elif t.kind == "op" and t.text == "," and angle == 0:
            pieces.append((begin, k))
            begin = k + 1
        k += 1
    if begin < end:
        pieces.append((begin, end))
    return pieces


def name_before_paren(tokens, open_paren):
    """(name, class qualifier, index of the name) of a function whose parameter list opens here, or None."""
    k = open_paren - 1
    if k < 0 or tokens[k].kind != "id" or tokens[k].text in KEYWORDS:
        return None
    name, head = tokens[k].text, k
    cls = None
    if k >= 1 and tokens[k - 1].text == "~":
        k -= 1
    if k >= 2 and tokens[k - 1].text == "::" and tokens[k - 2].kind == "id":
        cls = tokens[k - 2].text
    return name, cls, head


class Program:
    """Every function of the sources with its parameters, every class with its bases."""

    def __init__(self, files):
        self.sources = [Source(p, t) for p, t in files]
        self.functions = []
        self.bases = {}  # class -> [bases]
        self.member_defaults = {}  # member -> [(class, literal default)]
        self.members = {}  # class -> its data members in order
        for s in self.sources:
            self.scan(s)
        self.by_name = {}
        for f in self.functions:
            self.by_name.setdefault(f.name, []).append(f)
        self.constants = {}  # name -> [(source, start, end)] of its initializer
        for s in self.sources:
            self.scan_constants(s)
        self.calls = {}  # name -> [(source, index of the name)]
        for s in self.sources:
            for k, t in enumerate(s.tokens):
                if t.kind == "id" and k + 1 < len(s.tokens) and s.tokens[k + 1].text == "(":
                    self.calls.setdefault(t.text, []).append((s, k))
        self.enclosing = {}  # source path -> [function]
        for f in self.functions:
            if f.body:
                self.enclosing.setdefault(f.source.path, []).append(f)
        self.families = {}
        self.constructions = {}  # class -> [(source, index of the class name, index of "(")]
        for s in self.sources:
            tokens = s.tokens
            for k in range(2, len(tokens) - 2):
                # std::make_unique<C>(...) constructs a C
                if tokens[k - 1].text == "<" and tokens[k - 2].text == "make_unique" and tokens[k + 1].text == ">" \
                        and tokens[k + 2].text == "(":
                    self.constructions.setdefault(tokens[k].text, []).append((s, k, k + 2))
        self.assignments = {}  # name -> [(function, index of the name)] of "name = ..." in function bodies
        for f in self.functions:
            if not f.body:
                continue
            tokens = f.source.tokens
            for k in range(f.body[0] + 1, f.body[1]):
                t = tokens[k]
                if t.kind == "id" and tokens[k + 1].kind == "op" and tokens[k + 1].text == "=" and \
                        tokens[k - 1].text not in (".", "->", "::"):
                    self.assignments.setdefault(t.text, []).append((f, k))

    # -- structure

    def scan(self, s):
        tokens, partner = s.tokens, s.partner
        scopes = [("namespace", None)]  # kind, class name
        start = 0  # first token of the current statement at namespace or class scope
        k = 0
        while k < len(tokens):
            t = tokens[k]
            kind, cls = scopes[-1]
            if t.kind == "op" and t.text == "{":
                if kind in ("function", "block", "init"):
                    scopes.append(("block" if kind != "init" else "init", cls))
                    k += 1
                    continue
                seg = tokens[start:k]
                words = [x.text for x in seg if x.kind == "id"]
                if "namespace" in words or (seg and seg[0].text == "extern"):
                    scopes.append(("namespace", cls))
                elif self.class_head(seg):
                    name, bases = self.class_head(seg)
                    self.bases[name] = bases
                    scopes.append(("class", name))
                else:
                    f = self.function_head(s, start, k, cls)
                    if f == "init-brace":  # a braced member initializer of a constructor
                        k = partner.get(k, k) + 1
                        continue
                    if f:
                        f.body = (k, partner.get(k, len(tokens) - 1))
                        self.functions.append(f)
                        k = f.body[1] + 1
                        start = k
                        continue
                    scopes.append(("init", cls))
                k += 1
                if scopes[-1][0] in ("namespace", "class"):
                    start = k
                continue
            if t.kind == "op" and t.text == "}":
                if len(scopes) > 1:
                    scopes.pop()
                k += 1
                if scopes[-1][0] in ("namespace", "class"):
                    start = k
                continue
            if kind in ("namespace", "class"):
                if t.kind == "op" and t.text == ";":
                    self.declaration(s, start, k, cls)
                    start = k + 1
                elif t.kind == "op" and t.text == ":" and k > 0 and tokens[k - 1].text in (
                        "public", "private", "protected"):
                    start = k + 1
            k += 1

    @staticmethod
    def class_head(seg):
        k = 0
        if seg and seg[0].text == "template":
            depth = 0
            for k, x in enumerate(seg):
                if x.text == "<":
                    depth += 1
                elif x.text == ">":
                    depth -= 1
                    if depth == 0:
                        k += 1
                        break
        seg = seg[k:]
        if not seg or seg[0].text not in ("class", "struct", "union", "enum"):
            return None
        if any(x.text in ("(", "=") for x in seg):
            return None
        colon = next((i for i, x in enumerate(seg) if x.text == ":"), None)
        name = None
        for x in seg[1:colon] if colon is not None else seg[1:]:
            if x.kind == "id" and x.text not in ("class", "final"):
                name = x.text
        if name is None:
            return ("", [])
        bases = []
        if colon is not None:
            piece = []
            for x in seg[colon + 1:] + [Token("op", ",", None, 0)]:
                if x.text == ",":
                    idents = [y.text for y in piece if y.kind == "id" and y.text not in (
                        "public", "private", "protected", "virtual")]
                    if idents:
                        bases.append(idents[-1])
                    piece = []
                else:
                    piece.append(x)
        return name, bases

    def function_head(self, s, start, brace, cls):
        tokens, partner = s.tokens, s.partner
        # the first "(" at depth 0 of the statement that follows a name
        k = start
        while k < brace:
            t = tokens[k]
            if t.kind == "op" and t.text == "=" and not (k > 0 and tokens[k - 1].text == "operator"):
                return None  # an initialized variable
            if t.kind == "op" and t.text == "(":
                head = name_before_paren(tokens, k)
                close = partner.get(k)
                if head is None or close is None or close > brace:
                    return None
                after = tokens[close + 1:brace]
                texts = [x.text for x in after]
                if ":" in texts:
                    # a constructor's initializers: the body's "{" follows a ")" or "}", a member's "{" a name
                    if brace > 0 and tokens[brace - 1].kind == "id":
                        return "init-brace"
                elif any(x.kind == "id" and x.text not in ("const", "noexcept", "override", "final", "mutable",
                                                              "volatile") for x in after) and "->" not in texts:
                    return None
                name, qual, at = head
                params = params_of(s, k)
                return Function(s, name, qual or cls, params or [], None, at)
            if t.kind == "op" and t.text in "[{" and k in partner:
                k = partner[k]
            k += 1
        return None

    def declaration(self, s, start, end, cls):
        """A declaration ending at ";": its parameter defaults, kept for the definition; a member's literal
        default (char name[n] = "gwbound.sta";)."""
        tokens = s.tokens
        if cls and not any(t.text == "(" for t in tokens[start:end]):
            names = [t.text for t in tokens[start:end] if t.kind == "id" and t.text not in KEYWORDS]
            cut = next((i for i, t in enumerate(tokens[start:end]) if t.text in ("=", "{", "[", ",")), None)
            if cut is not None:
                names = [t.text for t in tokens[start:start + cut] if t.kind == "id" and t.text not in KEYWORDS]
            if names and tokens[start].text not in ("using", "friend", "typedef", "static"):
                self.members.setdefault(cls, []).append(names[-1])
        for k in range(start, end):
            if tokens[k].kind == "op" and tokens[k].text == "=":
                if cls and k + 2 == end and tokens[k + 1].kind == "str":
                    j = k - 1
                    if tokens[j].text == "]" and j in s.partner:
                        j = s.partner[j] - 1
                    if tokens[j].kind == "id":
                        self.member_defaults.setdefault(tokens[j].text, []).append((cls, tokens[k + 1].value))
                return
            if tokens[k].kind == "op" and tokens[k].text == "(":
                head = name_before_paren(tokens, k)
                if head is None:
                    return
                params = params_of(s, k) or []
                decl = Function(s, head[0], head[1] or cls, params, None, head[2])
                self.functions.append(decl)
                return

    def scan_constants(self, s):
        tokens, partner = s.tokens, s.partner
        for k, t in enumerate(tokens):
            if t.kind != "id" or not re.fullmatch(r"k[A-Z]\w*", t.text) or k + 1 >= len(tokens):
                continue
            nxt = tokens[k + 1]
            if nxt.text == "[" and k + 1 in partner and tokens[partner[k + 1] + 1].text == "=":
                k2 = partner[k + 1] + 2
                if tokens[k2].text == "{" and k2 in partner:
                    self.constants.setdefault(t.text, []).append((s, k2, partner[k2] + 1))
                elif tokens[k2].kind == "str":
                    self.constants.setdefault(t.text, []).append((s, k2, k2 + 1))
            elif nxt.text == "=" and nxt.kind == "op":
                end = k + 2
                while end < len(tokens) and tokens[end].text not in (";", ","):
                    if tokens[end].text in "([{" and end in partner:
                        end = partner[end]
                    end += 1
                self.constants.setdefault(t.text, []).append((s, k + 2, end))
            elif nxt.text == "{" and k + 1 in partner and k > 0 and tokens[k - 1].kind == "id":
                self.constants.setdefault(t.text, []).append((s, k + 2, partner[k + 1]))

    # -- look-ups

    def function_at(self, s, index):
        best = None
        for f in self.enclosing.get(s.path, []):
            if f.head <= index <= f.body[1] and (best is None or f.head > best.head):
                best = f
        return best

    def family(self, cls):
        """The class, its bases and the classes derived from it."""
        if cls in self.families:
            return self.families[cls]
        out = set(self.ancestors(cls))
        todo = [cls]
        while todo:
            c = todo.pop()
            for d, bs in self.bases.items():
                if c in bs and d not in out:
                    out.add(d)
                    todo.append(d)
        self.families[cls] = out
        return out

    def ancestors(self, cls):
        out, todo = [], [cls]
        while todo:
            c = todo.pop(0)
            if c in out or c is None:
                continue
            out.append(c)
            todo.extend(self.bases.get(c, []))
        return out

    def definitions(self, name, cls=None):
        found = [f for f in self.by_name.get(name, []) if f.body]
        if cls is not None:
            fam = self.family(cls)
            own = [f for f in found if f.cls in fam]
            if own:
                return own
        return found

    def default_of(self, f, index):
        for g in self.by_name.get(f.name, []):
            if g.cls == f.cls and index < len(g.params) and g.params[index].default:
                return g.source, g.params[index].default
        return None

    def callers(self, f):
        """(source, index of the name, [argument ranges]) of every call of f."""
        out = []
        constructor = f.cls is not None and f.name == f.cls
        owners = {g.cls for g in self.by_name.get(f.name, []) if g.body}
        for s, k in self.calls.get(f.name, []):
            tokens = s.tokens
            if k == f.head and s is f.source:
                continue
            before = tokens[k - 1].text if k > 0 else ""
            if any(g.head == k and g.source is s for g in self.by_name.get(f.name, [])):
                continue  # a definition or declaration
            if before == "::" and k >= 2 and tokens[k - 2].text not in (f.cls or "", "std"):
                # a free function called with its namespace (folderlock::Take) is still f
                if not constructor and not (f.cls is None and tokens[k - 2].text not in self.bases):
                    continue
            if before in ("~",):
                continue
            caller = self.function_at(s, k)
            if not constructor and len(owners) > 1:
                # a name several classes use: calls from within the class's own family only
                if before in (".", "->") or caller is None or caller.cls not in self.family(f.cls):
                    continue
            if constructor and before in (".", "->"):
                continue
            open_paren = k + 1
            args = split_top(tokens, s.partner, open_paren + 1, s.partner.get(open_paren, open_paren + 1))
            out.append((s, k, args))
        if constructor:
            for s, k, open_paren in self.constructions.get(f.cls, []):
                args = split_top(s.tokens, s.partner, open_paren + 1, s.partner.get(open_paren))
                out.append((s, k, args))
        return out


# ---------------------------------------------------------------- following values back


class Resolver:
    def __init__(self, program, strict):
        self.p = program
        self.strict = strict
        self.active = set()
        self.bound = {}  # (function, local variable) -> its values so far, while x = F(x) is followed

    def fail(self, s, start, end):
        raise Unresolved(s.path, s.tokens[start].line if start < len(s.tokens) else 0,
                         text_of(s.tokens, start, end))

    def expression(self, s, start, end, ctx):
        """Every text the expression tokens[start:end] can have; ctx = (function, bindings or None)."""
        tokens, partner = s.tokens, s.partner
        while start < end and tokens[start].text == "(" and partner.get(start) == end - 1:
            start, end = start + 1, end - 1
        if start >= end:
            return {""}
        # a ? b : c
        q = self.top_index(s, start, end, "?")
        if q is not None:
            colon = self.matching_colon(s, q + 1, end)
            return self.expression(s, q + 1, colon, ctx) | self.expression(s, colon + 1, end, ctx)
        pieces = split_top(tokens, partner, start, end, "+")
        pieces = [(a, b) for a, b in pieces if a < b]
        if len(pieces) > 1:
            result = {""}
            for a, b in pieces:
                part = self.expression(s, a, b, ctx)
                result = {x + y for x in result for y in part}
                if len(result) > 200:
                    result = set(list(result)[:200])
            return result
        return self.term(s, start, end, ctx)

    def top_index(self, s, start, end, text):
        k = start
        while k < end:
            t = s.tokens[k]
            if t.kind == "op" and t.text in "([{" and k in s.partner:
                k = s.partner[k] + 1
                continue
            if t.kind == "op" and t.text == text:
                return k
            k += 1
        return None

    def matching_colon(self, s, start, end):
        depth, k = 0, start
        while k < end:
            t = s.tokens[k]
            if t.kind == "op" and t.text in "([{" and k in s.partner:
                k = s.partner[k] + 1
                continue
            if t.text == "?":
                depth += 1
            elif t.text == ":":
                if depth == 0:
                    return k
                depth -= 1
            k += 1
        self.fail(s, start, end)

    def term(self, s, start, end, ctx):
        tokens, partner = s.tokens, s.partner
        t = tokens[start]
        if t.kind == "str" and end == start + 1:
            return {t.value}
        texts = [x.text for x in tokens[start:end]]
        # postfix calls that keep the text: .c_str() .str() .data() .name
        if end - start >= 4 and texts[-1] == ")" and texts[-2] == "(" and texts[-3] in ("c_str", "str", "data") \
                and texts[-4] in (".", "->"):
            return self.term(s, start, end - 4, ctx)
        if end - start >= 3 and texts[-1] == ")" and partner.get(end - 1) is not None:
            open_paren = partner[end - 1]
            callee = texts[open_paren - start - 1] if open_paren > start else None
            if open_paren - start >= 2 and texts[open_paren - start - 2] in (".", "->") and callee == "substr":
                # name.substr(0, dot): the name before its last "."; name.substr(dot): from it
                whole = self.expression(s, start, open_paren - 2, ctx)
                args = split_top(tokens, partner, open_paren + 1, end - 1)
                at = args[-1]
                if not self.dot_position(s, at, ctx):
                    return whole if len(args) == 2 else {PH}  # a name cut to a length keeps its text
                head = len(args) == 2
                out = set()
                for w in whole:
                    dot = w.rfind(".")
                    if PH in w[dot:] or dot < 0:
                        out.add(PH)
                    else:
                        out.add(w[:dot] if head else w[dot:])
                return out
        if end - start == 3 and t.kind == "id" and texts[1] in (".", "->"):
            found = self.member_of(s, start, end, ctx)
            if found is not None:
                return found
        if end - start >= 3 and texts[-2] in (".", "->") and texts[-1] == "name":
            return self.term(s, start, end - 2, ctx)  # the text of a grid name (grids::kX.name)
        if t.kind == "id" and end - start >= 3:
            # calls and constructions
            k = start
            while k + 2 < end and tokens[k + 1].text == "::":
                k += 2
            name = tokens[k].text
            if k + 1 < end and tokens[k + 1].text in ("(", "{") and partner.get(k + 1) == end - 1:
                args = split_top(tokens, partner, k + 2, end - 1)
                return self.call(s, name, args, ctx, start, end)
        if t.kind == "id" and end - start == 1 or (t.kind == "id" and all(
                x.kind == "id" or x.text == "::" for x in tokens[start:end])):
            return self.identifier(s, tokens[end - 1].text, start, end, ctx)
        if t.kind == "id" and end - start >= 3 and tokens[start + 1].text in (".", "->"):
            found = self.member_of(s, start, end, ctx)
            return found if found is not None else self.give_up(s, start, end)
        if t.kind == "id" and end - start >= 2 and tokens[start + 1].text == "[":
            return self.array_elements(s, tokens[start].text, start, end, ctx)
        if t.kind == "num":
            return {PH}
        if t.kind == "chr" and end == start + 1:
            return {unescape(t.text[1:-1])}
        return self.give_up(s, start, end)

    def dot_position(self, s, at, ctx):
        """Whether the argument is a variable given the place of a "." (dot = name.rfind('.'))."""
        tokens = s.tokens
        if at[1] - at[0] != 1 or tokens[at[0]].kind != "id" or ctx[0] is None:
            return False
        name = tokens[at[0]].text
        a, b = ctx[0].body
        for k in range(a, b):
            if tokens[k].text == name and tokens[k + 1].text == "=":
                e = self.statement_end(s, k + 2, b)
                texts = [x.text for x in tokens[k + 2:e]]
                if ("find" in texts or "rfind" in texts) and "'.'" in texts:
                    return True
        return False

    def give_up(self, s, start, end):
        if self.strict:
            self.fail(s, start, end)
        return {PH}

    def call(self, s, name, args, ctx, start, end):
        tokens = s.tokens
        if name in ("string", "string_view", "FormedGridName", "RegistryGridName", "GivenGridName"):
            return self.expression(s, args[0][0], args[0][1], ctx) if args else {""}
        if name in ("to_string", "substr"):
            return {PH}
        if name in ("FormatText",):
            return self.formatted(s, args[0], args[1:], ctx)
        if name == "LayerGridName":
            # A layer given as a number literal is that number ("root_depth1"), any other a placeholder.
            layer = PH
            if len(args) > 1 and args[1][1] - args[1][0] == 1 and tokens[args[1][0]].text.isdigit():
                layer = tokens[args[1][0]].text
            return {x + layer for x in self.expression(s, args[0][0], args[0][1], ctx)}
        if name == "NameOfProcess":  # the process number before the extension: Tavrel_Diag_4711.xml
            out = set()
            for w in self.expression(s, args[0][0], args[0][1], ctx):
                dot = w.rfind(".")
                out.add(w[:dot] + "_" + PH + w[dot:] if dot > 0 and PH not in w[dot:] else w + "_" + PH)
            return out
        caller = ctx[0]
        defs = self.p.definitions(name, caller.cls if caller else None)
        if len(defs) > 1:  # the definition beside the call, else every one
            defs = [f for f in defs if f.source is s] or defs
        if defs and len(defs) <= 3 and not (start > 0 and tokens[start - 1].text in (".", "->")):
            bindings = {i: (s, a, b, ctx) for i, (a, b) in enumerate(args)}
            out = set()
            for f in defs:
                out |= self.returns(f, bindings)
            return out
        return self.give_up(s, start, end)

    def returns(self, f, bindings):
        key = ("return", id(f), tuple(sorted((i, id(v[0]), v[1], v[2]) for i, v in bindings.items())))
        if key in self.active:
            return set()
        self.active.add(key)
        try:
            out = set()
            s, (a, b) = f.source, f.body
            k = a
            while k < b:
                if s.tokens[k].text == "return":
                    e = k + 1
                    while e < b and s.tokens[e].text != ";":
                        if s.tokens[e].text in "([{" and e in s.partner:
                            e = s.partner[e]
                        e += 1
                    out |= self.expression(s, k + 1, e, (f, bindings))
                    k = e
                k += 1
            return out
        finally:
            self.active.discard(key)

    def formatted(self, s, fmt_range, arg_ranges, ctx):
        formats = self.expression(s, fmt_range[0], fmt_range[1], ctx)
        out = set()
        for fmt in formats:
            pieces, i, arg = [""], 0, 0
            conv = re.compile(r"%[-+ #0]*(\*|\d+)?(?:\.(\*|\d+))?(hh|h|ll|l|L|z|j|t)?([diouxXeEfgGcsp%])")
            while i < len(fmt):
                m = conv.match(fmt, i) if fmt[i] == "%" else None
                if not m:
                    pieces = [p + fmt[i] for p in pieces]
                    i += 1
                    continue
                i = m.end()
                if m.group(4) == "%":
                    pieces = [p + "%" for p in pieces]
                    continue
                arg += (m.group(1) == "*") + (m.group(2) == "*")
                value = {PH}
                if m.group(4) == "s" and arg < len(arg_ranges) and m.group(2) not in (None, "*"):
                    a, b = arg_ranges[arg]
                    if b == a + 1 and s.tokens[a].kind == "str":  # "%.5s" of a literal: its first characters
                        value = {s.tokens[a].value[:int(m.group(2))]}
                elif m.group(4) == "s" and arg < len(arg_ranges) and m.group(2) is None:
                    a, b = arg_ranges[arg]
                    try:
                        value = self.expression(s, a, b, ctx)
                    except Unresolved:
                        value = {PH}
                arg += 1
                pieces = [p + v for p in pieces for v in value]
            out |= set(pieces)
        return out

    def identifier(self, s, name, start, end, ctx):
        f, bindings = ctx
        if not self.strict and re.search(r"(?:[Dd]irectory|[Ff]older|^dir|Dir)_?$", name):
            return {""}  # the folder a file is put in: the name is what follows it
        if f is not None:
            if (id(f), name) in self.bound:
                return self.bound[(id(f), name)]
            for i, prm in enumerate(f.params):
                if prm.name == name and end - start == 1:
                    return self.parameter(f, i, bindings)
            local = self.local(s, f, name, ctx)
            if local is not None:
                return local
        if name in self.p.constants:
            out = set()
            places = self.p.constants[name]
            own = [c for c in places if c[0] is s] or places
            for cs, a, b in own:
                strs = [x for x in cs.tokens[a:b] if x.kind == "str"]
                if strs:
                    out.add(strs[0].value)
                else:
                    out |= self.expression(cs, a, b, (None, None))
            return out
        if f is not None:
            member = self.member(f, name)
            if member is not None:
                return member
        return self.give_up(s, start, end)

    def parameter(self, f, index, bindings):
        if bindings is not None:
            if index in bindings:
                bs, a, b, bctx = bindings[index]
                return self.expression(bs, a, b, bctx)
            d = self.p.default_of(f, index)
            if d:
                return self.expression(d[0], d[1][0], d[1][1], (None, None))
            return set()
        key = ("param", id(f), index)
        if key in self.active:
            return set()
        self.active.add(key)
        try:
            out = set()
            for cs, k, args in self.p.callers(f):
                caller = self.p.function_at(cs, k)
                if index < len(args):
                    a, b = args[index]
                    out |= self.expression(cs, a, b, (caller, None))
                else:
                    d = self.p.default_of(f, index)
                    if d:
                        out |= self.expression(d[0], d[1][0], d[1][1], (None, None))
            return out
        finally:
            self.active.discard(key)

    def local(self, s, f, name, ctx):
        """What a variable of f's body is given, or None when f declares no such variable."""
        key = ("local", id(f), name, id(ctx[1]) if ctx[1] is not None else None)
        if key in self.active:
            return set()
        self.active.add(key)
        try:
            return self.local_values(s, f, name, ctx)
        finally:
            self.active.discard(key)

    def local_values(self, s, f, name, ctx):
        tokens, partner = s.tokens, s.partner
        a, b = f.body
        out, found = set(), False
        for k in range(a + 1, b):
            t = tokens[k]
            if t.kind != "id" or t.text != name or tokens[k - 1].text in (".", "->", "::"):
                continue
            nxt = tokens[k + 1].text if k + 1 < b else ""
            prev = tokens[k - 1]
            declared = prev.kind == "id" and prev.text not in ("return", "case", "throw", "else") or \
                prev.text in ("*", "&", ">", "&&")
            if nxt == "=" and tokens[k + 1].kind == "op":
                e = self.statement_end(s, k + 2, b)
                found = True
                if tokens[k + 2].text == "{":
                    out |= self.literals(s, k + 2, e)
                elif any(x.text == name for x in tokens[k + 2:e]):
                    # x = F(x): from the values x has so far
                    self.bound[(id(f), name)] = set(out)
                    try:
                        out |= self.expression(s, k + 2, e, ctx)
                    finally:
                        del self.bound[(id(f), name)]
                else:
                    out |= self.expression(s, k + 2, e, ctx)
            elif nxt == "[" and declared:
                close = partner.get(k + 1)
                if close is not None and tokens[close + 1].text == "=" and tokens[close + 2].text == "{":
                    found = True
                    out |= self.initializer(s, close + 2, ctx)
                elif close is not None and tokens[close + 1].text == "=" and tokens[close + 2].kind == "str":
                    found = True
                    out.add(tokens[close + 2].value)
                elif close is not None:
                    found = True  # a buffer, filled below
            elif nxt in ("(", "{") and declared and k + 1 in partner:
                found = True
                if partner[k + 1] > k + 2:
                    args = split_top(tokens, partner, k + 2, partner[k + 1])
                    if len(args) == 1 or nxt == "(":
                        try:
                            out |= self.expression(s, args[0][0], args[0][1], ctx)
                        except Unresolved:
                            if self.strict:
                                raise
                            out.add(PH)
            elif nxt in (";", ",", ")") and declared:
                found = True
            elif nxt == ":" and self.in_range_for(s, k):
                found = True
                out |= self.range_values(s, k, ctx)
            elif prev.text in ("[", ",") and self.in_range_for(s, k):
                found = True
                out |= self.range_values(s, k, ctx)
            # filled by snprintf(name, ...); snprintf(name + n, ...) and name += ... append (every append is
            # taken to happen: a name with optional pieces is listed with all of them)
            if prev.text == "(" and k >= 2 and tokens[k - 2].text in ("snprintf", "sprintf"):
                found = True
                args = split_top(tokens, partner, k, partner[k - 1])
                fmt_at = 2 if tokens[k - 2].text == "snprintf" else 1
                if len(args) > fmt_at:
                    text = self.formatted(s, args[fmt_at], args[fmt_at + 1:], ctx)
                    appended = args[0][1] - args[0][0] > 1 and tokens[k + 1].text == "+"
                    out = {x + y for x in out for y in text} if appended and out else out | text
            if nxt == "+=" and found:
                e = self.statement_end(s, k + 2, b)
                extra = self.expression(s, k + 2, e, ctx)
                out = {x + y for x in out for y in extra} if out else extra
        return out if found else None

    def statement_end(self, s, k, limit):
        while k < limit and s.tokens[k].text not in (";",):
            if s.tokens[k].text in "([{" and k in s.partner:
                k = s.partner[k]
            k += 1
        return k

    def in_range_for(self, s, k):
        """Whether the name at k is the variable of a range-for (for (auto& x : c), for (auto& [a, x] : c))."""
        j = k
        while j > 0 and s.tokens[j].text != "(":
            if s.tokens[j].text in (";", "{", "}"):
                return False
            j -= 1
        return j >= 1 and s.tokens[j - 1].text == "for" and self.top_index(s, j + 1, s.partner.get(j, j), ":")

    def range_values(self, s, k, ctx, field=None):
        """What the variable at k of a range-for is given: the elements of the initializer of the local array
        the loop walks, the element of a structured binding's place ([s, title]) or of a struct's field
        (t.name) in each of them."""
        tokens = s.tokens
        j = k
        while tokens[j].text != "(":
            j -= 1
        close = s.partner[j]
        colon = self.top_index(s, j + 1, close, ":")
        if colon is None or tokens[colon + 1].kind != "id":
            return self.give_up(s, j, close + 1)
        place = None
        if colon + 4 == close and tokens[colon + 2].text == "(" and tokens[colon + 3].text == ")":
            # for (const T& x : F()): the elements F returns
            if tokens[k - 1].text not in ("[", ",") and field is not None:
                place = self.type_field_place(s, j + 1, k, field)
            defs = self.p.definitions(tokens[colon + 1].text, ctx[0].cls if ctx[0] else None)
            out = set()
            for d in defs:
                ds = d.source
                for m in range(d.body[0], d.body[1]):
                    if ds.tokens[m].text == "return" and ds.tokens[m + 1].text == "{":
                        out |= self.initializer(ds, m + 1, (d, None), place)
            return out if out else self.give_up(s, colon + 1, close)
        if colon + 2 != close:
            return self.give_up(s, j, close + 1)
        if tokens[k - 1].text in ("[", ","):  # a structured binding: its place in the brackets
            m, place = k, 0
            while tokens[m - 1].text != "[":
                m -= 1
                if tokens[m].text == ",":
                    place += 1
        container = tokens[colon + 1].text
        a, b = ctx[0].body
        for m in range(a, k):
            if tokens[m].text == container and tokens[m + 1].text == "[":
                close2 = s.partner.get(m + 1)
                if close2 is not None and tokens[close2 + 1].text == "=" and tokens[close2 + 2].text == "{":
                    if place is None and field is not None:
                        place = self.field_place(s, a, m, field)
                    if place is None and field is not None:
                        place = self.type_field_place(s, j + 1, k, field)
                    return self.initializer(s, close2 + 2, ctx, place)
        return self.give_up(s, colon + 1, close)

    def field_place(self, s, a, declaration, field):
        """The place of `field` among the members of the struct an array declaration names (struct {..} x[]),
        or of first and second in a pair; None when it cannot be told."""
        tokens = s.tokens
        if field in ("first", "second"):
            return 0 if field == "first" else 1
        m = declaration - 1
        while m > a and tokens[m].text != "}":
            if tokens[m].text in (";", "{"):
                return None
            m -= 1
        if tokens[m].text != "}" or m not in s.partner:
            return None
        names = []
        for x, y in split_top(tokens, s.partner, s.partner[m] + 1, m, ";"):
            ids = [t.text for t in tokens[x:y] if t.kind == "id"]
            if ids:
                names.append(ids[-1])
        return names.index(field) if field in names else None

    def type_field_place(self, s, start, k, field):
        """The place of `field` among the data members of the type the variable at k is declared with."""
        types = [t.text for t in s.tokens[start:k] if t.kind == "id" and t.text not in KEYWORDS]
        for t in reversed(types):
            members = self.p.members.get(t)
            if members and field in members:
                return members.index(field)
        return None

    def initializer(self, s, brace, ctx, place=None):
        """Every value of the elements of a braced initializer (each element's `place` when given)."""
        tokens = s.tokens
        out = set()
        elements = split_top(tokens, s.partner, brace + 1, s.partner[brace])
        if len(elements) == 1 and tokens[elements[0][0]].text == "{" and \
                s.partner.get(elements[0][0]) == elements[0][1] - 1 and place is not None:
            inner = split_top(tokens, s.partner, elements[0][0] + 1, elements[0][1] - 1)
            if inner and all(tokens[a].text == "{" for a, b in inner if a < b):
                return self.initializer(s, elements[0][0], ctx, place)  # std::array's braces around the list
        for a, b in elements:
            if a >= b:
                continue
            if tokens[a].text == "{" and s.partner.get(a) == b - 1:
                inner = split_top(tokens, s.partner, a + 1, b - 1)
                if place is not None and place < len(inner):
                    out |= self.expression(s, inner[place][0], inner[place][1], ctx)
                else:
                    out |= self.literals(s, a, b)
            else:
                out |= self.expression(s, a, b, ctx)
        return out

    def literals(self, s, start, end):
        return {t.value for t in s.tokens[start:end] if t.kind == "str"}

    def member_of(self, s, start, end, ctx):
        """x.field or x->field: x a range-for variable or a local table gives its initializer's literals."""
        f = ctx[0]
        tokens = s.tokens
        name = tokens[start].text
        if f is not None and end - start == 3:
            a, b = f.body
            field = tokens[start + 2].text
            out, found = set(), False
            for k in range(a, b - 2):
                if tokens[k].text != name or tokens[k + 1].text != tokens[start + 1].text or \
                        tokens[k + 2].text != field or tokens[k - 1].text in (".", "->"):
                    continue
                if tokens[k + 3].text == "=" and tokens[k + 3].kind == "op":
                    found = True
                    out |= self.expression(s, k + 4, self.statement_end(s, k + 4, b), ctx)
                elif tokens[k - 1].text == "(" and k >= 2 and tokens[k - 2].text == "snprintf":
                    args = split_top(tokens, s.partner, k, s.partner[k - 1])
                    if len(args) > 2:
                        found = True
                        out |= self.formatted(s, args[2], args[3:], ctx)
            if found:
                return out
        if f is not None:
            a, b = f.body
            for k in range(a, b):
                if tokens[k].text == name and self.in_range_for(s, k) and tokens[k - 1].text != ".":
                    return self.range_values(s, k, ctx, tokens[end - 1].text)
        return None

    def array_elements(self, s, name, start, end, ctx):
        f = ctx[0]
        if f is not None:
            local = self.local(s, f, name, ctx)
            if local:
                return local
        if name in self.p.constants:
            out = set()
            for cs, a, b in self.p.constants[name]:
                if cs.tokens[a].text == "{":
                    out |= self.initializer(cs, a, (None, None))
                else:
                    out |= self.literals(cs, a, b)
            return out
        return self.give_up(s, start, end)

    def member(self, f, name):
        """What the functions of f's class and of its bases assign to the member `name`."""
        if f.cls is None:
            return None
        classes = self.p.ancestors(f.cls)
        out, found = set(), False
        for g, k in self.p.assignments.get(name, []):
            if g.cls not in classes or any(p.name == name for p in g.params) or self.declares(g, name):
                continue
            s = g.source
            e = self.statement_end(s, k + 2, g.body[1])
            key = ("member", id(g), k)
            if key in self.active:
                continue
            self.active.add(key)
            try:
                out |= self.expression(s, k + 2, e, (g, None))
                found = True
            finally:
                self.active.discard(key)
        for cls, default in self.p.member_defaults.get(name, []):
            if cls in classes:
                out.add(default)
                found = True
        return out if found else None

    def declares(self, g, name):
        """Whether g's body declares a variable `name` of its own."""
        s = g.source
        for k in range(g.body[0] + 1, g.body[1]):
            t = s.tokens[k]
            if t.kind == "id" and t.text == name and s.tokens[k - 1].text not in (".", "->", "::"):
                prev, nxt = s.tokens[k - 1], s.tokens[k + 1].text
                if (prev.kind == "id" and prev.text not in ("return", "case", "throw", "else", "delete")
                        or prev.text in ("*", "&", ">", "&&")) and nxt in ("=", ";", ",", "(", "{", "[", ":", ")"):
                    return True
        return False


# ---------------------------------------------------------------- what the sources name


def relpath(path):
    return os.path.relpath(path, ROOT) if os.path.isabs(path) else path


def read_sources(root):
    files = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    files.append((relpath(path), f.read()))
    files.sort()
    return files


def canonical(text):
    """A name as compared: every part filled in (<...> or a printf conversion) as <>, ends stripped."""
    text = text.replace(PH, "<>")
    text = re.sub(r"<[^<>]*>", "<>", text)
    while "<><>" in text:
        text = text.replace("<><>", "<>")
    return text.strip()


def user_named(name):
    """A file name without a fixed part (<>, <>_<>): one the user names; its rows are not compared."""
    return not re.search(r"[A-Za-z0-9$]", name.replace("<>", ""))


def sections_of(program, problems):
    strict = Resolver(program, strict=True)
    found = {}  # canonical name -> [places]
    for s in program.sources:
        tokens = s.tokens
        for k, t in enumerate(tokens):
            if t.kind == "str" and re.fullmatch(r"\[[A-Za-z_]\w*\]", t.value):
                found.setdefault(t.value[1:-1], []).append(f"{s.path}:{t.line}")
            if t.kind != "str" or t.value != "[":
                continue
            # "[" + X + "]" or std::string("[") + X + "]"
            j = k + 1
            if j < len(tokens) and tokens[j].text == ")":
                j += 1
            if j >= len(tokens) or tokens[j].text != "+":
                continue
            e = j + 1
            while e < len(tokens) and not (tokens[e].text == "+" and e + 1 < len(tokens) and
                                           tokens[e + 1].kind == "str" and tokens[e + 1].value == "]"):
                if tokens[e].text in "([{" and e in s.partner:
                    e = s.partner[e]
                if tokens[e].text in (";", ")", ","):
                    break
                e += 1
            if e >= len(tokens) or tokens[e].text != "+":
                continue
            expression = text_of(tokens, j + 1, e)
            if (s.path, expression) in NOT_SECTIONS:
                continue
            if (s.path, expression) in USER_SECTIONS:
                found.setdefault("user:" + USER_SECTIONS[(s.path, expression)], []).append(f"{s.path}:{t.line}")
                continue
            f = program.function_at(s, k)
            try:
                names = strict.expression(s, j + 1, e, (f, None))
            except Unresolved as u:
                problems.append(f"a section name formed at {s.path}:{t.line} from {expression} cannot be followed "
                                f"({u}); teach scripts/manual.py its source")
                continue
            for name in names:
                if name:
                    found.setdefault(canonical(name), []).append(f"{s.path}:{t.line}")
    return found


def titles_of(program, problems):
    strict = Resolver(program, strict=True)
    found = {}
    for s, k in program.calls.get("WriteHeader", []):
        tokens = s.tokens
        if k == 0 or tokens[k - 1].text not in (".", "->"):
            continue  # the definitions
        f = program.function_at(s, k)
        args = split_top(tokens, s.partner, k + 2, s.partner[k + 1])
        a, b = args[0]
        expression = text_of(tokens, a, b)
        if (s.path, expression) in USER_TITLES:
            found.setdefault("user:" + USER_TITLES[(s.path, expression)], []).append(f"{s.path}:{tokens[k].line}")
            continue
        try:
            titles = strict.expression(s, a, b, (f, None))
        except Unresolved as u:
            problems.append(f"the title of the table at {s.path}:{tokens[k].line} ({expression}) cannot be "
                            f"followed ({u}); teach scripts/manual.py (USER_TITLES) its source")
            continue
        for title in titles:
            if "title " + canonical(title) not in NOT_WRITTEN:
                found.setdefault(canonical(title), []).append(f"{s.path}:{tokens[k].line}")
    return found


WRITING_MODE = re.compile(r"[wa+]")


# The set-up names the grids it derives from an input grid by the input's stem and a suffix ".$xx" (slope
# "dem.$sl", cell areas "zones.$rca", field capacity "soil.$fk"): every such literal is one.
DERIVED_SUFFIX = re.compile(r"\.\$[a-z]+[0-9]?")


def files_of(program):
    lenient = Resolver(program, strict=False)
    found = {}
    for s in program.sources:
        for t in s.tokens:
            if t.kind == "str" and DERIVED_SUFFIX.fullmatch(t.value) and "file <>" + t.value not in NOT_WRITTEN:
                found.setdefault("<>" + t.value, []).append(f"{s.path}:{t.line}")
    for name in NAME_FUNCTIONS:
        for s, k in program.calls.get(name, []):
            if any(g.head == k and g.source is s for g in program.by_name.get(name, [])):
                continue
            end = s.partner.get(k + 1)
            start = k - 2 if k >= 2 and s.tokens[k - 1].text == "::" else k
            for value in lenient.expression(s, start, end + 1, (program.function_at(s, k), None)):
                c = canonical(value)
                if not user_named(c) and "file " + c not in NOT_WRITTEN:
                    found.setdefault(c, []).append(f"{s.path}:{s.tokens[k].line}")
    for name, index in FILE_CALLS.items():
        if index is None:
            continue
        sites = [(s, k, k + 1) for s, k in program.calls.get(name, [])] + program.constructions.get(name, [])
        if name in ("ofstream", "TemporaryFile"):  # std::ofstream out(name, ...), TemporaryFile t(name)
            sites += [(s, k, k + 2) for s in program.sources for k in range(len(s.tokens) - 2)
                      if s.tokens[k].text == name and s.tokens[k + 1].kind == "id" and
                      s.tokens[k + 2].text == "("]
        for s, k, open_paren in sites:
            tokens = s.tokens
            if any(g.head == k and g.source is s for g in program.by_name.get(name, [])):
                continue
            args = split_top(tokens, s.partner, open_paren + 1, s.partner.get(open_paren, open_paren + 1))
            if index >= len(args):
                continue
            if name in ("fopen", "OpenOutputFile", "OpenRegularFile"):
                mode = {x.value for x in tokens[args[1][0]:args[1][1]] if x.kind == "str"} if len(args) > 1 else set()
                conditional = any(x.text == "?" for x in tokens[args[1][0]:args[1][1]]) if len(args) > 1 else False
                if not any(WRITING_MODE.search(m) for m in mode) and not conditional:
                    continue
            if name in ("open", "openat"):
                at = 1 if name == "open" else 2
                flags = text_of(tokens, args[at][0], args[at][1]) if len(args) > at else ""
                if tokens[k - 1].text in (".", "->"):
                    if "out" not in flags and "app" not in flags:
                        continue
                elif not re.search(r"O_CREAT|O_WRONLY|O_RDWR", flags):
                    continue
            f = program.function_at(s, k)
            a, b = args[index]
            for value in lenient.expression(s, a, b, (f, None)):
                base = value.replace(PH, "<>")
                base = base[base.rfind("/") + 1:] if "/" in base else base
                c = canonical(base)
                if user_named(c) or "file " + c in NOT_WRITTEN:
                    continue
                found.setdefault(c, []).append(f"{s.path}:{tokens[k].line}")
    return found


# ---------------------------------------------------------------- what the manual lists


def manual_rows(heading):
    """The first cells of the table under `heading` of the README: [(cell, line number)]."""
    rows, inside, seen_table = [], False, False
    with open(README, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("## "):
                inside = line.strip() == heading
                continue
            if inside and line.startswith("|"):
                cells = split_row(line)
                if not cells or re.fullmatch(r"-+", cells[0].replace(":", "")):
                    continue
                if not seen_table:
                    seen_table = True  # the head row
                    continue
                rows.append((cells[0], number))
    return rows


def split_row(line):
    cells, cell, code = [], "", False
    for c in line.strip().strip("|"):
        if c == "`":
            code = not code
        if c == "|" and not code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
    cells.append(cell.strip())
    return cells


def user_item(name):
    """A name that is one part the user fills in alone ("<input>", [<meteorological input>])."""
    return re.fullmatch(r"<[^<>]+>", name.strip()) is not None


def manual_sections():
    out = {}
    for cell, number in manual_rows("## Control file sections"):
        for name in re.findall(r"\[([^\]\s][^\]]*)\]", cell.replace("`", "")):
            key = "user:" + name if user_item(name) else canonical(name)
            out.setdefault(key, []).append(number)
    return out


def manual_outputs():
    """Titles, file names with a fixed part, and every file name of the outputs table; a file name with *
    stands for any text there."""
    titles, files, every = {}, {}, set()
    for cell, number in manual_rows("## Outputs"):
        for item in re.findall(r"`([^`]+)`", cell):
            if item.startswith('"') and item.endswith('"') and len(item) >= 2:
                title = item[1:-1]
                key = "user:" + title if user_item(title) else canonical(title)
                titles.setdefault(key, []).append(number)
                continue
            every.add(canonical(item))
            if not user_named(canonical(item)):
                files.setdefault(canonical(item), []).append(number)
    return titles, files, every


def pattern_regex(name):
    parts = [".*".join(re.escape(q) for q in p.split("*")) for p in name.split("<>")]
    return re.compile("^" + ".+".join(parts) + "$")


# The title a table of a user's name carries, by the model that writes it (row 2 after "_submodel:").
USER_TITLE_MODELS = {"RegionalSuperposition": "<entity>", "(default)": "<grid>"}


def section_words(text, section):
    """The first word of each line of a section of a control file, up to a blank line or the next section."""
    words, inside = [], False
    for line in text.splitlines():
        stripped = line.split("#")[0].strip()
        if line.startswith("["):
            inside = line.split()[0] == "[" + section + "]"
            continue
        if inside:
            if not stripped:
                break
            words.append(stripped.split()[0])
    return words


def examples_unlisted(titles, every):
    """Files of tests/reference that no row of the manual's outputs table covers: a statistics table by its
    title (a meteorological input's, a superposition entity's or a grid's by the row of such titles), any
    other file by a name or pattern of the table, or by the name its control file gives it."""
    out = []
    patterns = [pattern_regex(n) for n in every if n.replace("<>", "")]
    for folder, control in EXAMPLES.items():
        where = os.path.join(REFERENCE, folder)
        if not os.path.isdir(where):
            out.append(f"tests/reference/{folder}: missing")
            continue
        with open(os.path.join(ROOT, control), encoding="utf-8", errors="replace") as f:
            text = f.read()
        words = set(re.findall(r"[^\s;=,()]+", text))
        inputs = set(section_words(text, "meteo_names"))
        for name in sorted(os.listdir(where)):
            path = os.path.join(where, name)
            if name.endswith(".sta"):
                with open(path, encoding="utf-8", errors="replace") as f:
                    f.readline()
                    row2 = f.readline().rstrip("\n").split("\t")[0]
                if "_submodel:" in row2:
                    cut = row2.rfind("_submodel:")
                    title, model = canonical(row2[:cut]), row2[cut + len("_submodel:"):]
                    user = USER_TITLE_MODELS.get(model, "<input>" if model in inputs else None)
                    if title in titles or (user and "user:" + user in titles) or \
                            any(pattern_regex(t).match(title) for t in titles if "<>" in t):
                        continue
                    out.append(f"tests/reference/{folder}/{name}: its title \"{title}\" is in no row")
                    continue
            if name in words or any(p.match(name) for p in patterns):
                continue
            out.append(f"tests/reference/{folder}/{name}: no row of the outputs table names or patterns it")
    return out


# ---------------------------------------------------------------- the sections no example shows


def section_blocks():
    """The blocks under "### Sections no example shows": {section as compared: (text, line number)}; a heading
    that names several sections ([a_<n>] and [b_<n>]) gives each of them the block."""
    blocks, inside, current = {}, False, None
    with open(README, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("## ") or line.startswith("### "):
                inside = line.strip() == "### Sections no example shows"
                current = None
                continue
            if not inside:
                continue
            if line.startswith("#### "):
                current = []
                for name in re.findall(r"\[([^\]\s]+)\]", line):
                    blocks[canonical(name)] = (current, number)
                continue
            if current is not None:
                current.append(line)
    return {name: (" ".join("".join(lines).split()), number) for name, (lines, number) in blocks.items()}


def example_sections():
    names = set()
    for control in EXAMPLES.values():
        with open(os.path.join(ROOT, control), encoding="utf-8", errors="replace") as f:
            names |= set(re.findall(r"(?m)^\[([^\]\s]+)\]", f.read()))
    return names


DECORATION = re.compile(r"[\s\-=!:]*(?:fatal error|error|warning)?[\s\-=!:]*", re.IGNORECASE)


def entry_text(parts):
    """The text of an entry made of `parts` (texts, PH where a part is not fixed), every line of it that says
    something, joined by blanks: the level word and the lines of dashes, equal signs and exclamation marks
    left out. None when the entry begins with what the sources hand on (a part that is not fixed alone on its
    first line)."""
    text = re.sub(r"^\s*(?:FATAL|WARNING|ERROR):", "", "".join(parts))
    text = text.split("[end-entry]")[0]
    lines = []
    for line in text.split("\n"):
        if line.replace(PH, "").strip() and not DECORATION.fullmatch(line.replace(PH, "")):
            lines.append(line.strip())
        elif PH in line and not line.replace(PH, "").strip() and not lines:
            return None
    return " ".join(lines) if lines else None


def reader_texts(program, qualified):
    """What the reader `qualified` makes a user see: [(kind, text)] of its labels, its keys and the first
    lines of its entries, PH where a part is not fixed; None when the sources have no such function."""
    cls, _, name = qualified.rpartition("::")
    found = [f for f in program.by_name.get(name, []) if f.body and (f.cls or "") == cls]
    if not found:
        return None
    lenient = Resolver(program, strict=False)
    out = []

    def values(s, a, b, f):
        try:
            found = lenient.expression(s, a, b, (f, None))
        except (Unresolved, RecursionError, KeyError, IndexError):
            found = set()
        if found:
            return found
        # a part that holds nothing the script can follow (a buffer filled by scanf): the texts around it
        texts = [t.value for t in s.tokens[a:b] if t.kind == "str"]
        return {PH.join(texts)} if texts else {PH}

    for f in found:
        s, tokens = f.source, f.source.tokens
        for k in range(f.body[0] + 1, f.body[1]):
            t = tokens[k]
            if t.kind == "id" and tokens[k + 1].text == "(" and k + 1 in s.partner:
                args = split_top(tokens, s.partner, k + 2, s.partner[k + 1])
                where = LABEL_CALLS.get(t.text)
                if where is not None and where < len(args):
                    out += [("label", v) for v in values(s, args[where][0], args[where][1], f)]
                where = KEY_CALLS.get(t.text)
                if where is not None and where < len(args):
                    a, b = args[where]
                    if b == a + 1 and tokens[a].kind == "str":
                        out.append(("key", tokens[a].value))
                if t.text == "ThrowFatal" and len(args) > 2:
                    # the entry's texts and named constants; any other part (a value, a call) varies
                    parts = []
                    for a, b in args[2:]:
                        v = values(s, a, b, f) if b == a + 1 and tokens[a].kind in ("str", "id") else {PH}
                        parts.append(next(iter(v)) if len(v) == 1 and next(iter(v)) else PH)
                    out.append(("entry", entry_text(parts)))
                form = CONTROL_FILE_ERRORS.get(t.text)
                if form and len(args) >= 2:
                    # The entry the framework writes for the reader, its own texts around the two the reader
                    # gives, for each value of what is wrong; a detail with several values (a model's name:
                    # every model's) gives one entry of which one must stand in the block.
                    whats = values(s, args[0][0], args[0][1], f)
                    details = sorted(values(s, args[1][0], args[1][1], f))
                    # what the reader names with a part the script cannot follow only when it names nothing else
                    fixed = [w for w in sorted(whats) if PH not in w] or \
                            [w for w in sorted(whats) if w.replace(PH, "").strip()]
                    for what in fixed or [PH]:
                        texts = tuple(entry_text([(what, detail)[p] if isinstance(p, int) else p for p in form])
                                      for detail in details)
                        out.append(("entry", texts if len(texts) > 1 else texts[0]))
            if t.kind == "str" and tokens[k - 1].text == "<<" and re.match(r"\s*(WARNING|ERROR):", t.value):
                parts, m = [], k
                while m < f.body[1] and tokens[m].text != ";":
                    if tokens[m].kind == "str" and tokens[m - 1].text == "<<":
                        parts.append(tokens[m].value)
                    elif tokens[m].text == "<<" and m > k:
                        if tokens[m + 1].kind != "str":
                            parts.append(PH)
                    m += 1
                out.append(("entry", entry_text(parts)))
    return [(kind, text) for kind, text in out if text and (not isinstance(text, tuple) or any(text))]


def sections_unwritten(program, sections):
    """The sections no example shows without their block, and the labels, keys and entries of their readers
    that their block does not hold."""
    problems = []
    blocks = section_blocks()
    shown = example_sections()
    for name in sorted(sections):
        if name.startswith("user:") or any(pattern_regex(name).match(x) for x in shown):
            continue
        if name not in blocks:
            problems.append(f"section [{shown_name(name)}] ({', '.join(sections[name][:2])}) is in no example control "
                            f"file and has no block under \"### Sections no example shows\" in README.md")
    for name, (text, number) in sorted(blocks.items()):
        readers = SECTION_READERS.get(name)
        if readers is None:
            problems.append(f"README.md line {number}: the block of [{shown_name(name)}] names a section whose readers "
                            f"scripts/manual.py does not know (SECTION_READERS)")
            continue
        for reader in readers:
            texts = reader_texts(program, reader)
            if texts is None:
                problems.append(f"{reader}, a reader of [{shown_name(name)}] (SECTION_READERS), is no function of the "
                                f"sources")
                continue
            if not texts:
                problems.append(f"{reader}, a reader of [{shown_name(name)}], gives no label, key or entry that "
                                f"scripts/manual.py can see")
            for kind, found in texts:
                # One text, or several of which one must stand in the block: the one that misses least is shown.
                best = None
                for value in (found if isinstance(found, tuple) else (found,)):
                    if not value or (reader, value.replace(PH, "<>")) in UNDOCUMENTED:
                        best = (value, [], None)
                        break
                    pieces = [" ".join(p.split()) for p in value.split(PH)]
                    missing = [p for p in pieces if len(p) >= 4 and re.search(r"[A-Za-z]", p) and p not in text]
                    # among those that miss as much, the one whose words the block holds most of
                    score = (-len(missing), sum(w in text for w in value.replace(PH, " ").split()))
                    if best is None or score > best[2]:
                        best = (value, missing, score)
                value, missing = best[0], best[1]
                if missing:
                    problems.append(f"the {kind} \"{value.replace(PH, '<>').strip()}\" of {reader} is not in the block "
                                    f"of [{shown_name(name)}] (README.md line {number})")
    for name in sorted(set(SECTION_READERS) - set(blocks)):
        problems.append(f"SECTION_READERS names [{shown_name(name)}], which has no block under \"### Sections no "
                        f"example shows\" in README.md")
    return problems


def shown_name(name):
    return name.replace("<>", "<n>")


# ---------------------------------------------------------------- the comparison


def compare(code, manual, what, where):
    """Every name of the sources in the manual and the reverse; a manual's name with * covers every name of
    the sources it matches (and must match one)."""
    problems = []
    globs = {m: re.compile("^" + ".*".join(re.escape(p) for p in m.split("*")) + "$") for m in manual if "*" in m}
    covered = set()
    for name in sorted(code):
        if name in manual:
            continue
        matches = [m for m, g in globs.items() if g.match(name)]
        if matches:
            covered.update(matches)
            continue
        problems.append(f"{what} {shown(name)} ({', '.join(code[name][:3])}) is not in the manual's {where}")
    for name in sorted(set(manual) - set(code) - covered):
        lines = ", ".join(str(n) for n in manual[name])
        problems.append(f"{what} {shown(name)} of the manual's {where} (README.md line {lines}) is named nowhere "
                        f"in the sources")
    return problems


def shown(name):
    return '"' + (name[5:] if name.startswith("user:") else name) + '"'


PROGRAM = [None]  # the sources' program of the last extraction


def extract(root):
    program = Program(read_sources(root))
    PROGRAM[0] = program
    problems = []
    sections = sections_of(program, problems)
    titles = titles_of(program, problems)
    files = files_of(program)
    return sections, titles, files, problems


SELF_TEST = {
    "model.h": """
class base { public: base(const char* name); std::string moduleName; };
class snow : public base { public: snow(int& e, const char* name = "snow_model"); };
class table { public: void WriteHeader(const char* title, const char* module); };
""",
    "model.cpp": """
base::base(const char* name) { moduleName = name ? name : ""; const std::string s = "[" + moduleName + "]"; }
snow::snow(int& e, const char* name) : base(name) { Make("melt_" "total", 2); Make(kStore, 1); }
constexpr const char* kStore = "snow_storage";
void snow::Make(const char* title, int k) {
  table t; char header[64]; std::snprintf(header, sizeof header, "%s%d_", title, k);
  t.WriteHeader(header, "x");
  char lake[32]; std::snprintf(lake, sizeof lake, "W_V_Table_%02d.dat", k);
  std::FILE* f = std::fopen(lake, "w");
  std::FILE* g = std::fopen("read_only.dat", "r");
  WriteGrid(std::string(name) + ".sum", grid);
}
void app() {
  auto s = std::make_unique<snow>(e, "glacier_model");
  auto t = std::make_unique<snow>(e);
  SeekKeyword("[model_time]", true);
}
""",
}
SELF_ANSWERS = (
    {"model_time", "snow_model", "glacier_model"},
    {"melt_total<>_", "snow_storage<>_"},
    {"W_V_Table_<>.dat", "<>.sum"},
)


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in SELF_TEST.items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        sections, titles, files, problems = extract(tmp)
    got = (set(sections), set(titles), set(files))
    if got != SELF_ANSWERS or problems:
        print("scripts/manual.py: the extraction fails its own made-up sources:")
        for label, g, want in zip(("sections", "titles", "files"), got, SELF_ANSWERS):
            if g != want:
                print(f"  {label}: found {sorted(g)}, expected {sorted(want)}")
        for p in problems:
            print("  " + p)
        return False
    return True


def main(argv):
    check = "--check" in argv
    if check and not self_test():
        return 1
    sections, titles, files, problems = extract(os.path.join(ROOT, "src"))
    listed_sections = manual_sections()
    listed_titles, listed_files, every_file = manual_outputs()
    if not listed_sections or not listed_titles:
        print("README.md: no table under \"## Control file sections\" or \"## Outputs\"")
        return 1
    if not check:
        print("Sections the sources read:")
        for name in sorted(sections, key=str.lower):
            print(f"  [{name}]  {', '.join(sections[name][:2])}")
        print("Statistics tables the sources write (by title):")
        for name in sorted(titles, key=str.lower):
            print(f"  \"{name}\"  {', '.join(titles[name][:2])}")
        print("Files the sources name (a part the user gives as <>):")
        for name in sorted(files, key=str.lower):
            print(f"  {name}  {', '.join(files[name][:2])}")
        print()
    problems += compare(sections, listed_sections, "section", "table of sections")
    problems += compare(titles, listed_titles, "statistics table", "table of outputs")
    problems += compare(files, listed_files, "file", "table of outputs")
    problems += examples_unlisted(listed_titles, every_file)
    problems += sections_unwritten(PROGRAM[0], sections)
    for p in problems:
        print(p)
    if problems:
        return 1
    if check:
        print(f"the manual's tables list the {len(sections)} sections, {len(titles)} statistics tables and "
              f"{len(files)} named files of the sources; {len(section_blocks())} sections are written out line by "
              f"line with what their readers say")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
