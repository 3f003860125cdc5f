# shellcheck shell=bash
# Shared steps of the end-to-end tests: the real library, loaded by the host
# program of one target, talks to kestrova-sim on COM1, and the test compares
# every transcript the run leaves with the bytes it must hold:
#   the host's printed results   $KWINE_DIR/host.out (CR removed)
#   the device's view of the wire $KWINE_DIR/device.log
#   the daily log                 c:\Kestrova\Serial\YYYYMMDD.log (Latin-1, CR LF)
#   the wire trace                c:\KestrovaSer\serial.txt (trace_check.py)
# Expected log texts and traces are written with printf %b escapes (\xE1 for a
# Latin-1 byte, \r\n for a line break), so each stands as its exact bytes.
#
# Targets. E2E_TARGET names the build the scenarios run against (default
# win32); everything that differs between targets is in targets/NAME.sh, which
# this file sources. A target file sets
#   E2E_HOST      the host program (kestrova-host's verbs, one output line per
#                 call, "stack ok" at the end)
#   E2E_LIBRARY   the library the host loads (checked to exist)
#   E2E_NAMES_PORTS 1 where the platform maps port names to devices (Linux):
#                 each open then logs, right before it opens the port, the
#                 device COM1 stands for (e2e_port_line); 0 under Wine, where a
#                 plain COM1 is the device and only a network port is named
# and defines four functions:
#   e2e_target_setup   makes the test's directory KWINE_DIR (with an EXIT trap
#                      that runs kwine_teardown) where kwine_start_device puts
#                      the device's tty ($KWINE_DIR/tty), has the host's COM1
#                      open that tty, and sets E2E_C to the host's drive C
#   e2e_target_run ARGS...  runs E2E_HOST with ARGS in the current directory,
#                      with the modem-line interposer for the tty, standard
#                      output and error CR-free; its result is the host's exit
#                      status
#   e2e_target_stop    ends whatever the host left running, then the device
#                      (kwine_stop_device); its result is the device's status
#   e2e_target_wine_errors  prints Wine's own error lines of the run (none for
#                      a native target), for a failure message
# Targets now: win32 and win64 (targets/wine.sh: a Wine prefix, COM1 mapped in
# its registry). A native one sources the harness for the device, makes
# KWINE_DIR itself, points the library's COM1 and drive C at $KWINE_DIR/tty
# and a folder of KWINE_DIR, and preloads the interposer itself.
#
# Ports. E2E_PORT names how the library reaches the device (default tty):
#   tty      COM1 is the device's tty
#   rfc2217  COM1 is rfc2217://HOST:PORT of a ser2net (Debian's) started by
#            the test with the device's tty behind it and the modem-line
#            interposer preloaded, so that DTR and DSR travel end to end
#   tcp      likewise, raw TCP (tcp://HOST:PORT): bytes only, DSR reads as on
# E2E_NET_HOST is the loopback address ser2net listens on (127.0.0.1 or ::1).
#
# Needs in the environment: KESTROVA_SIM and KESTROVA_MODEM_DIR (the device
# and the interposer, see tests/wine/harness/wine_env.sh), KESTROVA_WINE_ENV
# (the harness), and what the target names (KESTROVA_WIN32_DIR,
# KESTROVA_WIN64_DIR).

export LC_ALL=C  # byte-wise awk, grep and sort over Latin-1 texts

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_TARGET=${E2E_TARGET:-win32}
# The wait mode the library runs in: E2E_WAITS (quiet or spin) is handed to it
# as KESTROVA_WAITS; unset, the library keeps its platform's default (quiet on
# Linux, spin on Windows), with KESTROVA_WAITS removed from its environment.
if [ -n "${E2E_WAITS:-}" ]; then
    export KESTROVA_WAITS=$E2E_WAITS
else
    unset KESTROVA_WAITS
    if [ "$E2E_TARGET" = linux ]; then E2E_WAITS=quiet; else E2E_WAITS=spin; fi
fi
E2E_PLANTED=()  # daily logs put in place by the test (YYYYMMDD), left out of the day's log

e2e_fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# e2e_same WHAT EXPECTED ACTUAL: the two files hold the same bytes, or the test
# fails with both shown (cat -v: ^M is CR, M-a is the Latin-1 byte 0xE1).
e2e_same() {
    cmp -s "$2" "$3" && return 0
    echo "FAILED: $1 differs (< expected, > actual)" >&2
    diff <(cat -v "$2") <(cat -v "$3") >&2 || true
    exit 1
}

# The target's file, once e2e_fail exists for it to use.
[[ $E2E_TARGET =~ ^[a-z0-9_]+$ ]] && [ -f "$E2E_DIR/targets/$E2E_TARGET.sh" ] ||
    e2e_fail "no end-to-end target $E2E_TARGET (targets/$E2E_TARGET.sh)"
# shellcheck source=targets/win32.sh
source "$E2E_DIR/targets/$E2E_TARGET.sh"

# e2e_setup: the target's setup (COM1 opens the device's tty, drive C of the
# test's own), the trace folder c:\KestrovaSer (the library never creates
# it), and an empty folder to be the host's current directory.
e2e_setup() {
    [ -f "$E2E_LIBRARY" ] || e2e_fail "no library $E2E_LIBRARY ($E2E_TARGET)"
    [ -f "$E2E_HOST" ] || e2e_fail "no host program $E2E_HOST ($E2E_TARGET)"
    e2e_target_setup
    trap 'e2e_net_stop; kwine_teardown' EXIT
    E2E_LOGDIR=$E2E_C/Kestrova/Serial
    E2E_TRACE=$E2E_C/KestrovaSer/serial.txt
    mkdir -p "$E2E_C/KestrovaSer" "$KWINE_DIR/cwd"
}

# e2e_start_device [kestrova-sim options...]: the device on its tty
# (kwine_start_device), and for a network port ser2net in front of it.
e2e_start_device() {
    kwine_start_device "$@"
    case $E2E_PORT in
    tty) ;;
    rfc2217 | tcp) e2e_net_start "$E2E_PORT" ;;
    *) e2e_fail "E2E_PORT=$E2E_PORT: not tty, rfc2217 or tcp" ;;
    esac
}

# e2e_stop: ends the host's side, then ser2net, then the device.
e2e_stop() {
    e2e_net_stop
    e2e_target_stop
}

E2E_PORT=${E2E_PORT:-tty}
E2E_NET_HOST=${E2E_NET_HOST:-127.0.0.1}
E2E_COM1=  # the address the library's COM1 names, for a network port
# shellcheck source=../harness/ser2net.sh
source "$E2E_DIR/../harness/ser2net.sh"

# e2e_net_start SCHEME [PORT]: ser2net in front of the device on PORT (by
# default a free one) of E2E_NET_HOST (kser2net_start); E2E_COM1 becomes its
# address and E2E_NET_PORT its port.
e2e_net_start() {
    kser2net_start "$1" "$E2E_NET_HOST" "${2:-}" || exit 1
    E2E_NET_PORT=$KSER2NET_PORT
    E2E_COM1=$KSER2NET_URL
}

# e2e_url_host: E2E_NET_HOST as a URL names it ([::1] for an IPv6 address).
e2e_url_host() {
    if [[ $E2E_NET_HOST == *:* ]]; then echo "[$E2E_NET_HOST]"; else echo "$E2E_NET_HOST"; fi
}

# e2e_net_stop: ends ser2net (or the test's own server), when one runs.
e2e_net_stop() {
    kser2net_stop
}

# e2e_host VERB ARG...: runs the target's host program in $KWINE_DIR/cwd.
# Output in $KWINE_DIR/host.out and host.err, exit status in E2E_STATUS, and
# the days the run began and ended (YYYYMMDD) in E2E_DAY_FIRST, E2E_DAY_LAST.
e2e_host() {
    E2E_STATUS=0
    E2E_DAY_FIRST=$(date +%Y%m%d)
    (
        cd "$KWINE_DIR/cwd"
        if [ -n "$E2E_COM1" ]; then export KESTROVA_COM1=$E2E_COM1; else unset KESTROVA_COM1; fi
        e2e_target_run "$@"
    ) \
        >"$KWINE_DIR/host.out" 2>"$KWINE_DIR/host.err" || E2E_STATUS=$?
    E2E_DAY_LAST=$(date +%Y%m%d)
}

# e2e_expect_host STATUS [LINE...]: the host ended with STATUS, printed exactly
# these lines and nothing else on its error output than, with status 1 (a
# call returned 0), the day's log lines of each call that returned 0.
e2e_expect_host() {
    local status=$1
    shift
    [ "$E2E_STATUS" = "$status" ] || e2e_fail "host exit status $E2E_STATUS, want $status
--- the host's output:
$(cat "$KWINE_DIR/host.out")
--- its error output:
$(cat "$KWINE_DIR/host.err")
--- Wine's errors:
$(e2e_target_wine_errors)
--- the device's log:
$(cat "$KWINE_DIR/device.log" 2>/dev/null)"
    if [ $# -eq 0 ]; then : >"$KWINE_DIR/host.expected"; else printf '%s\n' "$@" >"$KWINE_DIR/host.expected"; fi
    e2e_same "host output" "$KWINE_DIR/host.expected" "$KWINE_DIR/host.out"
    if [ "$status" = 1 ]; then
        e2e_expect_host_reasons
    else
        [ ! -s "$KWINE_DIR/host.err" ] || e2e_fail "host wrote errors: $(cat "$KWINE_DIR/host.err")"
    fi
}

# e2e_expect_host_reasons: each call the host's output shows returning 0 is
# named on its error output, in order, followed by the lines it wrote to the
# day's log; the error output holds nothing else.
e2e_expect_host_reasons() {
    local want got
    want=$(sed -nE 's/^(IniComm2?|EndComm|SerialBusy|EnvComm|RecComm)\(.*\) = 0( .*)?$/\1/p' "$KWINE_DIR/host.out")
    got=$(sed -nE "s/^kestrova-host: ([A-Za-z0-9]+) returned 0; the day's log \((.*)\) (says:|has no line of it)\$/\1/p" \
        "$KWINE_DIR/host.err")
    [ "$want" = "$got" ] ||
        e2e_fail "the host named the calls that returned 0 as '$got', want '$want': $(cat "$KWINE_DIR/host.err")"
    ! grep -vE "^kestrova-host: " "$KWINE_DIR/host.err" >/dev/null ||
        e2e_fail "host wrote other errors: $(cat "$KWINE_DIR/host.err")"
}

# e2e_expect_device LINE...: the device's log after its TTY, LINK and MODEM
# lines (which name paths of this run) holds exactly these lines. Call it after
# e2e_stop, so that the device's closing lines are there.
e2e_expect_device() {
    printf '%s\n' "$@" >"$KWINE_DIR/device.expected"
    if [ "$E2E_PORT" = tcp ]; then
        # Raw TCP moves no line: the device sees DTR move for none of the calls.
        grep -v -x -e 'DTR high' -e 'DTR low' "$KWINE_DIR/device.expected" >"$KWINE_DIR/device.expected.tcp" || true
        mv "$KWINE_DIR/device.expected.tcp" "$KWINE_DIR/device.expected"
    fi
    tail -n +4 "$KWINE_DIR/device.log" >"$KWINE_DIR/device.actual"
    e2e_same "device log" "$KWINE_DIR/device.expected" "$KWINE_DIR/device.actual"
}

# e2e_day_shift DAYS: the date (YYYYMMDD) DAYS days of 86400 s before now, in
# local time, as the library names the log of that instant.
e2e_day_shift() {
    date -d "@$(($(date +%s) - $1 * 86400))" +%Y%m%d
}

# e2e_plant_log YYYYMMDD TEXT: puts a daily log with one line into the log folder.
e2e_plant_log() {
    mkdir -p "$E2E_LOGDIR"
    printf '%s\r\n' "$2" >"$E2E_LOGDIR/$1.log"
    E2E_PLANTED+=("$1")
}

# e2e_away_from_midnight: waits until the local day has at least 30 s left, so
# that dates the test computes are those the library computes during the run.
e2e_away_from_midnight() {
    local left=$((86400 - $(date +%s) + $(date -d 'today 00:00' +%s)))
    [ "$left" -ge 30 ] || sleep "$((left + 1))"
}

# e2e_expect_log TEXT...: the daily log the run wrote holds exactly these
# lines (with E2E_LOG_SQUEEZE=1, each run of equal lines counts as one), with
# the open's wait-mode line ("IniComm: espera quiet" or "spin", as E2E_WAITS
# says) after each entry line of an open, where every open writes it. Every log file that was not planted must be named after a day of the
# run; each of its lines must read "DD/MM/YYYY, HH:MM:SS => TEXT" + CR LF with
# the date of its file. The texts, prefix removed, are compared as bytes.
e2e_expect_log() {
    local expected=$KWINE_DIR/log.expected actual=$KWINE_DIR/log.actual f day planted skip text
    local texts=() port_line
    port_line=$(e2e_port_line)
    for text in "$@"; do
        # Each open that reaches the port names its device first, where it has one:
        # ahead of the line that says how the port's opening went.
        case $text in
        'IniComm OK' | 'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev' | 'IniComm Erro: Erro em SetCommState()' | \
            'IniComm Erro: N\xE3o foi poss\xEDvel criar hCommWatchThread')
            [ -z "$port_line" ] || texts+=("${port_line//\\/\\\\}")
            ;;
        esac
        texts+=("$text")
        case $text in "Entrando em IniComm("*) texts+=("IniComm: espera $E2E_WAITS") ;; esac
    done
    if [ ${#texts[@]} -eq 0 ]; then : >"$expected"; else printf '%b\r\n' "${texts[@]}" >"$expected"; fi
    : >"$actual"
    for f in "$E2E_LOGDIR"/*.log; do
        [ -e "$f" ] || continue
        day=${f##*/}
        day=${day%.log}
        skip=0
        for planted in "${E2E_PLANTED[@]}"; do [ "$planted" = "$day" ] && skip=1; done
        [ "$skip" = 0 ] || continue
        [[ $day =~ ^[0-9]{8}$ ]] || e2e_fail "unexpected file in the log folder: ${f##*/}"
        [ "$day" = "$E2E_DAY_FIRST" ] || [ "$day" = "$E2E_DAY_LAST" ] ||
            e2e_fail "log ${f##*/} is not named after the day of the run ($E2E_DAY_FIRST)"
        [ "$(tail -c 2 "$f" | od -An -tx1 | tr -d ' \n')" = 0d0a ] || e2e_fail "${f##*/} does not end in CR LF"
        awk -v date="${day:6:2}/${day:4:2}/${day:0:4}" -v file="${f##*/}" '
            function bad(why) { printf "FAILED: %s line %d %s: %s\n", file, NR, why, $0 > "/dev/stderr"; failed = 1; exit }
            substr($0, length($0), 1) != "\r" { bad("does not end in CR LF") }
            $0 !~ /^[0-3][0-9]\/[01][0-9]\/[0-9][0-9][0-9][0-9], [0-2][0-9]:[0-5][0-9]:[0-5][0-9] => / { bad("has no date prefix") }
            substr($0, 1, 10) != date { bad("is not dated " date) }
            { print substr($0, 25) }
            END { exit failed }' "$f" >>"$actual" || exit 1
    done
    if [ "${E2E_LOG_SQUEEZE:-0}" = 1 ]; then
        uniq "$actual" >"$actual.squeezed"
        mv "$actual.squeezed" "$actual"
    fi
    e2e_same "daily log (date prefixes removed)" "$expected" "$actual"
}

# e2e_port_line: the line an open logs right before it opens the port, naming
# the device COM1 stands for: the network address E2E_COM1 (raw TCP marked as
# having DSR always on), else the device's tty where the platform maps names;
# nothing where COM1 is the device itself.
e2e_port_line() {
    local device=$E2E_COM1
    if [ -z "$device" ]; then
        [ "${E2E_NAMES_PORTS:-0}" = 1 ] || return 0
        device=$KWINE_DIR/tty
    fi
    case $device in tcp://*) device="$device (DSR sempre ligado)" ;; esac
    printf 'IniComm: porta COM1 = %s' "$device"
}

# e2e_expect_trace BYTES: the wire trace holds exactly BYTES (printf %b),
# given with each sent block ahead of the device's answer to it; the other
# orders that the two tracing threads can leave are accepted too (trace_check.py).
e2e_expect_trace() {
    [ -f "$E2E_TRACE" ] || e2e_fail "no wire trace c:\\KestrovaSer\\serial.txt"
    printf '%b' "$1" >"$KWINE_DIR/trace.expected"
    /usr/bin/python3 "$E2E_DIR/trace_check.py" "$KWINE_DIR/trace.expected" "$E2E_TRACE" || exit 1
}

# e2e_expect_absent PATH WHAT: nothing exists at PATH.
e2e_expect_absent() {
    if [ -e "$1" ] || [ -L "$1" ]; then e2e_fail "$2 exists: $1"; fi
}

# e2e_expect_file PATH BYTES WHAT: PATH is a file holding exactly BYTES (printf %b).
e2e_expect_file() {
    [ -f "$1" ] || e2e_fail "$3 missing: $1"
    printf '%b' "$2" >"$KWINE_DIR/file.expected"
    e2e_same "$3" "$KWINE_DIR/file.expected" "$1"
}
