#!/usr/bin/env bash
# One binding's example host makes a whole exchange (open, busy check, send,
# receive, close) through the Linux library against kestrova-sim:
#
#   bindings_e2e.sh LANG      LANG: python, csharp, pascal
#
# The example is built first where it needs it (mcs, fpc) and run natively with
# COM1 on the device's pty (KESTROVA_COM1), drive C in the test's folder
# (KESTROVA_DRIVE_C) and the modem-line interposer preloaded. The test checks
# the host's output, the device's view of the wire, the day's log and the wire
# trace. Exits 77 (skipped) when the language's compiler or runtime is missing.
#
# Needs KESTROVA_SIM, KESTROVA_MODEM_DIR, KESTROVA_WINE_ENV (the harness that
# starts the device), KESTROVA_LINUX_DIR (the folder of libKestrovaSer.so) and
# KESTROVA_BINDINGS (the bindings' sources); CTest gives them.
set -euo pipefail
export LC_ALL=C

lang=${1:-}
case $lang in
    python | csharp | pascal) ;;
    *)
        echo "usage: $0 python|csharp|pascal" >&2
        exit 2
        ;;
esac
lib_dir=${KESTROVA_LINUX_DIR:?KESTROVA_LINUX_DIR names the folder of libKestrovaSer.so}
src=${KESTROVA_BINDINGS:?KESTROVA_BINDINGS names the bindings folder}

# shellcheck source=example_hosts.sh
source "$(dirname "$0")/example_hosts.sh"

# The end-to-end suite's steps and checks (e2e_lib.sh, on the device harness
# wine_env.sh), used without Wine: KWINE_DIR is the test's folder (removed at
# the end), the device runs on a pty linked at $KWINE_DIR/tty with its modem
# lines in $KWINE_DIR/modem. The Windows build it names is not used here.
export KESTROVA_WIN32_DIR=${KESTROVA_WIN32_DIR:-unused}
# shellcheck source=../wine/e2e/e2e_lib.sh
source "$(dirname "$0")/../wine/e2e/e2e_lib.sh"
KWINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bindings.XXXXXX")
trap kwine_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
E2E_C=$KWINE_DIR/drive_c
E2E_LOGDIR=$E2E_C/Kestrova/Serial
E2E_TRACE=$E2E_C/KestrovaSer/serial.txt
mkdir -p "$E2E_C/KestrovaSer" "$KWINE_DIR/build" "$KWINE_DIR/cwd"
[ -f "$lib_dir/libKestrovaSer.so" ] || e2e_fail "no libKestrovaSer.so in $lib_dir"

build_status=0
example_build "$lang" "$src" "$lib_dir" "$KWINE_DIR/build" || build_status=$?
[ "$build_status" = 0 ] || exit "$build_status"

kwine_start_device --answer 'ack+reply:1,99 \xE0 vista'
E2E_STATUS=0
E2E_DAY_FIRST=$(date +%Y%m%d)
(cd "$KWINE_DIR/cwd" && example_run "$lib_dir" "$E2E_C" 'COM1:9600,N,8,1') \
    >"$KWINE_DIR/host.out" 2>"$KWINE_DIR/host.err" || E2E_STATUS=$?
E2E_DAY_LAST=$(date +%Y%m%d)
kwine_stop

e2e_expect_host 0 \
    'IniComm = 1' \
    'SerialBusy = 1' \
    'EnvComm = 1' \
    'RecComm = 1 reply 31 2C 39 39 20 E0 20 76 69 73 74 61' \
    'EndComm = 1'
# The text PRE\xC7O went out as its Latin-1 bytes, the reply came back as its own.
e2e_expect_device \
    'DTR high' \
    'RX 02 50 52 45 C7 4F 03 CE' \
    'FRAME "PRE\xC7O" bcc ok' \
    'STEP 1 ack+reply:1,99 \xE0 vista' \
    'TX 06' \
    'TX 02 31 2C 39 39 20 E0 20 76 69 73 74 61 03 85' \
    'RX 06' \
    'HOST ACK' \
    'DTR low' \
    'SUMMARY frames 1 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
    'EXIT signal'
e2e_expect_log \
    'Entrando em IniComm(COM1:9600,N,8,1)' \
    'IniComm OK' \
    'Entrando SerialBusy, TimeOut = 1' \
    'SerialBusy retornou TRUE' \
    'EnvComm(PRE\xC7O)' \
    'EnvComm OK: <02>PRE<C7>O<03><CE>' \
    'RecComm(TimeOut = 5)' \
    'RecComm OK: Rx = <02>1<2C>99<20><E0><20>vista<03><85>' \
    'Entrando em EndComm()' \
    'EndComm() : OK'
e2e_expect_trace '*02 *50 *52 *45 *C7 *4F *03 *CE  06  02  31  2C  39  39  20  E0  20  76  69  73 \r\n 74  61  03  85 *06 '
echo "ok: $lang"
