#!/usr/bin/env bash
# What an exchange costs through each binding, natively against the Linux
# library: for the C host (kestrova-host) and each binding's example host
# (Python, C#, Pascal), one process opens COM1, makes N exchanges (EnvComm
# "PING", RecComm 5 s) with kestrova-sim answering ACK and the reply "PONG",
# and closes.
#
#   tools/bench/bindings_roundtrip.sh [N]        N exchanges, default 50
#
# Prints figures, asserts none; the same figures as wine_roundtrip.sh (from
# the device's log, stamped with its monotonic clock):
#   round trip   the frame reaching the device -> the host's ACK of the reply
#   period       frame to frame: the whole EnvComm + RecComm pair, with the
#                library's fixed 200 ms pause after it acknowledges a reply
# and the wall clock of the whole host process (start, load, open, N
# exchanges, close). A language whose compiler or runtime is missing is left
# out. The wire trace folder is present, as in the end-to-end tests.
#
# Each host runs as the end-to-end suite's target linux runs its host. Finds
# the build in build/native unless KESTROVA_LINUX_DIR (the folder of
# libKestrovaSer.so and kestrova-host), KESTROVA_SIM and KESTROVA_MODEM_DIR say
# otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/bench/roundtrip_lib.sh
source "$root/tools/bench/roundtrip_lib.sh"
n=${1:-50}
if ! [[ $n =~ ^[1-9][0-9]*$ ]] || [ "$n" -lt 2 ]; then
    echo "usage: $0 [N >= 2]" >&2
    exit 2
fi
export KESTROVA_LINUX_DIR=${KESTROVA_LINUX_DIR:-$root/build/native}
export KESTROVA_SIM=${KESTROVA_SIM:-$root/build/native/tools/kestrova-sim/kestrova-sim}
export KESTROVA_MODEM_DIR=${KESTROVA_MODEM_DIR:-$root/build/native/tests/wine/modem_lines}
export KESTROVA_WINE_ENV=$root/tests/wine/harness/wine_env.sh
[ -f "$KESTROVA_LINUX_DIR/libKestrovaSer.so" ] ||
    { echo "no $KESTROVA_LINUX_DIR/libKestrovaSer.so: build the native preset first" >&2; exit 1; }

# The end-to-end suite's target linux runs each host (tests/wine/e2e/targets/linux.sh).
export E2E_TARGET=linux
# shellcheck source=tests/wine/e2e/e2e_lib.sh
source "$root/tests/wine/e2e/e2e_lib.sh"
# shellcheck source=tests/bindings/example_hosts.sh
source "$root/tests/bindings/example_hosts.sh"

now() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

echo "Exchanges natively through each binding: $n x (EnvComm \"PING\", RecComm -> \"PONG\") in one host process"
printf '  %-8s %24s %24s %12s\n' host "round trip ms med (min-max)" "period ms med (min-max)" "process ms"

# measure HOST EXPECTED-REPLY-LINE ARGS...: the host (c: kestrova-host, or a
# binding's example, built first) runs ARGS against a new device; one line of
# figures, or one saying why the host was left out.
measure() {
    local name=$1 want=$2 t0 run_ns ok built=0
    shift 2
    E2E_HOST=$c_host
    e2e_setup
    if [ "$name" != c ]; then
        example_build "$name" "$root/bindings" "$KESTROVA_LINUX_DIR" "$KWINE_DIR/build" >"$KWINE_DIR/skip" || built=$?
        if [ "$built" = 77 ]; then
            echo "  $name: $(cat "$KWINE_DIR/skip")"
            kwine_teardown
            return 0
        fi
        [ "$built" = 0 ] || exit 1
    fi
    e2e_start_device --timestamps --answer ack+reply:PONG
    t0=$(now)
    e2e_host "$@"
    run_ns=$(($(now) - t0))
    e2e_stop || true
    ok=$(grep -cxF "$want" "$KWINE_DIR/host.out" || true)
    if [ "$E2E_STATUS" != 0 ] || [ "$ok" != "$n" ]; then
        echo "bindings_roundtrip: $name failed (exit $E2E_STATUS, $ok of $n exchanges answered):" >&2
        cat "$KWINE_DIR/host.out" "$KWINE_DIR/host.err" >&2
        exit 1
    fi
    roundtrip_frames "$KWINE_DIR/device.log" >"$KWINE_DIR/frames"
    read -r rt_med rt_min rt_max pe_med pe_min pe_max < <(roundtrip_figures "$KWINE_DIR/frames")
    printf '  %-8s %8s (%s-%s) %12s (%s-%s) %12s\n' "$name" "$rt_med" "$rt_min" "$rt_max" \
        "$pe_med" "$pe_min" "$pe_max" "$(ms "$run_ns")"
    kwine_teardown
}

c_host=$E2E_HOST
args=(open 'COM1:9600,N,8,1')
for ((i = 0; i < n; i++)); do args+=(send PING recv 5); done
measure c 'RecComm(5) = 1 out="PONG"' "${args[@]}" close
for lang in python csharp pascal; do
    measure "$lang" 'RecComm = 1 reply 50 4F 4E 47' 'COM1:9600,N,8,1' PING "$n"
done
