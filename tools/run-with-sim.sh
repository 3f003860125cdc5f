#!/usr/bin/env bash
# Runs a host program against kestrova-sim, the simulated device, on a
# pseudo-terminal with working modem lines:
#
#   tools/run-with-sim.sh [OPTIONS] [SIM-OPTION...] -- PROGRAM [ARG...]
#
# A Windows program (PROGRAM ending in .exe) runs under Wine in a throw-away
# prefix whose COM1 is the device's tty (the harness tests/wine/harness/
# wine_env.sh); every other COMn is absent there. Any other program runs
# natively with the modem-line interposer preloaded; it finds the device's tty
# in the environment variable KESTROVA_SIM_TTY, and an argument {tty} is
# replaced by that path.
#
# Options (before the device's options):
#   --port COMn     map this port instead of COM1 (Windows programs)
#   --keep          keep the run's directory (prefix, logs) and print its path
#   --help          this text
# SIM-OPTION: kestrova-sim's own options, e.g. --answer ack+reply:OK --dsr off
# (kestrova-sim --help lists them); with none, every frame is answered with ACK.
#
# The program's output goes to stdout and stderr as it comes (a Windows
# program's lines end in CR LF, as Wine's console writes them). This script
# says on stderr what it is doing, then shows what the device saw on the line
# and, for a Windows program, the library's daily log and wire trace.
# Exit status: the program's, 2 on a usage error, 1 when the device or the
# prefix could not be set up.
#
# A Windows program is ended after an hour (KWINE_TIMEOUT, in seconds), the
# device 10 s after that. Finds the builds in build/win32 and build/native (the
# presets) unless KESTROVA_SIM and KESTROVA_MODEM_DIR say otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}
usage_error() {
    echo "run-with-sim: $*" >&2
    echo "usage: tools/run-with-sim.sh [--port COMn] [--keep] [SIM-OPTION...] -- PROGRAM [ARG...]  (--help)" >&2
    exit 2
}
say() { echo "run-with-sim: $*" >&2; }

port=COM1
sim_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --help | -h)
        usage
        exit 0
        ;;
    --port)
        [ $# -ge 2 ] || usage_error "--port needs a port name"
        port=$2
        shift 2
        ;;
    --keep)
        export KWINE_KEEP=1
        shift
        ;;
    --)
        shift
        break
        ;;
    *)
        sim_args+=("$1")
        shift
        ;;
    esac
done
[ $# -ge 1 ] || usage_error "no program given (put it after --)"
[[ $port =~ ^COM[1-9]$ ]] || usage_error "bad port name: $port (COM1 to COM9)"
program=$1
shift

export KWINE_TIMEOUT=${KWINE_TIMEOUT:-3600}
[[ $KWINE_TIMEOUT =~ ^[1-9][0-9]{0,6}$ ]] || usage_error "KWINE_TIMEOUT is not a number of seconds: $KWINE_TIMEOUT"
export KWINE_DEVICE_TIMEOUT=$((KWINE_TIMEOUT + 10))
export KESTROVA_SIM=${KESTROVA_SIM:-$root/build/native/tools/kestrova-sim/kestrova-sim}
export KESTROVA_MODEM_DIR=${KESTROVA_MODEM_DIR:-$root/build/native/tests/wine/modem_lines}
[ -x "$KESTROVA_SIM" ] || {
    say "no kestrova-sim at $KESTROVA_SIM: build the native preset first"
    exit 1
}

# shellcheck source=../tests/wine/harness/wine_env.sh
source "$root/tests/wine/harness/wine_env.sh"

case ${program,,} in
*.exe) windows=1 ;;
*) windows=0 ;;
esac

if [ "$windows" = 1 ]; then
    [ -f "$program" ] || usage_error "no such program: $program"
    say "preparing a Wine prefix with $port mapped to the device (the first run makes a template, about 10 s)"
    kwine_setup "$port" || exit 1
    mkdir -p "$WINEPREFIX/drive_c/KestrovaSer"  # the trace folder: the library never creates it
else
    command -v "$program" >/dev/null || usage_error "no such program: $program"
    [ -f "$KESTROVA_MODEM_DIR/lib/x86_64-linux-gnu/libkestrova_modem.so" ] || {
        say "no modem-line interposer in $KESTROVA_MODEM_DIR: build the native preset first"
        exit 1
    }
    KWINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-run.XXXXXX")
    trap kwine_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
fi

say "starting the device: kestrova-sim ${sim_args[*]}"
KWINE_SIM_STATUS=
if ! kwine_start_device "${sim_args[@]}"; then
    [ "$KWINE_SIM_STATUS" != 2 ] || usage_error "kestrova-sim refused its options: ${sim_args[*]}"
    exit 1
fi
tty=$(readlink "$KWINE_DIR/tty")
if [ "$windows" = 1 ]; then
    say "device ready on $tty, which is $port; running $program under Wine"
else
    say "device ready on $tty (KESTROVA_SIM_TTY); running $program"
fi

status=0
if [ "$windows" = 1 ]; then
    KWINE_RAW_OUTPUT=1 kwine_run "$program" "$@" || status=$?
else
    args=()
    for a in "$@"; do args+=("${a//\{tty\}/$KWINE_DIR/tty}"); done
    (
        export LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so"
        export KESTROVA_MODEM_FILE="$KWINE_DIR/modem"
        export KESTROVA_SIM_TTY="$KWINE_DIR/tty"
        exec "$program" "${args[@]}" </dev/null
    ) || status=$?
fi
say "the program ended with status $status; stopping the device"
kwine_stop || true

{
    echo "== what the device saw ($KWINE_DIR/device.log)"
    cat "$KWINE_DIR/device.log"
    if [ "$windows" = 1 ]; then
        for f in "$WINEPREFIX/drive_c/Kestrova/Serial"/*.log; do
            [ -e "$f" ] || continue
            echo "== the daily log c:\\Kestrova\\Serial\\${f##*/} (Latin-1, shown in UTF-8)"
            iconv -f latin1 -t utf-8 <"$f" | tr -d '\r'
        done
        if [ -s "$WINEPREFIX/drive_c/KestrovaSer/serial.txt" ]; then
            echo "== the wire trace c:\\KestrovaSer\\serial.txt (*XX written by the library, ' XX' read by it)"
            tr -d '\r' <"$WINEPREFIX/drive_c/KestrovaSer/serial.txt"
            echo
        fi
    fi
} >&2
exit "$status"
