#!/usr/bin/env bash
# One binding's example host (open, busy check, send, receive, close) through
# the Linux library against kestrova-sim:
#
#   bindings_e2e.sh LANG CASE     LANG: python, csharp, pascal
#                                 CASE: exchange (a whole exchange), refused
#                                 (the device refuses every frame: the example
#                                 sees EnvComm fail and still closes), long
#                                 (a reply of 13,997 bytes, the longest a frame
#                                 carries, comes back whole)
#
# The example is built first where it needs it (mcs, fpc), then run as the
# host program of the end-to-end suite's target linux (tests/wine/e2e): COM1
# on the device's pty, drive C in the test's folder, the modem-line
# interposer preloaded, the library found through LD_LIBRARY_PATH. The test
# checks the host's output, the device's view of the wire, the day's log and
# the wire trace. Exits 77 (skipped) when the language's compiler or runtime
# is missing.
#
# Needs what the suite's target linux needs (KESTROVA_LINUX_DIR, KESTROVA_SIM,
# KESTROVA_MODEM_DIR, KESTROVA_WINE_ENV) and KESTROVA_BINDINGS, the bindings'
# sources; CTest gives them.
set -euo pipefail

lang=${1:-}
case_name=${2:-}
case $lang in python | csharp | pascal) ;; *) lang= ;; esac
case $case_name in exchange | refused | long) ;; *) lang= ;; esac
if [ -z "$lang" ] || [ $# -ne 2 ]; then
    echo "usage: $0 python|csharp|pascal exchange|refused|long" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
export E2E_TARGET=linux
# shellcheck source=../wine/e2e/e2e_lib.sh
source "$here/../wine/e2e/e2e_lib.sh"
# shellcheck source=example_hosts.sh
source "$here/example_hosts.sh"

e2e_setup
built=0
example_build "$lang" "${KESTROVA_BINDINGS:?KESTROVA_BINDINGS names the bindings folder}" \
    "$KESTROVA_LINUX_DIR" "$KWINE_DIR/build" || built=$?
[ "$built" = 0 ] || exit "$built"

# The text PRE\xC7O goes out as its Latin-1 bytes, the reply comes back as its own.
case_exchange() {
    e2e_start_device --answer 'ack+reply:1,99 \xE0 vista'
    e2e_host 'COM1:9600,N,8,1'
    e2e_stop
    e2e_expect_host 0 \
        'IniComm = 1' \
        'SerialBusy = 1' \
        'EnvComm = 1' \
        'RecComm = 1 reply 31 2C 39 39 20 E0 20 76 69 73 74 61' \
        'EndComm = 1'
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
}

# Every frame refused with NAK: five tries, EnvComm gives 0, the example says
# so with the lines EnvComm wrote to the day's log (Python and C#: the
# wrapper names the log, resolved, and gives those lines), closes (DTR goes
# low) and ends with status 1.
case_refused() {
    e2e_start_device --answer nak
    e2e_host 'COM1:9600,N,8,1'
    e2e_stop
    if [ "$lang" != pascal ]; then
        local log=$E2E_C/Kestrova/Serial/$(date +%Y%m%d).log name
        name=$([ "$lang" = python ] && echo example.py || echo Example)
        mv "$KWINE_DIR/host.err" "$KWINE_DIR/reasons"
        : >"$KWINE_DIR/host.err"
        [ "$(head -n 1 "$KWINE_DIR/reasons")" = "$name: the day's log ($log) says:" ] ||
            e2e_fail "the example does not name the day's log $log: $(cat "$KWINE_DIR/reasons")"
        tail -n +2 "$KWINE_DIR/reasons" | sed -E "s/^$name:   [0-9/]+, [0-9:]+ => //; s/ de .*//" >"$KWINE_DIR/reasons.got"
        printf '%s\n' 'EnvComm(PRE\xC7O)' 'EnvComm ERRO: N\xE3o recebeu ACK no envio' 'EnvComm ERRO: N\xE3o recebeu ACK no envio' \
            'EnvComm ERRO: N\xE3o recebeu ACK no envio' 'EnvComm ERRO: N\xE3o recebeu ACK no envio' \
            'EnvComm ERRO: N\xE3o recebeu ACK no envio' 'EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio' |
            while IFS= read -r line; do printf '%b\n' "$line"; done |
            # Python writes the text in UTF-8 here, Mono in ASCII (the C locale's), '?' for the rest.
            if [ "$lang" = python ]; then iconv -f latin1 -t utf-8; else LC_ALL=C sed 's/[\x80-\xff]/?/g'; fi \
                >"$KWINE_DIR/reasons.want"
        e2e_same "the lines of the day's log the example gave" "$KWINE_DIR/reasons.want" "$KWINE_DIR/reasons.got"
    fi
    e2e_expect_host 1 \
        'IniComm = 1' \
        'SerialBusy = 1' \
        'EnvComm = 0' \
        'EndComm = 1'
    local i device=('DTR high')
    for i in 1 2 3 4 5; do
        device+=('RX 02 50 52 45 C7 4F 03 CE' 'FRAME "PRE\xC7O" bcc ok' "STEP $i nak" 'TX 15')
    done
    e2e_expect_device "${device[@]}" \
        'DTR low' \
        'SUMMARY frames 5 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
    local refused='EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>PRE<C7>O<03><CE> [15]'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'Entrando SerialBusy, TimeOut = 1' \
        'SerialBusy retornou TRUE' \
        'EnvComm(PRE\xC7O)' \
        "$refused" "$refused" "$refused" "$refused" "$refused" \
        'EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>PRE<C7>O<03><CE>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
}

# The longest reply a frame carries, 13,997 bytes, reaches the host whole: a
# binding whose reply buffer is smaller than the header's 13998 bytes cannot
# hand it over.
case_long() {
    local text hex
    text=$(head -c 13997 < <(yes 'Kestrova-0123456789;' | tr -d '\n'))
    hex=$(printf '%s' "$text" | od -An -v -tx1 | tr -s ' \n' ' ' | tr 'a-f' 'A-F')
    hex=${hex% }
    e2e_start_device --answer "ack+reply:$text"
    e2e_host 'COM1:9600,N,8,1'
    e2e_stop
    e2e_expect_host 0 \
        'IniComm = 1' \
        'SerialBusy = 1' \
        'EnvComm = 1' \
        "RecComm = 1 reply$hex" \
        'EndComm = 1'
    grep -qx 'SUMMARY frames 1 bad-bcc 0 host-ack 1 host-nak 0 stray 0' "$KWINE_DIR/device.log" ||
        e2e_fail "the device did not see its reply acknowledged: $(tail -n 3 "$KWINE_DIR/device.log")"
}

"case_$case_name"
echo "ok: $lang $case_name"
