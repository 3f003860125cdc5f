#!/usr/bin/env python3
"""Checks every binding's reply buffer against the size the header names.

    reply_sizes.py [--drifts] HEADER BINDINGS-FOLDER

The header says RecComm's out "needs room for N bytes". Each binding (Python,
C#, Pascal, VB) must name N in its size constant and make its reply buffer
from that constant. With --drifts, each binding in turn is read with its
constant shrunk to 1024 (and, apart, with its buffer made from 1024 instead
of the constant), and the check must find every drift.
Exit status 0 when all is well, 1 on a mismatch (or a drift not found),
2 on a usage error.
"""

import re
import sys

# binding: (file, pattern of the constant's value, pattern of the buffer made from it)
BINDINGS = {
    "python": ("python/kestrovaser.py", r"^REPLY_SIZE = (\d+)$", r"create_string_buffer\(REPLY_SIZE\)"),
    "csharp": ("csharp/KestrovaSer.cs", r"public const int ReplySize = (\d+);",
               r"new byte\[KestrovaSerNative\.ReplySize\]"),
    "pascal": ("pascal/KestrovaSer.pas", r"^\s*KestrovaReplySize = (\d+);", r"SetLength\(Buffer, KestrovaReplySize\)"),
    "vb": ("vb/KestrovaSer.bas", r"Public Const KESTROVA_REPLY_SIZE As Long = (\d+)",
           r"ReDim buffer\(0 To KESTROVA_REPLY_SIZE - 1\)"),
}


def header_size(header_text):
    m = re.search(r"needs room\s+for\s+(\d+)\s+bytes", header_text.replace("*", " "))
    return int(m.group(1)) if m else None


def problems(size, texts):
    """One line per binding whose size or buffer does not match."""
    found = []
    for name, (path, constant, buffer) in BINDINGS.items():
        text = texts[name]
        m = re.search(constant, text, re.M)
        if not m:
            found.append("%s: no reply-size constant in %s" % (name, path))
        elif int(m.group(1)) != size:
            found.append("%s: reply size %s in %s, the header says %d" % (name, m.group(1), path, size))
        if not re.search(buffer, text):
            found.append("%s: the reply buffer in %s is not made from its size constant" % (name, path))
    return found


def main(argv):
    args = argv[1:]
    drifts = bool(args) and args[0] == "--drifts"
    if drifts:
        args = args[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(args[0], encoding="latin-1") as f:
        size = header_size(f.read())
    if size is None:
        print("FAILED: the header names no reply size", file=sys.stderr)
        return 1
    texts = {}
    for name, (path, _, _) in BINDINGS.items():
        with open("%s/%s" % (args[1], path), encoding="latin-1") as f:
            texts[name] = f.read()
    found = problems(size, texts)
    if not drifts:
        for line in found:
            print("FAILED " + line)
        if not found:
            print("ok: every binding's reply buffer holds %d bytes" % size)
        return 1 if found else 0
    if found:
        print("FAILED: the bindings do not match before any drift: %s" % "; ".join(found))
        return 1
    missed = 0
    for name in BINDINGS:
        shrunk = dict(texts)
        shrunk[name] = texts[name].replace(str(size), "1024")
        made = dict(texts)
        # The buffer made from a number instead of the constant.
        made[name] = re.sub(r"(create_string_buffer\(|new byte\[|SetLength\(Buffer, |ReDim buffer\(0 To )"
                            r"(REPLY_SIZE|KestrovaSerNative\.ReplySize|KestrovaReplySize|KESTROVA_REPLY_SIZE)",
                            lambda m: m.group(1) + "1024", texts[name])
        for what, variant in (("size shrunk to 1024", shrunk), ("buffer of 1024", made)):
            if problems(size, variant):
                print("ok: %s %s caught" % (name, what))
            else:
                print("FAILED: %s %s not caught" % (name, what))
                missed += 1
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
