#!/usr/bin/env bash
# What an exchange with the real KestrovaSer.dll costs under Wine: one
# kestrova-host.exe process opens COM1, makes N exchanges (EnvComm "PING",
# RecComm 5 s) with kestrova-sim answering ACK and the reply "PONG", and closes.
#
#   tools/bench/wine_roundtrip.sh [N]        N exchanges, default 50
#
# Prints figures, asserts none. Times come from the device's log, stamped with
# its monotonic clock as each unit arrives on the pty:
#   round trip   the frame reaching the device -> the host's ACK of the reply
#                reaching it: the device's ACK and reply travel back, EnvComm
#                sees the ACK, RecComm gathers and checks the reply, writes ACK
#   period       frame i -> frame i+1 at the device: the whole EnvComm +
#                RecComm pair, including the library's fixed 200 ms pause after
#                it acknowledges a reply
# and from the wall clock around the host process (Wine's start and end
# included), beside that of a host process that loads the DLL and makes no
# call. KESTROVA_BENCH_TRACE=0 runs without the wire trace folder
# c:\KestrovaSer (the reader then opens no file per received byte).
#
# Finds the builds in build/win32 and build/native (the presets) unless
# KESTROVA_WIN32_DIR, KESTROVA_SIM and KESTROVA_MODEM_DIR say otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/bench/roundtrip_lib.sh
source "$root/tools/bench/roundtrip_lib.sh"
n=$(roundtrip_count "$0" "${1:-}") || exit 2
trace=${KESTROVA_BENCH_TRACE:-1}

export KESTROVA_WIN32_DIR=${KESTROVA_WIN32_DIR:-$root/build/win32}
export KESTROVA_SIM=${KESTROVA_SIM:-$root/build/native/tools/kestrova-sim/kestrova-sim}
export KESTROVA_MODEM_DIR=${KESTROVA_MODEM_DIR:-$root/build/native/tests/wine/modem_lines}
host=$KESTROVA_WIN32_DIR/kestrova-host.exe
[ -f "$host" ] || { echo "no $host: build the win32 preset first" >&2; exit 1; }

# shellcheck source=tests/wine/harness/wine_env.sh
source "$root/tests/wine/harness/wine_env.sh"
kwine_setup COM1
[ "$trace" = 0 ] || mkdir -p "$WINEPREFIX/drive_c/KestrovaSer"
mkdir -p "$KWINE_DIR/cwd"
cd "$KWINE_DIR/cwd"

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

# A host process that only loads the DLL and checks its exports: what every
# run pays before its first call (Wine's server and services start each time).
t0=$(now)
kwine_run "$host" sleep 0 >/dev/null
idle_ns=$(($(now) - t0))
kwine_stop_wine

kwine_start_device --timestamps --answer ack+reply:PONG
args=(open 'COM1:9600,N,8,1')
for ((i = 0; i < n; i++)); do args+=(send PING recv 5); done
args+=(close)
t0=$(now)
rc=0
kwine_run "$host" "${args[@]}" >"$KWINE_DIR/host.out" || rc=$?
run_ns=$(($(now) - t0))
kwine_stop

ok=$(grep -c '^RecComm(5) = 1 out="PONG"$' "$KWINE_DIR/host.out" || true)
if [ "$rc" != 0 ] || [ "$ok" != "$n" ]; then
    echo "wine_roundtrip: the run failed (exit $rc, $ok of $n exchanges answered):" >&2
    cat "$KWINE_DIR/host.out" >&2
    exit 1
fi

frames=$KWINE_DIR/frames
roundtrip_frames "$KWINE_DIR/device.log" >"$frames"
[ "$(wc -l <"$frames")" = "$n" ] || { echo "wine_roundtrip: the device log does not show $n exchanges" >&2; exit 1; }
read -r rt_med rt_min rt_max pe_med pe_min pe_max < <(roundtrip_figures "$frames")

echo "Exchanges under Wine: $n x (EnvComm \"PING\", RecComm -> \"PONG\") in one host process, wire trace $([ "$trace" = 0 ] && echo off || echo on)"
printf '  round trip, median   %8s ms   (min %s, max %s)  frame at the device -> host ACK of the reply\n' "$rt_med" "$rt_min" "$rt_max"
printf '  period, median       %8s ms   (min %s, max %s)  frame to frame at the device; 200 ms of it is the pause after the ACK\n' "$pe_med" "$pe_min" "$pe_max"
printf '  idle host process    %8s ms   Wine start, DLL load, exit; no call\n' "$(ms "$idle_ns")"
printf '  host process         %8s ms   open, %d exchanges, close; less the idle process: %s ms per exchange\n' \
    "$(ms "$run_ns")" "$n" "$(ms $(((run_ns - idle_ns) / n)))"
