# shellcheck shell=bash
# Wine end-to-end harness: a Windows program under Wine talks to kestrova-sim,
# the simulated device, on a pseudo-terminal mapped as COM1.
#
# Source this file from a bash test script, then:
#
#   kwine_setup                        # template prefix (once), clone, COM1 -> device, EXIT trap
#   kwine_start_device --answer ack+reply:OK   # kestrova-sim options after the harness's own
#   kwine_run host.exe ARGS...         # under Wine; its output, CR removed; its exit status
#   kwine_stop                         # wineserver first, then the device
#   grep -x 'FRAME "ABC" bcc ok' "$KWINE_DIR/device.log"
#
# Needs in the environment:
#   KESTROVA_SIM         the kestrova-sim program
#   KESTROVA_MODEM_DIR   the directory whose $LIB subdirectories hold libkestrova_modem.so
#                        (the build's tests/wine/modem_lines)
# May be set:
#   KESTROVA_WINE_TEMPLATE  where the template prefix lives
#                           (default ${TMPDIR:-/tmp}/kestrova-wine-template-UID)
#   KWINE_TIMEOUT        seconds one kwine_run may take (default 60)
#   KWINE_RAW_OUTPUT=1   kwine_run's program writes straight to the caller's
#                        output, as it goes (see kwine_run)
#   KWINE_LOADER         the program kwine_run starts Windows programs with
#                        (default wine; /usr/lib/wine/wine64 for 64-bit ones)
#   KWINE_DEVICE_TIMEOUT seconds after which the device ends by itself unless the
#                        caller gives --timeout (default 600: a test killed without
#                        its traps, as on a CTest time-out, leaves no device behind)
#   KWINE_KEEP=1         keep the test's directory at the end (its path is printed)
#
# After kwine_setup:
#   KWINE_DIR            the test's own directory: prefix/, tty (link to the
#                        device's tty), modem (the modem-line file),
#                        device.log (the device's log), device.out (its stdout and stderr)
#   WINEPREFIX           $KWINE_DIR/prefix, exported; C: is $WINEPREFIX/drive_c
#
# Every function may be called under `set -e`; each returns non-zero only for
# the failure it documents.
#
# Only the ports a test maps exist in its prefix: the interposer hides the
# machine's own serial devices from Wine (KESTROVA_HIDE_PORTS=1), which would
# otherwise give the first free COMn, often COM2, to /dev/ttyS0.
#
# Wine runs as whoever runs the test (root in CI), with no display and no
# standard input. Separate tests (separate KWINE_DIRs) may run in parallel;
# within one, run Wine programs one at a time. Keep KWINE_TIMEOUT below the
# test's CTest TIMEOUT, so that the harness, not CTest, ends a hung program.
# The device is a background job of the calling shell: a bare `wait` waits for
# it as well, so wait for a job's PID instead.

KWINE_DIR=${KWINE_DIR:-}
KWINE_SIM_PID=${KWINE_SIM_PID:-}

kwine__fail() {
    echo "wine_env: $*" >&2
    return 1
}

# The environment every Wine command of the harness runs with. Wine's own
# messages are off except its errors (err:*): the loader's (err:module) say
# why a program cannot start, as one whose DLL is missing, and the others
# say why Wine itself failed (kwine_run keeps those apart, in wine.err).
kwine__wine_env() {
    export WINEDEBUG=-all,err+all
    export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko install prompts
}

# kwine_template: makes the template prefix once (wineboot -i, then wineserver -w
# so that the registry is on disk) and sets KWINE_TEMPLATE. Concurrent callers
# wait for one another; a template made by another Wine version is made again.
kwine_template() {
    local t=${KESTROVA_WINE_TEMPLATE:-${TMPDIR:-/tmp}/kestrova-wine-template-$(id -u)}
    local version
    version=$(wine --version 2>/dev/null) || kwine__fail "wine is not installed" || return 1
    (
        flock 9 || exit 1
        if [ -f "$t/.kestrova-template" ] && [ "$(cat "$t/.kestrova-template")" = "$version" ]; then
            exit 0
        fi
        local new="$t.new.$$"
        rm -rf "$new" "$t"
        kwine__wine_env
        if ! WINEPREFIX="$new" wineboot -i </dev/null >"$t.log" 2>&1; then
            WINEPREFIX="$new" wineserver -k >/dev/null 2>&1 || true
            rm -rf "$new"
            echo "wine_env: wineboot -i failed; see $t.log" >&2
            exit 1
        fi
        WINEPREFIX="$new" wineserver -w
        echo "$version" >"$new/.kestrova-template"
        mv "$new" "$t"
    ) 9>"$t.lock" || return 1
    KWINE_TEMPLATE=$t
}

# kwine_clone TEMPLATE DEST: a prefix of its own at DEST. The registry files
# and everything outside C:\windows are copied; C:\windows (almost all of the
# size) is hard-linked, except its .ini files, which Wine may rewrite. Hard
# links are safe only for files nobody writes: wineserver rewrites a registry
# file in place when it has several links, so those must be copies.
kwine_clone() {
    local src=$1 dest=$2 f
    [ -f "$src/system.reg" ] || kwine__fail "$src is not a Wine prefix" || return 1
    mkdir -p "$dest/drive_c" || return 1
    cp -a "$src/system.reg" "$src/user.reg" "$src/userdef.reg" "$src/.update-timestamp" \
        "$src/dosdevices" "$dest/" || return 1
    cp -al "$src/drive_c/windows" "$dest/drive_c/" || return 1
    for f in "$src/drive_c"/*; do
        [ "${f##*/}" = windows ] || cp -a "$f" "$dest/drive_c/" || return 1
    done
    for f in "$dest/drive_c/windows"/*.ini; do
        [ -e "$f" ] || continue
        cp --remove-destination "$src/drive_c/windows/${f##*/}" "$f" || return 1
    done
}

# kwine_map_port PREFIX COMn PATH: maps the port to a Unix device path in the
# prefix's registry (HKLM\Software\Wine\Ports). Edits system.reg directly, so
# no wineserver may be running on the prefix (kwine_setup calls it before any
# Wine program starts; to change it later, kwine_stop first).
kwine_map_port() {
    local prefix=$1 port=$2 path=$3
    local reg="$prefix/system.reg"
    [ -f "$reg" ] || kwine__fail "$reg missing" || return 1
    case $port in COM[1-9] | COM[1-9][0-9]) ;; *) kwine__fail "bad port name $port" || return 1 ;; esac
    # Registry strings escape backslash and double quote.
    local value=${path//\\/\\\\}
    value=${value//\"/\\\"}
    awk -v name="$port" -v value="$value" '
        function entry() { print "\"" name "\"=\"" value "\""; done = 1 }
        /^\[/ {
            if (inside && !done) entry()
            inside = index($0, "[Software\\\\Wine\\\\Ports]") == 1
            print
            next
        }
        inside && index(toupper($0), "\"" name "\"=") == 1 { next }   # the old entry
        inside && !done && !/^#/ { entry() }
        { print }
        END {
            if (inside && !done) entry()
            if (!done) { print ""; print "[Software\\\\Wine\\\\Ports] 0"; entry() }
        }' "$reg" >"$reg.new" && mv "$reg.new" "$reg"
}

# kwine_setup [PORT]: the whole preparation of one test: the template, a fresh
# KWINE_DIR with a cloned prefix (exported as WINEPREFIX), PORT (default COM1)
# mapped to $KWINE_DIR/tty, and an EXIT trap that runs kwine_teardown (which
# also runs on INT and TERM). A caller with its own EXIT trap calls
# kwine_teardown from it.
kwine_setup() {
    local port=${1:-COM1}
    [ -x "${KESTROVA_SIM:-}" ] || kwine__fail "KESTROVA_SIM does not name the kestrova-sim program" || return 1
    [ -f "${KESTROVA_MODEM_DIR:-}/lib/i386-linux-gnu/libkestrova_modem.so" ] ||
        kwine__fail "KESTROVA_MODEM_DIR holds no 32-bit libkestrova_modem.so" || return 1
    kwine_template || return 1
    KWINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX") || return 1
    trap kwine_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    kwine_clone "$KWINE_TEMPLATE" "$KWINE_DIR/prefix" || return 1
    export WINEPREFIX="$KWINE_DIR/prefix"
    kwine_map_port "$WINEPREFIX" "$port" "$KWINE_DIR/tty"
}

# kwine_start_device [kestrova-sim options...]: starts the device on a new pty,
# linked at $KWINE_DIR/tty, with its modem lines in $KWINE_DIR/modem and its log
# in $KWINE_DIR/device.log, and waits until it is ready (the link exists). When
# the device ends before that, its exit status is in KWINE_SIM_STATUS (2 for a
# bad option).
kwine_start_device() {
    [ -n "$KWINE_DIR" ] || kwine__fail "kwine_setup first" || return 1
    [ -z "$KWINE_SIM_PID" ] || kwine__fail "a device is running already" || return 1
    rm -f "$KWINE_DIR/tty"
    local stop_after=(--timeout "${KWINE_DEVICE_TIMEOUT:-600}") arg
    for arg in "$@"; do
        case $arg in --timeout | --timeout=*) stop_after=() ;; esac
    done
    "$KESTROVA_SIM" --link "$KWINE_DIR/tty" --modem-file "$KWINE_DIR/modem" \
        --log "$KWINE_DIR/device.log" "${stop_after[@]}" "$@" </dev/null >"$KWINE_DIR/device.out" 2>&1 &
    KWINE_SIM_PID=$!
    local i
    for ((i = 0; i < 1000; i++)); do
        [ -L "$KWINE_DIR/tty" ] && return 0
        if ! kill -0 "$KWINE_SIM_PID" 2>/dev/null; then
            KWINE_SIM_STATUS=0
            wait "$KWINE_SIM_PID" || KWINE_SIM_STATUS=$?
            KWINE_SIM_PID=
            kwine__fail "the device did not start: $(cat "$KWINE_DIR/device.out")"
            return 1
        fi
        sleep 0.01
    done
    kwine__fail "the device made no link in 10 s"
}

# kwine_run PROGRAM [ARGS...]: runs a Windows program under Wine, with the
# modem-line interposer preloaded (each process takes the build of its own word
# size through $LIB), no standard input and at most KWINE_TIMEOUT seconds. Its
# standard output and error come out, CR removed, once it has ended; the result
# is its exit status (124 after the time limit). Wine's own error lines
# ([NNNN:]err:CHANNEL:..., but for the loader's err:module ones, which belong to
# the program's start; and, when the program ended with 0 or 1, Wine's report
# of a crash, which is then another process's) are appended to
# $KWINE_DIR/wine.err instead, for a failing test to show (kwine_wine_errors).
#
# The program writes to files of its own, not to pipes: the Wine services that
# the first program of a prefix starts inherit its descriptors and outlive it,
# so a pipe would not end with the program, and what it wrote would come out
# late, inside whatever the caller captures next. With KWINE_RAW_OUTPUT=1 the
# program writes straight to the caller's standard output and error instead,
# as it goes, CR LF line ends kept (for a person watching).
kwine_run() {
    [ -n "$KWINE_DIR" ] || kwine__fail "kwine_setup first" || return 1
    local rc=0 out=/dev/stdout err=/dev/stderr try
    if [ "${KWINE_RAW_OUTPUT:-0}" != 1 ]; then
        out=$(mktemp "$KWINE_DIR/run.XXXXXX.out") && err=${out%.out}.err || return 1
    fi
    for try in 1 2 3; do
        rc=0
        (
            kwine__wine_env
            export LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so"
            export KESTROVA_MODEM_FILE="$KWINE_DIR/modem"
            export KESTROVA_HIDE_PORTS=1  # no COMn but those the test maps
            [ "${KWINE_RAW_OUTPUT:-0}" = 1 ] || exec >"$out" 2>"$err"
            exec timeout -k 5 "${KWINE_TIMEOUT:-60}" "${KWINE_LOADER:-wine}" "$@" </dev/null
        ) || rc=$?
        # Now and then Wine's loader finds the address of the shared user data
        # taken by the kernel's random layout and gives up before the program's
        # first instruction: nothing of the program ran, so it is run again.
        # (The same line from one of Wine's own service processes, which the
        # program outlives, goes with Wine's other errors into wine.err.)
        [ "$rc" -ne 0 ] && [ "${KWINE_RAW_OUTPUT:-0}" != 1 ] && [ ! -s "$out" ] &&
            grep -c 'wine: failed to map the shared user data' "$err" >/dev/null 2>&1 || break
        echo "kwine_run: Wine did not start (try $try): $(tr -d '\r' <"$err" | tr '\n' ' ')" >>"$KWINE_DIR/wine.err"
    done
    if [ "${KWINE_RAW_OUTPUT:-0}" != 1 ]; then
        # A program that dies of an unhandled exception ends with the
        # exception's code as its status (5 for a page fault), never 0 or 1.
        # After a program's own end, then, Wine's report of a crash ("wine:
        # Unhandled ..., starting debugger...") is that of one of the service
        # processes that inherited its error output (under load the driver
        # host has been seen to fault as it starts), and goes to wine.err too.
        local own_end=0
        if [ "$rc" -eq 0 ] || [ "$rc" -eq 1 ]; then own_end=1; fi
        tr -d '\r' <"$out"
        tr -d '\r' <"$err" | awk -v wine="$KWINE_DIR/wine.err" -v own_end="$own_end" '
            /^([0-9a-f]+:)*(err|fixme|warn|trace):/ && !/^([0-9a-f]+:)*err:module:/ { print >> wine; next }
            own_end && /^wine: Unhandled .*, starting debugger\.\.\./ { print >> wine; next }
            { print }' >&2
        rm -f "$out" "$err"
    fi
    return $rc
}

# kwine_wine_errors: Wine's own error lines of every kwine_run so far, or
# "(none)", for a failure message.
kwine_wine_errors() {
    if [ -s "$KWINE_DIR/wine.err" ]; then cat "$KWINE_DIR/wine.err"; else echo "(none)"; fi
}

# kwine_wait_device_log LINE [SECONDS]: waits (default 10 s) until the device's
# log holds the whole line LINE; fails when it does not come.
kwine_wait_device_log() {
    local line=$1 limit=${2:-10} i
    for ((i = 0; i < limit * 100; i++)); do
        grep -qxF -- "$line" "$KWINE_DIR/device.log" 2>/dev/null && return 0
        sleep 0.01
    done
    kwine__fail "the device never logged: $line"
}

# kwine_stop_wine: ends every Wine process of the prefix and waits for the
# wineserver to go. wineserver holds the pty as its controlling terminal, so it
# goes before the device.
kwine_stop_wine() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
}

# kwine_end PID: ends a child of this shell with SIGTERM (SIGKILL after 5 s)
# and gives its exit status.
kwine_end() {
    local pid=$1 i rc=0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 500; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || rc=$?
    return $rc
}

# kwine_stop_device: ends the device with SIGTERM (SIGKILL after 5 s) and gives
# its exit status (0 for a clean end).
kwine_stop_device() {
    [ -n "$KWINE_SIM_PID" ] || return 0
    local pid=$KWINE_SIM_PID
    KWINE_SIM_PID=
    kwine_end "$pid"
}

# kwine_stop: Wine first, then the device; the result is the device's exit status.
kwine_stop() {
    kwine_stop_wine
    kwine_stop_device
}

# kwine_teardown: kwine_stop, then removes KWINE_DIR (kept with KWINE_KEEP=1).
# Safe to call more than once; the EXIT trap of kwine_setup calls it.
kwine_teardown() {
    local rc=$?
    kwine_stop || true
    if [ -n "$KWINE_DIR" ] && [ -d "$KWINE_DIR" ]; then
        if [ "${KWINE_KEEP:-0}" = 1 ]; then
            echo "wine_env: kept $KWINE_DIR" >&2
        else
            rm -rf "$KWINE_DIR"
        fi
    fi
    KWINE_DIR=
    return $rc
}
