#!/usr/bin/env bash
# kestrova-report's page as a browser shows it: a known day (a NAK and a
# resend, a reply holding <script> and a Latin-1 letter, late bytes dropped, a
# reply cut short, a port overrun) rendered by headless Chromium from disk; the
# DOM must hold the verdict, the exchanges, the failure kinds and the trace's
# diagrams, the reply as text (no script element anywhere), and the console no
# message at all. The screenshot stays in the build folder as an artefact.
#
#   report_in_browser.sh KESTROVA_REPORT DATA_DIR ARTEFACT_DIR
set -euo pipefail
report=$1 data=$2 artefacts=$3
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "FAILED: no chromium (tools/install-deps.sh installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/kestrova-report-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artefacts"
cp "$data/report-day.log" "$work/20261223.log"
cp "$data/report-day-trace.txt" "$work/serial.txt"

status=0
"$report" "$work/20261223.log" --trace "$work/serial.txt" 2>"$work/report.err" || status=$?
[ "$status" = 1 ] || { echo "FAILED: exit status $status on a day with failures: $(cat "$work/report.err")" >&2; exit 1; }
page=$work/20261223.html
[ -s "$page" ] || { echo "FAILED: no page beside the log" >&2; exit 1; }

chrome() {  # chrome PROFILE ARGS...: one bounded run with a fresh profile
    local profile=$work/$1; shift
    local sandbox=()
    [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
    timeout 60 "$browser" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$profile" \
        --enable-logging=stderr --v=0 "$@"
}
chrome dom --dump-dom "file://$page" >"$work/dom.html" 2>"$work/dom.err"
chrome shot --window-size=1280,1600 --hide-scrollbars --screenshot="$artefacts/report-day.png" "file://$page" \
    >/dev/null 2>"$work/shot.err"
[ -s "$artefacts/report-day.png" ] || { echo "FAILED: no screenshot" >&2; exit 1; }
if grep -h ':CONSOLE' "$work/dom.err" "$work/shot.err"; then
    echo "FAILED: the page wrote to the console" >&2
    exit 1
fi
cp "$page" "$artefacts/report-day.html"

/usr/bin/python3 - "$work/dom.html" <<'PY'
import sys
from html.parser import HTMLParser

class Dom(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack, self.elements, self.rows, self.cell, self.row = [], [], [], None, None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.elements.append((tag, a))
        if tag == "tr" and "id" in a:
            self.row = {"class": a.get("class", ""), "cells": []}
            self.rows.append(self.row)
        if tag == "td" and self.row is not None:
            self.cell = []
            self.row["cells"].append(self.cell)
    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        if tag == "tr":
            self.row = None
    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)

dom = Dom()
dom.feed(open(sys.argv[1], encoding="utf-8").read())
failed = []
def check(what, want, got):
    if want != got:
        failed.append(f"{what}: want {want!r}, got {got!r}")

verdict = [a for t, a in dom.elements if a.get("id") == "verdict"]
check("verdict", [("2", "1")], [(a.get("data-exchanges"), a.get("data-failed")) for a in verdict])
check("script elements", [], [t for t, a in dom.elements if t in ("script", "iframe", "img", "link")])
rows = [(r["class"], ["".join(c) for c in r["cells"]]) for r in dom.rows]
exchanges = [(cls, cells[2], cells[3], cells[5]) for cls, cells in rows if cls.startswith("exchange")]
check("exchanges", [("exchange ok", "P\u00e7o 1", "2 (NAK x 1)", "<script>alert(1)<.script>\u00e7"),
                    ("exchange failed", "Z", "1", "AB")], exchanges)
check("calls", ["open ok", "exchange ok", "exchange failed", "close ok"], [cls for cls, _ in rows])
kinds = {a["data-kind"]: a.get("class", "") for t, a in dom.elements if t == "li" and "data-kind" in a}
check("failure kinds marked", ["NAK", "time-out", "stale bytes", "port errors"],
      [k for k, c in kinds.items() if c == "some"])
groups = [a["data-kind"] for t, a in dom.elements if t == "div" and "data-kind" in a]
check("failure groups", ["NAK", "time-out", "stale bytes", "port errors"], groups)
diagrams = [a.get("class") for t, a in dom.elements if t == "svg" and a.get("class") == "seq"]
check("sequence diagrams", 2, len(diagrams))
links = [a["href"] for t, a in dom.elements if t == "a" and a.get("href", "").startswith("#t")]
anchors = {a["id"] for t, a in dom.elements if "id" in a}
check("trace links that land", links, [h for h in links if h[1:] in anchors])
check("links", 2, len(links))
check("mismatch note", False, "mismatch" in anchors)
# The timeline: a bar at 10:00 and at 10:01 (minutes 600 and 601), the failure marked at 10:01.
check("minutes with exchanges", ["600", "601"], [a["x"] for t, a in dom.elements if t == "rect" and a.get("class") == "ok"])
check("minutes with failures", ["601"], [a["x"] for t, a in dom.elements if t == "rect" and a.get("class") == "fail"])
if failed:
    print("FAILED:\n  " + "\n  ".join(failed), file=sys.stderr)
    sys.exit(1)
PY

# A day without a failure: exit 0, the verdict says so.
printf '23/12/2026, 11:00:00 => Entrando em EndComm()\r\n23/12/2026, 11:00:00 => EndComm() : OK\r\n' >"$work/quiet.log"
"$report" "$work/quiet.log" -o "$work/quiet.html" 2>/dev/null || { echo "FAILED: exit $? on a day without failures" >&2; exit 1; }
grep -q 'data-failures="0"' "$work/quiet.html" || { echo "FAILED: quiet day's verdict" >&2; exit 1; }
echo "ok: report in the browser (screenshot $artefacts/report-day.png)"
