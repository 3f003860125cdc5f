#!/usr/bin/env bash
# bench-smoke: tools/bench/compare.sh natively with the smallest counts (one
# round, three exchanges, replies of 10 and 2000 bytes, a 1 s wait). Its table
# and its Markdown must hold every figure's row, each with a number for
# pyserial (but the busy check's log rate, which pyserial has no log for) and
# a number above 0, with its ratio to pyserial's, for every column of the
# library.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash "$root/tools/bench/compare.sh" --no-wine --rounds 1 --exchanges 3 --sizes 10,2000 --wait 1 \
    --doc "$work/performance.md" >"$work/out" 2>&1 || { cat "$work/out"; echo "FAILED: compare.sh ended $?"; exit 1; }
/usr/bin/python3 - "$work/out" "$work/performance.md" <<'PY'
import re, sys
out, doc = open(sys.argv[1]).read(), open(sys.argv[2]).read()
rows = ["exchange beyond 200 ms, 10 B reply", "exchange beyond 200 ms, 2,000 B reply",
        "round trip frame -> ACK, 10 B reply", "round trip frame -> ACK, 2,000 B reply",
        "cost per reply byte (10 to 2,000 B)",
        "CPU per exchange, 10 B reply", "CPU per exchange, 2,000 B reply",
        "open + close", "CPU of a silent reply wait", "log lines/s, failing busy check",
        "exchange beyond 200 ms, late/early, 2,000 B", "CPU per exchange, late/early, 2,000 B"]
def pyserial_nonpositive(body, label):
    # a figure of pyserial's that noise took to 0 or below (the cost per byte
    # of a short run) has no ratio
    try:
        return float(body[label][2].replace(",", "")) <= 0
    except ValueError:
        return False
per_trace = {"CPU of a silent reply wait", "log lines/s, failing busy check"}  # trace off only
fail = []
table = [l for l in doc.splitlines() if l.startswith("| ")]
head = [c.strip() for c in table[0].strip("|").split("|")] if table else []
if head[:3] != ["figure", "unit", "pyserial"] or "native spin tr-off" not in head or "native spin tr-on" not in head:
    fail.append("table head: %s" % head)
body = {}
for l in table[1:]:
    cells = [c.strip() for c in l.strip("|").split("|")]
    body[cells[0]] = cells
if list(body) != rows:
    fail.append("rows %s, want %s" % (list(body), rows))
number = re.compile(r"^-?[0-9][0-9,]*(\.[0-9]+)?( \(x-?[0-9][0-9,]*(\.[0-9]+)?\))?$")
for label, cells in body.items():
    for name, c in zip(head[2:], cells[2:]):
        blank = (name == "pyserial" and label.startswith("log lines")) or (name.endswith("tr-on") and label in per_trace)
        if blank != (c == "-") or (not blank and not number.match(c)):
            fail.append("%s, %s: %r" % (label, name, c))
        elif not blank and name != "pyserial" and not label.startswith("cost per") and float(c.split()[0].replace(",", "")) <= 0:
            # every figure of the library is a time, a rate or a ratio of them;
            # but the cost per byte is a difference of two times, which the
            # noise of a loaded machine can take below 0 in so short a run
            fail.append("%s, %s: not above 0: %r" % (label, name, c))
        if not blank and name != "pyserial" and not label.startswith(("log", "exchange beyond 200 ms, late", "CPU per exchange, late")) and "(x" not in c and not pyserial_nonpositive(body, label):
            fail.append("%s, %s: no ratio to pyserial: %r" % (label, name, c))
for label in rows:
    if not any(line.startswith(label) for line in out.splitlines()):
        fail.append("printed table lacks: " + label)
if not re.search(r"^- Run started .*; [0-9]+ CPUs, ", doc, re.M) or "Load average" not in doc:
    fail.append("the machine is not described")
if fail:
    print("FAILED:\n  " + "\n  ".join(fail))
    print(out)
    sys.exit(1)
print("bench smoke: %d rows x %d columns" % (len(body), len(head) - 2))
PY
