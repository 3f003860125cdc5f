#!/usr/bin/env bash
# KestrovaSer side by side with pyserial, in one run, on the same kind of pty
# with the same device (kestrova-sim, modem lines through the interposer):
#
#   tools/bench/compare.sh [--no-wine] [--win64] [--rounds N] [--exchanges N]
#                          [--sizes LIST] [--wait S] [--load N] [--keep DIR]
#                          [--doc FILE | --no-doc]
#
#   --no-wine      natively only (no DLL under Wine)
#   --win64        the 64-bit DLL under wine64 as well as the 32-bit one
#   --rounds N     rounds of every measurement (default 3); figures are the
#                  medians of the rounds' medians
#   --exchanges N  exchanges in one connection per round (default 20, >= 2)
#   --sizes LIST   reply sizes in bytes, comma-separated (default 10,1000,13997);
#                  the cost per byte is taken between the smallest and the largest
#   --wait S       the silent reply wait measured, seconds (default 5)
#   --load N       then, natively, the short reply once more with N busy loops
#                  running beside it (one round): the latency of a loaded machine
#   --keep DIR     keep every run's transcripts in DIR (for compare.py)
#   --doc FILE     where the figures go as Markdown (default docs/performance.md,
#                  and then the main ones into README.md too); --no-doc writes none
#
# The clients, each a host process making the same calls: pyserial
# (tools/bench/pyserial_host.py: write the frame, read the ACK, read the reply
# frame, write ACK, sleep 200 ms), the Linux library through the native
# kestrova-host, and KestrovaSer.dll through kestrova-host.exe under Wine; the
# library in each wait mode (KESTROVA_WAITS=spin|quiet; a mode the build does
# not know, seen from the open's log lines, is left out) with the wire trace
# folder present (trace on) and absent (trace off). Every round runs every
# client in turn, so that a change of the machine's load falls on all of them.
#
# Prints what it runs, then the table of figures with each one's ratio to
# pyserial's (tools/bench/compare.py says what each figure is). Asserts
# nothing about speed: exit status 1 only when a run failed (an exchange not
# answered, a host that did not finish), 2 on a usage error.
#
# Builds needed: the linux preset (libKestrovaSer.so, kestrova-host,
# kestrova-sim, the interposer), win32 (and win64) for the Wine columns;
# KESTROVA_LINUX_DIR, KESTROVA_WIN32_DIR, KESTROVA_WIN64_DIR, KESTROVA_SIM and
# KESTROVA_MODEM_DIR point elsewhere. Needs python3-serial.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
usage() {
    echo "usage: $0 [--no-wine] [--win64] [--rounds N] [--exchanges N] [--sizes LIST] [--wait S] [--load N] [--keep DIR] [--doc FILE | --no-doc]" >&2
    exit 2
}
keep= wine=1 win64=0 load=0 rounds=3 exchanges=20 sizes=10,1000,13997 wait=5 doc=$root/docs/performance.md
number() { [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "$1 takes a positive number" >&2; usage; }; }
while [ $# -gt 0 ]; do
    case $1 in
    --no-wine) wine=0 ;;
    --win64) win64=1 ;;
    --rounds) number "$1" "${2:-}"; rounds=$2; shift ;;
    --exchanges) number "$1" "${2:-}"; exchanges=$2; shift ;;
    --wait) number "$1" "${2:-}"; wait=$2; shift ;;
    --load) number "$1" "${2:-}"; load=$2; shift ;;
    --sizes)
        [[ ${2:-} =~ ^[1-9][0-9]*(,[1-9][0-9]*)+$ ]] || { echo "--sizes takes two or more sizes, e.g. 10,13997" >&2; usage; }
        sizes=$2; shift ;;
    --doc) [ -n "${2:-}" ] || usage; doc=$2; shift ;;
    --no-doc) doc= ;;
    --keep) [ -n "${2:-}" ] || usage; keep=$2; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
    esac
    shift
done
[ "$exchanges" -ge 2 ] || { echo "--exchanges takes 2 or more" >&2; usage; }
IFS=, read -r -a size_list <<<"$sizes"
for s in "${size_list[@]}"; do
    [ "$s" -le 13997 ] || { echo "--sizes: a reply holds at most 13997 bytes" >&2; usage; }
done

export KESTROVA_LINUX_DIR=${KESTROVA_LINUX_DIR:-$root/build/linux}
export KESTROVA_WIN32_DIR=${KESTROVA_WIN32_DIR:-$root/build/win32}
export KESTROVA_WIN64_DIR=${KESTROVA_WIN64_DIR:-$root/build/win64}
export KESTROVA_SIM=${KESTROVA_SIM:-$KESTROVA_LINUX_DIR/tools/kestrova-sim/kestrova-sim}
export KESTROVA_MODEM_DIR=${KESTROVA_MODEM_DIR:-$KESTROVA_LINUX_DIR/tests/wine/modem_lines}
export KESTROVA_WINE_ENV=$root/tests/wine/harness/wine_env.sh
need() { [ -e "$1" ] || { echo "compare: no $1: $2" >&2; exit 1; }; }
need "$KESTROVA_LINUX_DIR/libKestrovaSer.so" "build the linux preset (cmake --preset linux && cmake --build --preset linux)"
need "$KESTROVA_SIM" "build the linux preset"
/usr/bin/python3 -c 'import serial' 2>/dev/null || { echo "compare: pyserial is missing (apt-get install python3-serial)" >&2; exit 1; }

# The clients: NAME TARGET MODE TRACE (MODE - and TRACE - for pyserial).
clients=("pyserial linux - -")
for mode in spin quiet; do
    for trace in off on; do clients+=("linux-$mode-$trace linux $mode $trace"); done
done
targets=(linux)
if [ "$wine" = 1 ]; then
    builds=(win32)
    [ "$win64" = 0 ] || builds+=(win64)
    for b in "${builds[@]}"; do
        dir_var=KESTROVA_${b^^}_DIR
        need "${!dir_var}/kestrova-host.exe" "build the $b preset (cmake --preset $b && cmake --build --preset $b)"
        targets+=("$b")
        for mode in spin quiet; do
            for trace in off on; do clients+=("$b-$mode-$trace $b $mode $trace"); done
        done
    done
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-compare.XXXXXX")
hogs=()
stop_hogs() {
    [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true
    [ ${#hogs[@]} -eq 0 ] || wait "${hogs[@]}" 2>/dev/null || true
    hogs=()
}
trap 'stop_hogs; if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$out"/. "$keep"/; fi; rm -rf "$out"' EXIT
settings='COM1:9600,N,8,1'

# run_one CLIENT TARGET MODE TRACE KIND DIR: one host process against a new
# device, its transcripts kept in DIR (device.log, host.out, host.err with the
# host's bench lines, daily.log: the library's log of the run).
run_one() (
    local name=$1 target=$2 mode=$3 trace=$4 kind=$5 dir=$6 answer args=() i text
    export E2E_TARGET=$target
    # shellcheck source=tests/wine/e2e/e2e_lib.sh
    source "$root/tests/wine/e2e/e2e_lib.sh"
    [ "$name" != pyserial ] || E2E_HOST=$root/tools/bench/pyserial_host.py
    e2e_setup
    [ "$trace" != off ] || rmdir "$E2E_C/KestrovaSer"
    if [ "$mode" = - ]; then unset KESTROVA_WAITS; else export KESTROVA_WAITS=$mode; fi
    args=(--bench open "$settings")
    case $kind in
    xchg-*)
        text=$(/usr/bin/python3 -c 'import sys; n = int(sys.argv[1]); print(("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * (n // 36 + 1))[:n])' "${kind#xchg-}")
        answer=ack+reply:$text
        for ((i = 0; i < exchanges; i++)); do args+=(send PING recv 5); done
        args+=(close) ;;
    idle) answer=ack; args+=(close) ;;
    wait) answer=ack; args+=(send PING recv "$wait" close) ;;
    busy) answer=ack; args+=(close busy 1) ;;
    esac
    e2e_start_device --timestamps --answer "$answer"
    # A wineserver that stays after the host has gone, so that its CPU time
    # can be read then (wineserver -k at the end of the run stops it).
    [ "$target" = linux ] || WINEDEBUG=-all wineserver -p
    # Time enough for every exchange to take its longest (five attempts and the
    # reply wait), so that only a hung host meets the limit.
    KWINE_TIMEOUT=$((exchanges * 20 + wait + 60)) e2e_host "${args[@]}"
    mkdir -p "$dir"
    [ "$target" = linux ] || { wineserver_cpu >"$dir/wineserver.cpu" || rm -f "$dir/wineserver.cpu"; }
    e2e_stop || true
    cp "$KWINE_DIR/device.log" "$KWINE_DIR/host.out" "$KWINE_DIR/host.err" "$dir/"
    cat "$E2E_LOGDIR"/*.log >"$dir/daily.log" 2>/dev/null || : >"$dir/daily.log"
    # The wait and the busy check end with a call that returns 0 by design;
    # kestrova-host says so with status 1.
    local ok_status=0
    case $kind in wait | busy) [ "$E2E_STATUS" != 1 ] || ok_status=1 ;; esac
    if [ "$E2E_STATUS" != "$ok_status" ] || ! grep -qx 'stack ok' "$KWINE_DIR/host.out"; then
        echo "compare: $name $kind failed (exit $E2E_STATUS):" >&2
        cat "$KWINE_DIR/host.out" "$KWINE_DIR/host.err" >&2
        exit 1
    fi
)

# wineserver_cpu: the CPU time, in milliseconds, that the wineserver of this
# run's prefix has used so far (every Wine process of the prefix asks it for
# each wait, event, mutex and file call), from /proc.
wineserver_cpu() {
    local p fields
    for p in /proc/[0-9]*; do
        case $(cat "$p/comm" 2>/dev/null) in wineserver*) ;; *) continue ;; esac
        { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        read -r -a fields < <(sed 's/.*) //' "$p/stat" 2>/dev/null) || continue
        # after the name, counted from 0: utime 11 and stime 12, in clock ticks
        echo $(((fields[11] + fields[12]) * 1000 / $(getconf CLK_TCK)))
        return 0
    done
    echo "compare: no wineserver for $WINEPREFIX" >&2
    return 1
}

# mode_of DIR: the wait mode the open logged ("spin" when the build logs none:
# it knows only the polling waits).
mode_of() {
    if grep -aq 'IniComm: espera quiet' "$1/daily.log"; then echo quiet
    elif grep -aq 'IniComm: espera spin' "$1/daily.log" || ! grep -aq 'IniComm: espera' "$1/daily.log"; then echo spin
    fi
}

date -u '+%Y-%m-%d %H:%M UTC' >"$out/started"
cut -d' ' -f1-3 /proc/loadavg >"$out/load.start"
kinds=()
for s in "${size_list[@]}"; do kinds+=("xchg-$s"); done
kinds+=(wait busy idle)
skipped=()
total=$((rounds * ${#clients[@]}))
step=0
echo "compare: $rounds rounds of ${#clients[@]} clients (replies of $sizes bytes x $exchanges exchanges, a ${wait} s wait, a busy check)"
for ((r = 1; r <= rounds; r++)); do
    for c in "${clients[@]}"; do
        read -r name target mode trace <<<"$c"
        step=$((step + 1))
        case " ${skipped[*]} " in *" $name "*) continue ;; esac
        echo "  [$step/$total] round $r: $name"
        for kind in "${kinds[@]}"; do
            # The wait and the busy check do not depend on the trace: once per
            # mode. idle (open and close, no exchange) is the wineserver's share
            # of a run that makes no exchange, for Wine only.
            case $kind in wait | busy) [ "$trace" != on ] || continue ;; esac
            [ "$kind" != busy ] || [ "$name" != pyserial ] || continue
            [ "$kind" != idle ] || [ "$target" != linux ] || continue
            dir=$out/runs/$name/$kind/$r
            run_one "$name" "$target" "$mode" "$trace" "$kind" "$dir"
            if [ "$mode" != - ] && [ "$(mode_of "$dir")" != "$mode" ]; then
                echo "    $name: this build has no $mode mode (the open logs no \"IniComm: espera $mode\"): left out"
                skipped+=("$name")
                rm -rf "${out:?}/runs/$name"
                break
            fi
        done
    done
done
if [ "$load" -gt 0 ]; then
    echo "compare: the ${size_list[0]}-byte reply natively once more, with $load busy loops beside it"
    for ((i = 0; i < load; i++)); do
        (while :; do :; done) &
        hogs+=($!)
    done
    echo "$load" >"$out/load.hogs"
    for c in "${clients[@]}"; do
        read -r name target mode trace <<<"$c"
        [ "$target" = linux ] || continue
        [ -d "$out/runs/$name" ] || continue
        echo "  loaded: $name"
        run_one "$name" "$target" "$mode" "$trace" "xchg-${size_list[0]}" "$out/runs/$name/loaded-${size_list[0]}/1"
    done
    stop_hogs
fi
cut -d' ' -f1-3 /proc/loadavg >"$out/load.end"

wine_version=
readme=
[ "$doc" != "$root/docs/performance.md" ] || readme=$root/README.md
[ "$wine" = 0 ] || wine_version=$(wine --version 2>/dev/null || true)
/usr/bin/python3 "$root/tools/bench/compare.py" "$out" --exchanges "$exchanges" --sizes "$sizes" \
    --wait "$wait" --wine-version "$wine_version" ${doc:+--doc "$doc"} \
    ${readme:+--readme "$readme"}
