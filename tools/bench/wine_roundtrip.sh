#!/usr/bin/env bash
# What an exchange with the real KestrovaSer.dll costs under Wine: one
# kestrova-host process opens COM1, makes N exchanges (EnvComm "PING",
# RecComm 5 s) with kestrova-sim answering ACK and the reply "PONG", and closes.
#
#   tools/bench/wine_roundtrip.sh [--build TARGET] [N]
#       TARGET  the build measured, an end-to-end target (tests/wine/e2e/targets):
#               win32 (default, the 32-bit DLL under wine) or win64 (the 64-bit
#               DLL under wine64)
#       N       exchanges, default 50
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
# Finds the builds in build/TARGET and build/native (the presets) unless
# KESTROVA_WIN32_DIR (or KESTROVA_WIN64_DIR), KESTROVA_SIM and
# KESTROVA_MODEM_DIR say otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/bench/roundtrip_lib.sh
source "$root/tools/bench/roundtrip_lib.sh"
usage() {
    echo "usage: $0 [--build win32|win64] [N >= 2]" >&2
    exit 2
}
target=win32
n=50
while [ $# -gt 0 ]; do
    case $1 in
    --build) [ $# -ge 2 ] || usage; target=$2; shift 2 ;;
    --build=*) target=${1#--build=}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) [[ $1 =~ ^[1-9][0-9]*$ ]] && [ "$1" -ge 2 ] || usage; n=$1; shift ;;
    esac
done
case $target in win32 | win64) ;; *) usage ;; esac
trace=${KESTROVA_BENCH_TRACE:-1}

export KESTROVA_WIN32_DIR=${KESTROVA_WIN32_DIR:-$root/build/win32}
export KESTROVA_WIN64_DIR=${KESTROVA_WIN64_DIR:-$root/build/win64}
export KESTROVA_SIM=${KESTROVA_SIM:-$root/build/native/tools/kestrova-sim/kestrova-sim}
export KESTROVA_MODEM_DIR=${KESTROVA_MODEM_DIR:-$root/build/native/tests/wine/modem_lines}
export KESTROVA_WINE_ENV=$root/tests/wine/harness/wine_env.sh
export E2E_TARGET=$target

# The end-to-end suite's target: the host program and how it runs.
# shellcheck source=tests/wine/e2e/e2e_lib.sh
source "$root/tests/wine/e2e/e2e_lib.sh"
[ -f "$E2E_HOST" ] || { echo "no $E2E_HOST: build the $target preset first" >&2; exit 1; }
echo "wine_roundtrip: $target, $E2E_HOST; $n exchanges"
e2e_setup
[ "$trace" != 0 ] || rmdir "$E2E_C/KestrovaSer"
cd "$KWINE_DIR/cwd"

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

# A host process that only loads the DLL and checks its exports: what every
# run pays before its first call (Wine's server and services start each time).
t0=$(now)
e2e_target_run sleep 0 >/dev/null
idle_ns=$(($(now) - t0))
e2e_stop

e2e_start_device --timestamps --answer ack+reply:PONG
args=(open 'COM1:9600,N,8,1')
for ((i = 0; i < n; i++)); do args+=(send PING recv 5); done
args+=(close)
t0=$(now)
rc=0
e2e_target_run "${args[@]}" >"$KWINE_DIR/host.out" || rc=$?
run_ns=$(($(now) - t0))
e2e_stop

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

echo "Exchanges under Wine ($target): $n x (EnvComm \"PING\", RecComm -> \"PONG\") in one host process, wire trace $([ "$trace" = 0 ] && echo off || echo on)"
printf '  round trip, median   %8s ms   (min %s, max %s)  frame at the device -> host ACK of the reply\n' "$rt_med" "$rt_min" "$rt_max"
printf '  period, median       %8s ms   (min %s, max %s)  frame to frame at the device; 200 ms of it is the pause after the ACK\n' "$pe_med" "$pe_min" "$pe_max"
printf '  idle host process    %8s ms   Wine start, DLL load, exit; no call\n' "$(ms "$idle_ns")"
printf '  host process         %8s ms   open, %d exchanges, close; less the idle process: %s ms per exchange\n' \
    "$(ms "$run_ns")" "$n" "$(ms $(((run_ns - idle_ns) / n)))"
