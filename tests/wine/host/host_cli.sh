#!/usr/bin/env bash
# The host programs of one Windows build as a newcomer meets them, under Wine:
#
#   host_cli.sh CASE      CASE: no_dll, usage, missing_ports, linked, line_speed
#
# E2E_TARGET (win32, the default, or win64) names the build, as for e2e.sh.
#
#   no_dll         kestrova-host.exe and kestrova-linked.exe with no DLL beside
#                  them: each says why it cannot start and ends non-zero. The
#                  first is also the first program of a fresh prefix, whose
#                  error output the harness must not lose.
#   usage          --help prints the usage (status 0); no verb, an unknown verb
#                  and a missing argument are usage errors (status 2).
#   missing_ports  COM2, COM3 and COM4 are absent in a test prefix (only COM1 is
#                  mapped): each open fails as a missing port does.
#   linked         kestrova-linked.exe, bound to the DLL through the import
#                  library, calls IniComm on a missing port.
#   line_speed     two opens of COM1 at other settings: the terminal keeps the
#                  speed of the last one (a pseudo-terminal always has 8 data
#                  bits and no parity, so the speed is what can be read back).
#   bench          --bench (the benchmarks' form): a line of times per step on
#                  standard error, in milliseconds, and the usual output lines.
#   encoding       send under a UTF-8 locale: "PREÇO" goes out in Latin-1
#                  (C7), "A€" is refused before the DLL is loaded (status 2).
set -euo pipefail
# shellcheck source=../e2e/e2e_lib.sh
source "$(dirname "$0")/../e2e/e2e_lib.sh"

# run_in DIR PROGRAM ARGS...: runs a program of the build under the target's
# Wine loader in DIR; its output in $KWINE_DIR/out and err, its exit status in
# STATUS.
run_in() {
    local dir=$1
    shift
    STATUS=0
    (cd "$dir" && KWINE_LOADER=$E2E_WINE_LOADER kwine_run "$@") >"$KWINE_DIR/out" 2>"$KWINE_DIR/err" || STATUS=$?
}

expect_status() {
    [ "$STATUS" = "$1" ] || e2e_fail "$2: exit status $STATUS, want $1; stdout: $(cat "$KWINE_DIR/out") stderr: $(cat "$KWINE_DIR/err") Wine's errors: $(kwine_wine_errors)"
}

case_no_dll() {
    kwine_setup COM1
    local bare=$KWINE_DIR/bare
    mkdir -p "$bare"
    cp "$E2E_BUILD/kestrova-host.exe" "$E2E_BUILD/kestrova-linked.exe" "$bare/"

    run_in "$bare" ./kestrova-host.exe open COM1:9600,N,8,1 close
    expect_status 3 "kestrova-host with no DLL"
    printf '%s\n' 'kestrova-host: cannot load KestrovaSer.dll: LoadLibraryA failed with error 126 (not found: put KestrovaSer.dll beside kestrova-host.exe or in the current directory)' \
        >"$KWINE_DIR/err.expected"
    e2e_same "kestrova-host's error output" "$KWINE_DIR/err.expected" "$KWINE_DIR/err"
    [ ! -s "$KWINE_DIR/out" ] || e2e_fail "kestrova-host printed: $(cat "$KWINE_DIR/out")"

    # Linked through the import library, the program never starts: Wine's
    # loader says which DLL is missing.
    run_in "$bare" ./kestrova-linked.exe COM1:9600,N,8,1
    [ "$STATUS" != 0 ] || e2e_fail "kestrova-linked with no DLL exited 0"
    grep -q 'err:module:import_dll Library KestrovaSer.dll (which is needed by .*kestrova-linked.exe") not found' \
        "$KWINE_DIR/err" || e2e_fail "kestrova-linked with no DLL did not say why (status $STATUS): $(cat "$KWINE_DIR/err")"
}

case_usage() {
    kwine_setup COM1
    run_in "$E2E_BUILD" ./kestrova-host.exe --help
    expect_status 0 "--help"
    head -n 1 "$KWINE_DIR/out" | grep -qx 'usage: kestrova-host VERB \[ARG\] \[VERB \[ARG\] ...\]' ||
        e2e_fail "--help printed no usage: $(cat "$KWINE_DIR/out")"
    grep -q '^  recv SECONDS     RecComm(SECONDS, out)$' "$KWINE_DIR/out" || e2e_fail "--help lists no verbs"
    [ ! -s "$KWINE_DIR/err" ] || e2e_fail "--help wrote errors: $(cat "$KWINE_DIR/err")"

    local args first
    for args in "" "bogus" "open" "recv x"; do
        # shellcheck disable=SC2086 # the words of each case are its arguments
        run_in "$E2E_BUILD" ./kestrova-host.exe $args
        expect_status 2 "kestrova-host '$args'"
        [ ! -s "$KWINE_DIR/out" ] || e2e_fail "kestrova-host '$args' printed: $(cat "$KWINE_DIR/out")"
        first=$(head -n 1 "$KWINE_DIR/err")
        case $args in
        "") [ "$first" = "kestrova-host: no calls named (see --help)" ] ;;
        bogus) [ "$first" = "kestrova-host: unknown verb: bogus (see --help)" ] ;;
        open) [ "$first" = "kestrova-host: open: argument missing (see --help)" ] ;;
        "recv x") [ "$first" = "kestrova-host: recv: not a number: x (see --help)" ] ;;
        esac || e2e_fail "kestrova-host '$args': error output begins: $first"
        [ "$(wc -l <"$KWINE_DIR/err")" = 1 ] || e2e_fail "kestrova-host '$args': more than one line: $(cat "$KWINE_DIR/err")"
    done
}

case_missing_ports() {
    e2e_setup
    e2e_host open COM2:9600,N,8,1 open COM3:9600,N,8,1 open COM4:9600,N,8,1
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM2:9600,N,8,1") = 0' \
        'IniComm("COM3:9600,N,8,1") = 0' \
        'IniComm("COM4:9600,N,8,1") = 0' \
        'stack ok'
    e2e_expect_log \
        'Entrando em IniComm(COM2:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev' \
        'Entrando em IniComm(COM3:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev' \
        'Entrando em IniComm(COM4:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev'
}

case_linked() {
    e2e_setup
    run_in "$KWINE_DIR/cwd" "$E2E_BUILD/kestrova-linked.exe" COM4:4800,E,7,2
    E2E_DAY_FIRST=$(date +%Y%m%d)
    E2E_DAY_LAST=$E2E_DAY_FIRST
    e2e_stop
    expect_status 0 "kestrova-linked"
    printf '%s\n' 'IniComm("COM4:4800,E,7,2") = 0' >"$KWINE_DIR/out.expected"
    e2e_same "kestrova-linked's output" "$KWINE_DIR/out.expected" "$KWINE_DIR/out"
    [ ! -s "$KWINE_DIR/err" ] || e2e_fail "kestrova-linked wrote errors: $(cat "$KWINE_DIR/err")"
    e2e_expect_log \
        'Entrando em IniComm(COM4:4800,E,7,2)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev'
}

case_line_speed() {
    e2e_setup
    e2e_start_device
    # The pause lets the device, which polls its lines every 2 ms, see DTR high.
    e2e_host open COM1:2400,O,7,2 sleep 50 close open2 COM1:1200,N,8,1 close
    # The device holds the terminal open, so its settings outlive the host.
    # stty names one speed when input and output agree, else both.
    local speed
    speed=$(stty -F "$KWINE_DIR/tty" -a | head -n 1 | cut -d';' -f1)
    e2e_stop
    e2e_expect_host 0 \
        'IniComm("COM1:2400,O,7,2") = 1' \
        'sleep(50)' \
        'EndComm() = 1' \
        'IniComm2("COM1:1200,N,8,1") = 1' \
        'EndComm() = 1' \
        'stack ok'
    [ "$speed" = "speed 1200 baud" ] || e2e_fail "the terminal after the last open: $speed, want speed 1200 baud"
    e2e_expect_device \
        'DTR high' \
        'DTR low' \
        'SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:2400,O,7,2)' \
        'IniComm OK' \
        'Entrando em EndComm()' \
        'EndComm() : OK' \
        'Entrando em IniComm(COM1:1200,N,8,1)' \
        'IniComm OK' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
}

case_bench() {
    e2e_setup
    e2e_start_device --answer ack
    e2e_host --bench open COM1:9600,N,8,1 send PING recv 1 sleep 100 close
    e2e_stop
    # Status 1: the RecComm with no reply returned 0.
    [ "$E2E_STATUS" = 1 ] || e2e_fail "kestrova-host --bench: exit status $E2E_STATUS: $(cat "$KWINE_DIR/host.err")"
    printf '%s\n' 'IniComm("COM1:9600,N,8,1") = 1' 'EnvComm("PING") = 1' 'RecComm(1) = 0 len=0' \
        'sleep(100)' 'EndComm() = 1' 'stack ok' >"$KWINE_DIR/host.expected"
    e2e_same "host output" "$KWINE_DIR/host.expected" "$KWINE_DIR/host.out"
    # One line per step, in order; the clock is in milliseconds: the 1 s reply
    # wait and the 100 ms pause take at least that long.
    awk 'BEGIN { split("open send recv sleep close", want, " ") }
         { if ($0 !~ /^bench [a-z]+ [0-9]+\.[0-9]+ [0-9]+\.[0-9]+$/ || $2 != want[NR]) bad = bad " [" $0 "]" }
         $2 == "recv" && $3 < 1000 { bad = bad " recv took " $3 " ms" }
         $2 == "sleep" && $3 < 100 { bad = bad " sleep took " $3 " ms" }
         END { if (NR != 5) bad = bad " " NR " lines"; if (bad != "") { print bad; exit 1 } }' \
        <(grep -v '^kestrova-host: ' "$KWINE_DIR/host.err") >"$KWINE_DIR/bench.bad" ||
        e2e_fail "bench lines:$(cat "$KWINE_DIR/bench.bad"): $(cat "$KWINE_DIR/host.err")"
}

case_encoding() {
    e2e_setup
    e2e_start_device --answer ack
    LC_ALL=C.UTF-8 e2e_host open COM1:9600,N,8,1 send "PRE$(printf '\303\207')O" close
    e2e_expect_host 0 'IniComm("COM1:9600,N,8,1") = 1' 'EnvComm("PRE\xC7O") = 1' 'EndComm() = 1' 'stack ok'
    LC_ALL=C.UTF-8 e2e_host open COM1:9600,N,8,1 send "A$(printf '\342\202\254')" close
    [ "$E2E_STATUS" = 2 ] || e2e_fail "a send of a character Latin-1 lacks: status $E2E_STATUS, want 2"
    [ ! -s "$KWINE_DIR/host.out" ] || e2e_fail "the refused send made calls: $(cat "$KWINE_DIR/host.out")"
    LC_ALL=C grep -aq '^kestrova-host: send: .* (see --help)$' "$KWINE_DIR/host.err" ||
        e2e_fail "the refused send said: $(cat "$KWINE_DIR/host.err")"
    e2e_stop
    grep -qxF 'FRAME "PRE\xC7O" bcc ok' "$KWINE_DIR/device.log" || e2e_fail "the device saw: $(cat "$KWINE_DIR/device.log")"
    [ "$(grep -c '^FRAME ' "$KWINE_DIR/device.log")" = 1 ] || e2e_fail "the refused send reached the device"
}

case ${1:-} in
no_dll | usage | missing_ports | linked | line_speed | bench | encoding) "case_$1" ;;
*)
    echo "usage: host_cli.sh no_dll|usage|missing_ports|linked|line_speed|bench|encoding" >&2
    exit 2
    ;;
esac
echo "ok"
