#!/usr/bin/env python3
"""Checks docs/log-messages.md against the texts the library writes.

The library's texts are read from its sources at every run (comm/, link/,
transport/, diag/, core/):
  - the first argument of every LogLine and LogFormat call, when it is a string
    literal (adjacent literals joined, each literal of a ?: taken);
  - the literals passed to a function that hands one of its parameters on to
    LogLine or LogFormat (such as the open's failure helper), found the same
    way, to any depth;
  - the lines of errodir.log: the format written by a function that names
    DIR_ERROR_FILE, its %s filled with each literal that function is called with,
    the line end left out.
C escapes are decoded and the bytes read as Latin-1. The catalogue's texts are
its headings "### `TEXT`". Every text of the library must be in the catalogue,
and every text of the catalogue in the library.

  check_log_catalogue.py SOURCE_ROOT [CATALOGUE]
Exit status 0 when both sets agree, 1 with the differences listed otherwise.
"""
import pathlib
import re
import sys

FOLDERS = ("comm", "link", "transport", "diag", "core")
SINKS = {"LogLine": 0, "LogFormat": 0}
HEADING = re.compile(r"^### `(.*)`\s*$")
IDENT = re.compile(r"[A-Za-z_]\w*")


def strip_comments(src):
    """The source with comments blanked, string and character literals kept."""
    out, i, n = [], 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            out.append(src[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def decode_literal(body, where):
    """The bytes of a C string literal's body, escapes decoded."""
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, '"': 34, "'": 39, "a": 7, "b": 8,
              "f": 12, "v": 11, "?": 63}
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            value = int(m.group(0), 16)
            if value > 0xFF:
                sys.exit(f"{where}: escape \\x{m.group(0)} runs into a hex digit (value {value:#x})")
            out.append(value)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out.append(simple[e])
            i += 2
    return bytes(out)


def split_args(src, open_paren):
    """The argument texts of the call whose '(' is at open_paren, and the end."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren
    while i < len(src):
        c = src[i]
        if c in "\"'":
            j = i + 1
            while src[j] != c:
                j += 2 if src[j] == "\\" else 1
            i = j
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(src[start:i].strip())
                return args, i
        elif c == "," and depth == 1:
            args.append(src[start:i].strip())
            start = i + 1
        i += 1
    return args, i


def literal_texts(arg, where):
    """Each text a literal argument can be: adjacent literals joined; ?: gives several."""
    texts = []
    for part in re.split(r"[?:](?=(?:[^\"]*\"[^\"]*\")*[^\"]*$)", arg):
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', part)
        if pieces:
            texts.append(b"".join(decode_literal(p, where) for p in pieces))
    return texts


def calls(src, name):
    """(argument list, position) of every call of name in src, definitions left out."""
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), src):
        before = src[:m.start()].rstrip()
        if re.search(r"(\bvoid|\bint|\bchar|\*|::)\s*$", before) or before.endswith("define"):
            continue  # a declaration or definition, not a call
        args, _ = split_args(src, m.end() - 1)
        yield args, m.start()


def functions(src):
    """(name, parameter names, body) of each function defined in src."""
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(([^()]*)\)\s*(?:const\s*)?\{", src):
        if m.group(1) in ("if", "while", "for", "switch", "return", "sizeof"):
            continue
        params = []
        for p in m.group(2).split(","):
            ids = IDENT.findall(p.split("=")[0])
            params.append(ids[-1] if ids and ids[-1] != "void" else None)
        depth, i = 0, m.end() - 1
        while i < len(src):
            if src[i] == "{":
                depth += 1
            elif src[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        yield m.group(1), params, src[m.end():i]


def library_texts(root):
    sources = {}
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h", ".c"):
                sources[str(path.relative_to(root))] = strip_comments(path.read_text("utf-8"))

    # Functions that pass a parameter on to a sink become sinks themselves.
    sinks = dict(SINKS)
    changed = True
    while changed:
        changed = False
        for src in sources.values():
            for name, params, body in functions(src):
                for sink, index in list(sinks.items()):
                    for args, _ in calls(body, sink):
                        if index < len(args) and args[index] in params:
                            entry = (name, params.index(args[index]))
                            if sinks.get(name) != entry[1]:
                                sinks[name] = entry[1]
                                changed = True

    texts = {}
    for where, src in sources.items():
        for sink, index in sinks.items():
            for args, pos in calls(src, sink):
                if index < len(args):
                    line = src.count("\n", 0, pos) + 1
                    for t in literal_texts(args[index], f"{where}:{line}"):
                        texts.setdefault(t, f"{where}:{line}")
        # The lines of errodir.log.
        for name, params, body in functions(src):
            if "DIR_ERROR_FILE" not in body:
                continue
            formats = [t for args, _ in calls(body, "snprintf") if len(args) > 2
                       for t in literal_texts(args[2], where)]
            fillers = [t for s in sources.values() for args, _ in calls(s, name)
                       for a in args for t in literal_texts(a, where)]
            for f in formats:
                for filler in fillers:
                    texts.setdefault(f.replace(b"%s", filler, 1).rstrip(b"\n"), f"{where} ({name})")
    return {t.decode("latin-1"): w for t, w in texts.items()}


def catalogue_texts(path):
    texts = {}
    for number, line in enumerate(path.read_text("utf-8").splitlines(), 1):
        m = HEADING.match(line)
        if m:
            if m.group(1) in texts:
                print(f"{path}:{number}: listed twice: {m.group(1)}")
            texts[m.group(1)] = number
    return texts


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    catalogue = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else root / "docs" / "log-messages.md"
    library = library_texts(root)
    listed = catalogue_texts(catalogue)
    missing = sorted(set(library) - set(listed))
    stale = sorted(set(listed) - set(library))
    for t in missing:
        print(f"missing from {catalogue.name}: {t}   (written at {library[t]})")
    for t in stale:
        print(f"{catalogue.name}:{listed[t]}: the library writes no such text: {t}")
    if not library:
        print("no log texts found in the sources")
        return 1
    if missing or stale:
        return 1
    print(f"{len(library)} texts of the library, all in {catalogue.name}, and nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
