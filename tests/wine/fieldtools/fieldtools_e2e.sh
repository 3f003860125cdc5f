#!/usr/bin/env bash
# The field tools on what a real run leaves: kestrova-host.exe drives the real
# KestrovaSer.dll under Wine against kestrova-sim through a NAK and a resend,
# a reply with a wrong BCC, noise ahead of a reply and a reply cut short; then
# kestrova-trace and kestrova-log read the wire trace and the daily log, and
# their output is checked against the device's own log of the wire
# (wire_check.py) and against the lines it must hold. kestrova-trace.exe under
# Wine must print what the native program prints.
#
# Needs what kestrova_add_wine_test gives, and KESTROVA_TRACE_TOOL and
# KESTROVA_LOG_TOOL naming the native programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../e2e/e2e_lib.sh
source "$here/../e2e/e2e_lib.sh"
: "${KESTROVA_TRACE_TOOL:?names the native kestrova-trace}" "${KESTROVA_LOG_TOOL:?names the native kestrova-log}"

e2e_setup
e2e_away_from_midnight  # one day's log, one summary
kwine_start_device --answer nak --answer ack+reply:OK --answer 'ack+badbcc:T=25.0 ok' \
    --answer ack+noise-then-reply:41:Y --answer ack+truncated:AB --after-script silence
e2e_host open COM1:9600,N,8,1 busy 1 send ABC recv 5 sendx 'P\xE7o 1' recv 5 sleep 250 \
    send Z recv 5 send T recv 1 sleep 250 close
# While the device is there: kestrova-ports.exe finds COM1 present, opens it
# and reads DSR on; the other ports are not there.
ports_rc=0
kwine_run "$KESTROVA_WIN32_DIR/kestrova-ports.exe" --json >"$KWINE_DIR/ports.json" || ports_rc=$?
kwine_stop
# Status 1: some of the calls return 0, as the script makes them.
[ "$E2E_STATUS" = 1 ] || e2e_fail "host exit status $E2E_STATUS: $(cat "$KWINE_DIR/host.out" "$KWINE_DIR/host.err") Wine's errors: $(e2e_target_wine_errors)"
[ -f "$E2E_TRACE" ] || e2e_fail "no wire trace"

out=$KWINE_DIR/tools
mkdir -p "$out"
# The session had failures (a NAK, a bad BCC, a cut reply): both tools say so
# in their exit status.
expect_status() {  # expect_status WANT WHAT COMMAND...
    local want=$1 what=$2 rc=0
    shift 2
    "$@" || rc=$?
    [ "$rc" = "$want" ] || e2e_fail "$what: exit status $rc, not $want"
}
expect_status 1 kestrova-trace "$KESTROVA_TRACE_TOOL" "$E2E_TRACE" >"$out/trace.txt" 2>"$out/trace.err"
[ -s "$out/trace.err" ] && e2e_fail "kestrova-trace: $(cat "$out/trace.err")"
expect_status 1 "kestrova-trace --json" "$KESTROVA_TRACE_TOOL" --json "$E2E_TRACE" >"$out/trace.json"
logs=("$E2E_LOGDIR"/*.log)
[ ${#logs[@]} -eq 1 ] || e2e_fail "one daily log expected: ${logs[*]}"
expect_status 1 kestrova-log "$KESTROVA_LOG_TOOL" --encoding latin1 "${logs[@]}" >"$out/log.txt" 2>"$out/log.err"
[ -s "$out/log.err" ] && e2e_fail "kestrova-log: $(cat "$out/log.err")"

/usr/bin/python3 "$here/wire_check.py" "$KWINE_DIR/device.log" "$out/trace.json" "$out/log.txt" ||
    e2e_fail "the tools differ from the wire (device log: $(cat "$KWINE_DIR/device.log"))"

# The conversation as a technician reads it. Which answers the reader traced
# ahead of their frame depends on timing: that mark is left out here.
printf '%s\n' \
    '-> frame "ABC" bcc ok' \
    '<- NAK' \
    '-> frame "ABC" bcc ok (try 2)' \
    '<- ACK' \
    '<- frame "OK" bcc ok' \
    '-> ACK' \
    '-> frame "P<E7>o<20>1" bcc ok' \
    '<- ACK' \
    '<- frame "T=25.0<20>ok" bcc bad (received 56, computed 55)' \
    '-> NAK' \
    '-> frame "Z" bcc ok' \
    '<- ACK' \
    '<- stray byte 41' \
    '<- frame "Y" bcc ok' \
    '-> ACK' \
    '-> frame "T" bcc ok' \
    '<- ACK' \
    '<- partial frame "AB" (3 bytes, cut by the end of the trace)' \
    'summary:' \
    '  frames:       5 sent, 3 received' \
    '  bad BCC:      0 sent, 1 received' \
    '  ACKs:         2 sent, 4 received' \
    '  NAKs:         1 sent, 1 received' \
    '  retries:      1' \
    '  stray bytes:  0 sent, 1 received' \
    '  partial:      0 sent, 1 received' \
    '  no answer:    0' \
    '  stray answer: 0' \
    '  new opens:    0' \
    '  problems:     0' \
    '  failures:     3' >"$out/trace.expected"
sed 's/ (traced ahead of the frame it answers)$//' "$out/trace.txt" >"$out/trace.plain"
e2e_same "kestrova-trace output" "$out/trace.expected" "$out/trace.plain"

# The log: one line per call (times removed), then the day's counts.
printf '%b\n' \
    'open "COM1:9600,N,8,1": ok, waits spin' \
    'busy check 1 s: DSR on' \
    'exchange "ABC": ok, tries 2 (NAK x 1), reply "OK"' \
    'exchange "P\xE7o 1": FAILED, tries 1, reply BCC wrong (received 56, computed 55), reply "T=25.0 ok"' \
    'exchange "Z": ok, tries 1, reply "Y"' \
    'exchange "T": FAILED, tries 1, no reply in 1 s, got "AB"' \
    'close: ok' \
    '  lines:        24 (0 shown as they are)' \
    '  opens:        1 (1 ok, 0 failed), closes 1' \
    '  exchanges:    4 (2 ok, 2 failed)' \
    '  failures:     reply BCC wrong 1, no reply 1' \
    '  busy checks:  1 (1 DSR on, 0 DSR off)' >"$out/log.expected"
grep -E '^[0-9]{2}:[0-9]{2}:[0-9]{2}  |^  (lines|opens|exchanges|failures|busy checks):' "$out/log.txt" |
    sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}  //' >"$out/log.plain"
e2e_same "kestrova-log output" "$out/log.expected" "$out/log.plain"

# The Windows program reads the trace where the library wrote it, as the native one does.
expect_status 1 kestrova-trace.exe kwine_run "$KESTROVA_WIN32_DIR/kestrova-trace.exe" 'c:\KestrovaSer\serial.txt' \
    >"$out/trace.exe.txt"
e2e_same "kestrova-trace.exe output" "$out/trace.txt" "$out/trace.exe.txt"
# ... and so does kestrova-log.exe with the day's log (its name aside).
day=$(basename "${logs[0]}")
expect_status 1 kestrova-log.exe kwine_run "$KESTROVA_WIN32_DIR/kestrova-log.exe" --encoding latin1 \
    "c:\\Kestrova\\Serial\\$day" >"$out/log.exe.txt"
e2e_same "kestrova-log.exe output" <(sed 1d "$out/log.txt") <(sed 1d "$out/log.exe.txt")
# The day's page from the Windows program, where the library left its files.
expect_status 1 kestrova-report.exe kwine_run "$KESTROVA_WIN32_DIR/kestrova-report.exe" "c:\\Kestrova\\Serial\\$day" \
    --trace 'c:\KestrovaSer\serial.txt' -o 'c:\Kestrova\day.html' >"$out/report.exe.txt"
page=$(dirname "$E2E_LOGDIR")/day.html
grep -q 'data-exchanges="4" data-failed="2"' "$page" || e2e_fail "kestrova-report.exe: the page's verdict"
[ "$(grep -o '<h3 id="t' "$page" | wc -l)" = 4 ] || e2e_fail "kestrova-report.exe: four exchanges drawn"
[ "$ports_rc" = 0 ] || e2e_fail "kestrova-ports.exe: exit status $ports_rc: $(cat "$KWINE_DIR/ports.json")"
/usr/bin/python3 - "$KWINE_DIR/ports.json" <<'PY' || e2e_fail "kestrova-ports.exe: $(cat "$KWINE_DIR/ports.json")"
import json, sys
ports = json.load(open(sys.argv[1]))
assert [p["port"] for p in ports] == ["COM1", "COM2", "COM3", "COM4"], ports
com1 = ports[0]
assert com1["exists"] and com1["opened"] and not com1["held"], com1
assert com1["lines"] is not None and com1["lines"]["dsr"], com1
assert not any(p["opened"] for p in ports[1:]), ports
PY
# kestrova-trace.exe --follow across a deletion, as on the till (where the
# follower must not hold the file open, or the library's open could not
# delete it): the frame of the first file, the open, the NAK of the second.
follow=$(dirname "$E2E_TRACE")/follow.txt
rm -f "$follow"
( KWINE_RAW_OUTPUT=1 KWINE_TIMEOUT=60 kwine_run "$KESTROVA_WIN32_DIR/kestrova-trace.exe" --follow --json \
    'c:\KestrovaSer\follow.txt' >"$out/follow.json" 2>"$out/follow.err" || true ) &
follower=$!
until_in() {  # until_in FILE TEXT: waits (30 s at most) until FILE holds TEXT
    local i
    for i in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    e2e_fail "kestrova-trace.exe --follow: no '$2' in $(cat "$1")"
}
until_in "$out/follow.err" "waiting for"
printf '*02 *41 *03 *40  06 ' >"$follow"
until_in "$out/follow.json" '"kind": "ack"'
rm "$follow"
until_in "$out/follow.err" "was deleted"
printf '*02 *5A *03 *5B  15 ' >"$follow"
until_in "$out/follow.json" '"kind": "nak"'
# Ended as Ctrl-C would end it: timeout, the follower's child, passes the signal on to the program.
for child in $(pgrep -P "$follower"); do kill -TERM "$child"; done
wait "$follower"
# (Wine may end the program before its summary: that line is left out.)
kinds=$(tr -d '\r' <"$out/follow.json" | sed -E 's/.*"kind": "([a-z_]+)".*/\1/' | grep -v '^summary$' | tr '\n' ' ')
[ "$kinds" = "frame ack open frame nak " ] || e2e_fail "kestrova-trace.exe --follow: $kinds"
grep -q '"seen": "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]"' "$out/follow.json" ||
    e2e_fail "kestrova-trace.exe --follow: no time stamps"
echo "ok: field tools"
