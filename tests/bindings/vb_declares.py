#!/usr/bin/env python3
"""Checks the Declare statements of the VB6/VBA binding against the C header.

    vb_declares.py HEADER BAS           the binding matches the header (exit 0) or
                                        every difference is listed (exit 1)
    vb_declares.py --drifts HEADER BAS  each drift of the table below, made to a
                                        copy, is caught (exit 0), or the ones that
                                        pass unnoticed are listed (exit 1)

No VB compiler runs here, so the binding is held to the header's prototypes:
the same six names, in both sets (PtrSafe under "#If VBA7 Then", plain under
"#Else"), each a Function from Lib "KestrovaSer.dll" with the header's
argument count, each argument passed as the header's type requires, and the
result As Long. The C types map so:
    int            ByVal NAME As Long     (VB's Long is 32 bits in VB6 and VBA7)
    const char*    ByVal NAME As String   (VB passes a zero-terminated ANSI copy)
    char*          ByRef NAME As Byte     (the first byte of a buffer the host sizes)
A prototype with another type fails the check until the table learns it.
"""

import re
import sys

C_TO_VB = {
    "int": ("ByVal", "Long"),
    "const char*": ("ByVal", "String"),
    "char*": ("ByRef", "Byte"),
}
RESULT_TO_VB = {"int": "Long"}
LIBRARY = "KestrovaSer.dll"

PROTOTYPE = re.compile(r"^\s*([\w ]+?)\s+KESTROVA_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", re.M)
DECLARE = re.compile(
    r"^(?:Public\s+|Private\s+)?Declare\s+(?P<ptrsafe>PtrSafe\s+)?(?P<kind>Function|Sub)\s+(?P<name>\w+)"
    r'\s+Lib\s+"(?P<lib>[^"]*)"(?:\s+Alias\s+"(?P<alias>[^"]*)")?\s*\((?P<args>[^)]*)\)'
    r"(?:\s+As\s+(?P<result>\w+))?\s*$",
    re.I,
)
ARGUMENT = re.compile(r"^(?:(?P<pass>ByVal|ByRef)\s+)?(?P<name>\w+)(?P<array>\(\))?\s+As\s+(?P<type>\w+)$", re.I)


def normal_c_type(text):
    """'const char* settings' -> ('const char*', 'settings')."""
    text = re.sub(r"\s*\*\s*", "* ", text.strip())
    m = re.match(r"^(.*?[\w*])\s+(\w+)$", text)
    if not m:
        raise ValueError("cannot read the parameter %r" % text)
    return re.sub(r"\s+", " ", m.group(1)).replace(" *", "*"), m.group(2)


def header_prototypes(header):
    """The exports of the header: name -> (result type, [argument types])."""
    found = {}
    for result, name, args in PROTOTYPE.findall(re.sub(r"/\*.*?\*/", "", header, flags=re.S)):
        args = args.strip()
        types = [] if args in ("", "void") else [normal_c_type(a)[0] for a in args.split(",")]
        found[name] = (re.sub(r"\s+", " ", result.strip()), types)
    return found


def bas_declares(bas):
    """The Declare statements by block ('VBA7', 'else'), and the errors of the layout."""
    blocks = {"VBA7": [], "else": []}
    errors = []
    block = None
    seen_if = False
    for number, raw in enumerate(bas.splitlines(), 1):
        line = raw.split("'", 1)[0].strip() if not raw.lstrip().startswith("'") else ""
        if not line:
            continue
        if re.match(r"^#If\s+VBA7\s+Then$", line, re.I):
            block, seen_if = "VBA7", True
        elif re.match(r"^#Else$", line, re.I) and block == "VBA7":
            block = "else"
        elif re.match(r"^#End\s+If$", line, re.I) and block is not None:
            block = None
        elif re.match(r"^(?:Public\s+|Private\s+)?Declare\b", line, re.I):
            m = DECLARE.match(line)
            if not m:
                errors.append("line %d: cannot read the declaration: %s" % (number, line))
            elif block is None:
                errors.append("line %d: %s is declared outside #If VBA7 ... #Else ... #End If"
                              % (number, m.group("name")))
            else:
                blocks[block].append((number, m))
    if not seen_if:
        errors.append("no #If VBA7 Then block")
    return blocks, errors


def check_declare(block, number, m, prototype):
    errors = []
    name = m.group("name")
    where = "line %d (%s): %s" % (number, block, name)
    if block == "VBA7" and not m.group("ptrsafe"):
        errors.append("%s lacks PtrSafe, which VBA7 requires" % where)
    if block == "else" and m.group("ptrsafe"):
        errors.append("%s has PtrSafe, which VB6 and VBA6 do not know" % where)
    if m.group("lib") != LIBRARY:
        errors.append('%s names Lib "%s", not "%s"' % (where, m.group("lib"), LIBRARY))
    if m.group("alias") is not None and m.group("alias") != name:
        errors.append('%s has Alias "%s": the export is undecorated %s' % (where, m.group("alias"), name))
    result, c_args = prototype
    if m.group("kind").lower() != "function" or (m.group("result") or "").lower() != RESULT_TO_VB.get(result, "?").lower():
        errors.append("%s must be a Function As %s (the header's %s), not %s As %s"
                      % (where, RESULT_TO_VB.get(result, "?"), result, m.group("kind"), m.group("result")))
    text = m.group("args").strip()
    vb_args = [a.strip() for a in text.split(",")] if text else []
    if len(vb_args) != len(c_args):
        errors.append("%s takes %d arguments, the header's %d" % (where, len(vb_args), len(c_args)))
        return errors
    for i, (vb, c_type) in enumerate(zip(vb_args, c_args), 1):
        want = C_TO_VB.get(c_type)
        a = ARGUMENT.match(vb)
        if want is None:
            errors.append("%s argument %d: the header's type %s has no VB form here" % (where, i, c_type))
        elif not a or a.group("array") or not a.group("pass"):
            errors.append("%s argument %d: want '%s NAME As %s' for %s, not '%s'" % (where, i, want[0], want[1], c_type, vb))
        elif (a.group("pass").lower(), a.group("type").lower()) != (want[0].lower(), want[1].lower()):
            errors.append("%s argument %d: %s As %s, but the header's %s needs %s As %s"
                          % (where, i, a.group("pass"), a.group("type"), c_type, want[0], want[1]))
    return errors


def check(header, bas):
    """Every difference between the binding and the header, as lines."""
    prototypes = header_prototypes(header)
    if not prototypes:
        return ["no prototypes found in the header"]
    blocks, errors = bas_declares(bas)
    for block, declares in blocks.items():
        names = [m.group("name") for _, m in declares]
        for name in sorted(set(prototypes) - set(names)):
            errors.append("%s block: no declaration of %s" % (block, name))
        for number, m in declares:
            name = m.group("name")
            if name not in prototypes:
                errors.append("line %d (%s): %s is not an export of the header" % (number, block, name))
            elif names.count(name) > 1:
                errors.append("line %d (%s): %s is declared more than once" % (number, block, name))
            else:
                errors += check_declare(block, number, m, prototypes[name])
    return errors


# Drifts a declaration file or the header could suffer, each of which must be
# caught: (what, "bas" or "header", the text to change, what it becomes, which
# occurrence: 0 the first, in the VBA7 block; 1 the second, in #Else).
DRIFTS = [
    ("argument type Long -> Integer", "bas", "SerialBusy Lib \"KestrovaSer.dll\" (ByVal timeoutSeconds As Long)",
     "SerialBusy Lib \"KestrovaSer.dll\" (ByVal timeoutSeconds As Integer)", 0),
    ("text passed ByRef", "bas", "EnvComm Lib \"KestrovaSer.dll\" (ByVal text As String)",
     "EnvComm Lib \"KestrovaSer.dll\" (ByRef text As String)", 1),
    ("reply buffer as a String", "bas", "ByRef reply As Byte", "ByVal reply As String", 0),
    ("argument dropped", "bas", "(ByVal timeoutSeconds As Long, ByRef reply As Byte)", "(ByVal timeoutSeconds As Long)", 1),
    ("argument added", "bas", "EndComm Lib \"KestrovaSer.dll\" ()", "EndComm Lib \"KestrovaSer.dll\" (ByVal flags As Long)", 0),
    ("result Long -> Integer", "bas", "EndComm Lib \"KestrovaSer.dll\" () As Long", "EndComm Lib \"KestrovaSer.dll\" () As Integer", 1),
    ("Function -> Sub", "bas", "Function IniComm2 Lib \"KestrovaSer.dll\" (ByVal settings As String) As Long",
     "Sub IniComm2 Lib \"KestrovaSer.dll\" (ByVal settings As String)", 0),
    ("name misspelt", "bas", "Function IniComm2 Lib", "Function IniCom2 Lib", 1),
    ("PtrSafe missing in VBA7", "bas", "Declare PtrSafe Function RecComm", "Declare Function RecComm", 0),
    ("PtrSafe in the VB6 set", "bas", "Declare Function SerialBusy", "Declare PtrSafe Function SerialBusy", 0),
    ("another library", "bas", "IniComm Lib \"KestrovaSer.dll\"", "IniComm Lib \"KestrovaSer64.dll\"", 0),
    ("decorated alias", "bas", "EnvComm Lib \"KestrovaSer.dll\"", "EnvComm Lib \"KestrovaSer.dll\" Alias \"_EnvComm@4\"", 1),
    ("a declaration outside the blocks", "bas", "#If VBA7 Then",
     "Public Declare Function EndComm Lib \"KestrovaSer.dll\" () As Long\r\n#If VBA7 Then", 0),
    ("header: an argument more", "header", "int KESTROVA_CALL EnvComm(const char* text);",
     "int KESTROVA_CALL EnvComm(const char* text, int flags);", 0),
    ("header: writable text", "header", "int KESTROVA_CALL IniComm(const char* settings);",
     "int KESTROVA_CALL IniComm(char* settings);", 0),
    ("header: a seventh export", "header", "int KESTROVA_CALL EndComm(void);",
     "int KESTROVA_CALL EndComm(void);\nint KESTROVA_CALL FlushComm(void);", 0),
]


def replace_nth(text, old, new, n):
    at = -1
    for _ in range(n + 1):
        at = text.find(old, at + 1)
        if at < 0:
            return None
    return text[:at] + new + text[at + len(old):]


def drifts(header, bas):
    missed = []
    for what, target, old, new, n in DRIFTS:
        h, b = header, bas
        if target == "bas":
            b = replace_nth(bas, old, new, n)
        else:
            h = replace_nth(header, old, new, n)
        if h is None or b is None:
            missed.append("%s: the text to change is not there any more: %s" % (what, old))
        elif not check(h, b):
            missed.append("%s: not caught" % what)
    return missed


def main(argv):
    mode = "check"
    if argv[1:2] == ["--drifts"]:
        mode = "drifts"
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="latin-1") as f:
        header = f.read()
    with open(argv[2], encoding="latin-1", newline="") as f:
        bas = f.read()
    if mode == "check":
        errors = check(header, bas)
        if "\n" in bas.replace("\r\n", ""):
            errors.append("%s has line ends other than CR LF, which VB6 expects" % argv[2])
        for e in errors:
            print("FAILED: " + e, file=sys.stderr)
        if not errors:
            print("%d declarations in each set match the header" % len(header_prototypes(header)))
        return 1 if errors else 0
    if check(header, bas):
        print("FAILED: the binding does not match the header to begin with", file=sys.stderr)
        return 1
    missed = drifts(header, bas)
    for m in missed:
        print("FAILED: " + m, file=sys.stderr)
    if not missed:
        print("all %d drifts caught" % len(DRIFTS))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
