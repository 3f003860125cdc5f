#!/usr/bin/env bash
# tools/run-with-sim.sh as a newcomer uses it: --help, usage errors (status 2),
# one exchange of kestrova-host.exe under Wine against the device, and a
# native program, whose exit status comes back unchanged.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../../.." && pwd)
run=$root/tools/run-with-sim.sh
host=${KESTROVA_WIN32_DIR:?KESTROVA_WIN32_DIR names the Windows build}/kestrova-host.exe
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*" >&2
    [ ! -f "$work/err" ] || sed 's/^/  stderr: /' "$work/err" >&2
    exit 1
}
# run_tool ARGS...: runs the tool; stdout in $work/out, stderr in $work/err, status in STATUS.
run_tool() {
    STATUS=0
    bash "$run" "$@" >"$work/out" 2>"$work/err" </dev/null || STATUS=$?
}

run_tool --help
[ "$STATUS" = 0 ] || fail "--help: status $STATUS"
grep -q '^  tools/run-with-sim.sh \[OPTIONS\] \[SIM-OPTION...\] -- PROGRAM \[ARG...\]$' "$work/out" ||
    fail "--help printed no usage"

for args in "" "--answer ack" "--port LPT1 -- $host" "--bogus -- $host" "-- /nonexistent/program"; do
    # shellcheck disable=SC2086 # the words of each case are its arguments
    run_tool $args
    [ "$STATUS" = 2 ] || fail "'$args': status $STATUS, want 2"
    grep -q '^usage: tools/run-with-sim.sh' "$work/err" || fail "'$args': no usage line"
done

run_tool --answer ack+reply:PONG -- "$host" open COM1:9600,N,8,1 busy 1 send PING recv 5 close
[ "$STATUS" = 0 ] || fail "the exchange: status $STATUS"
printf '%s\n' 'IniComm("COM1:9600,N,8,1") = 1' 'SerialBusy(1) = 1' 'EnvComm("PING") = 1' \
    'RecComm(5) = 1 out="PONG"' 'EndComm() = 1' 'stack ok' >"$work/out.expected"
tr -d '\r' <"$work/out" >"$work/out.lf"  # a Windows program's lines, as Wine's console ends them
cmp -s "$work/out.expected" "$work/out.lf" || fail "the exchange's output: $(cat "$work/out")"
for line in 'run-with-sim: device ready on /dev/pts/[0-9]*, which is COM1; running .*kestrova-host.exe under Wine' \
    'FRAME "PING" bcc ok' 'HOST ACK' '.* => RecComm OK: Rx = <02>PONG<03><17>'; do
    grep -qx -- "$line" "$work/err" || fail "the exchange's report lacks: $line"
done

# A native program sees the tty by name and its modem lines; its status is the tool's.
run_tool --dsr off -- /bin/sh -c 'test "$1" = "$KESTROVA_SIM_TTY" && test -L "$1" && exit 7' sh '{tty}'
[ "$STATUS" = 7 ] || fail "the native program: status $STATUS, want 7"
grep -qx 'MODEM .* dsr off cts on' "$work/err" || fail "the device did not take --dsr off"
echo ok
