#!/usr/bin/env bash
# The first thing to run on a fresh machine: installs what is missing, builds
# KestrovaSer.dll and the device simulator, and runs one exchange under Wine:
# kestrova-host.exe loads the DLL, opens COM1 (a pseudo-terminal where
# kestrova-sim plays the device), checks DSR, sends a command, receives the
# reply and closes. Then it shows what each side saw (the host's results, the
# daily log, the wire trace, the device's log) and what an exchange costs
# (tools/bench/wine_roundtrip.sh). Leaves no process behind; exits 0 when the
# exchange went as it must.
#
#   bash tools/demo.sh            KESTROVA_DEMO_N=50: exchanges of the benchmark
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo_start=$(date +%s%N)

step() { printf '\n== %s\n' "$*"; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
# quiet LOG COMMAND...: runs COMMAND with its output in LOG; shows the end of
# it and stops when the command fails.
quiet() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "demo: failed: $* (whole output in $log)" >&2
        exit 1
    fi
}

step "Dependencies (tools/install-deps.sh)"
bash tools/install-deps.sh
echo "ready"

mkdir -p build
step "Building KestrovaSer.dll and kestrova-host.exe (preset win32, build/win32)"
build_win32() { cmake --preset win32 && cmake --build --preset win32 -j "$(nproc)"; }
quiet build/demo-win32.log build_win32
ls -l build/win32/KestrovaSer.dll build/win32/kestrova-host.exe

step "Building the device simulator and the modem-line interposer (preset native, build/native)"
build_native() {
    cmake --preset native -DKESTROVA_WIN32_DIR="$root/build/win32" &&
        cmake --build --preset native -j "$(nproc)" --target kestrova-sim kestrova_modem kestrova_modem32
}
quiet build/demo-native.log build_native
echo "build/native/tools/kestrova-sim/kestrova-sim, build/native/tests/wine/modem_lines/"

export KESTROVA_WIN32_DIR=$root/build/win32
export KESTROVA_SIM=$root/build/native/tools/kestrova-sim/kestrova-sim
export KESTROVA_MODEM_DIR=$root/build/native/tests/wine/modem_lines
# shellcheck source=tests/wine/harness/wine_env.sh
source tests/wine/harness/wine_env.sh

step "A Wine prefix with COM1 mapped to the device's pseudo-terminal (the first run makes a template, ~10 s)"
kwine_setup COM1
mkdir -p "$WINEPREFIX/drive_c/KestrovaSer" "$KWINE_DIR/cwd"  # the trace folder: the DLL never creates it
echo "WINEPREFIX=$WINEPREFIX"

step "The device: kestrova-sim, answering each frame with ACK and the reply frame \"PONG\""
kwine_start_device --timestamps --answer ack+reply:PONG
echo "COM1 -> $(readlink "$KWINE_DIR/tty")"

host_args=(open 'COM1:9600,N,8,1' busy 1 send PING recv 5 close)
step "The exchange: wine kestrova-host.exe ${host_args[*]}"
t0=$(date +%s%N)
rc=0
(cd "$KWINE_DIR/cwd" && kwine_run "$KESTROVA_WIN32_DIR/kestrova-host.exe" "${host_args[@]}") \
    >"$KWINE_DIR/host.out" || rc=$?
exchange_ns=$(($(date +%s%N) - t0))
cat "$KWINE_DIR/host.out"
kwine_stop

expected=$(printf '%s\n' 'IniComm("COM1:9600,N,8,1") = 1' 'SerialBusy(1) = 1' 'EnvComm("PING") = 1' \
    'RecComm(5) = 1 out="PONG"' 'EndComm() = 1' 'stack ok')
if [ "$rc" != 0 ] || [ "$(cat "$KWINE_DIR/host.out")" != "$expected" ]; then
    echo "demo: the exchange did not go as it must (host exit status $rc); expected:" >&2
    echo "$expected" >&2
    exit 1
fi

logs=("$WINEPREFIX/drive_c/Kestrova/Serial"/*.log)
step "The daily log c:\\Kestrova\\Serial\\${logs[*]##*/} (Latin-1, shown in UTF-8)"
cat "${logs[@]}" | iconv -f latin1 -t utf-8 | tr -d '\r'

step "The wire trace c:\\KestrovaSer\\serial.txt (*XX written by the DLL, ' XX' read by it)"
tr -d '\r' <"$WINEPREFIX/drive_c/KestrovaSer/serial.txt"
echo

step "The device's view of the wire (seconds since it started)"
cat "$KWINE_DIR/device.log"

kwine_teardown

step "What an exchange costs under Wine"
echo "  the host process above: $(seconds "$exchange_ns") s wall time (Wine start, DLL load, open, busy check, one exchange, close)"
bash tools/bench/wine_roundtrip.sh "${KESTROVA_DEMO_N:-50}"

step "Done in $(seconds $(($(date +%s%N) - demo_start))) s"
