#!/usr/bin/python3
"""Compares a wire trace with the transcript it must hold.

    trace_check.py EXPECTED ACTUAL

EXPECTED holds the trace in the order of the calls when every write is traced
the moment it is made. The library traces a written block only once its write
has completed, while the reader thread traces each byte as soon as it reads
it; a device that answers within a millisecond can therefore have its first
bytes traced ahead of the block they answer. ACTUAL passes when it equals
EXPECTED byte for byte, or one of those orders: a block of sent entries moved
behind some of the received entries that follow it (never past the next sent
block), with the line breaks where they fall for that order (CR LF after every
20th entry). Exit status 0 when it passes, 1 otherwise.
"""
import itertools
import sys

PER_LINE = 20


def entries(data):
    """The 4-byte entries of a trace, line breaks removed."""
    flat = data.replace(b"\r\n", b"")
    return [flat[i:i + 4] for i in range(0, len(flat), 4)]


def layout(items):
    out = bytearray()
    for i, e in enumerate(items, 1):
        out += e
        if i % PER_LINE == 0:
            out += b"\r\n"
    return bytes(out)


def orders(expected):
    """Every order the two threads can leave, the expected one first."""
    runs = [list(g) for _, g in itertools.groupby(entries(expected), key=lambda e: e[:1] == b"*")]
    # Pairs (sent run, the received run behind it).
    pairs, i = [], 0
    while i < len(runs):
        if runs[i][0][:1] == b"*":
            behind = runs[i + 1] if i + 1 < len(runs) else []
            pairs.append((runs[i], behind))
            i += 2
        else:
            pairs.append(([], runs[i]))
            i += 1
    for shifts in itertools.product(*(range(len(r) + 1 if s else 1) for s, r in pairs)):
        items = []
        for (sent, received), k in zip(pairs, shifts):
            items += received[:k] + sent + received[k:]
        yield layout(items)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    expected = open(argv[1], "rb").read()
    actual = open(argv[2], "rb").read()
    if layout(entries(expected)) != expected:
        print(f"trace_check: the expected trace is not laid out as a trace: {expected!r}", file=sys.stderr)
        return 2
    if actual == expected:
        return 0
    if any(actual == order for order in orders(expected)):
        print(f"trace_check: a sent block was traced behind the device's answer: {actual!r}")
        return 0
    print(f"FAILED: wire trace differs\n  expected {expected!r}\n  actual   {actual!r}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
