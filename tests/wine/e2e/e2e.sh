#!/usr/bin/env bash
# End-to-end scenarios of the real library against kestrova-sim:
#
#   [E2E_TARGET=win32|win64] e2e.sh CASE
#                    CASE: exchange, exchange_dtr_low, refused_settings,
#                    nak_then_ack, bad_reply_bcc, dsr_off, purge, dir_failure,
#                    late_reply, long_reply;
#   E2E_PORT=rfc2217|tcp e2e.sh CASE   the same through ser2net (e2e_lib.sh);
#                    and ff_bytes (a 0xFF each way) and the network faults
#                    net_refused, net_stall, net_declined, net_killed
#
# Each case runs the target's host program once against kestrova-sim on COM1
# and checks the bytes on the wire (the device's log), the host's results, the
# daily log and the wire trace. One list of cases serves every target
# (e2e_lib.sh, targets/); CTest runs one test per case and target
# (tests/wine/e2e/CMakeLists.txt).
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

# IniComm raises DTR, the device sees it; a whole exchange, then EndComm lowers it.
case_exchange() {
    e2e_setup
    e2e_start_device --answer ack+reply:OK
    e2e_host open COM1:9600,N,8,1 busy 1 send ABC recv 5 close
    e2e_stop
    e2e_expect_host 0 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'SerialBusy(1) = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(5) = 1 out="OK"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 42 43 03 41' \
        'FRAME "ABC" bcc ok' \
        'STEP 1 ack+reply:OK' \
        'TX 06' \
        'TX 02 4F 4B 03 05' \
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
        'EnvComm(ABC)' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 5)' \
        'RecComm OK: Rx = <02>OK<03><05>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 '
}

# IniComm2 leaves DTR low: the device never sees it move, and the exchange works
# all the same. The command holds a Latin-1 byte and a blank, the reply a blank;
# the 22 trace entries break after the 20th. A busy check with no time at all
# still polls and sees DSR.
case_exchange_dtr_low() {
    e2e_setup
    e2e_start_device --answer 'ack+reply:T=25.0 ok'
    e2e_host open2 COM1:4800,e,8,1 busy 0 sendx 'P\xE7o 1' recv 5 close
    e2e_stop
    e2e_expect_host 0 \
        'IniComm2("COM1:4800,e,8,1") = 1' \
        'SerialBusy(0) = 1' \
        'EnvComm("P\xE7o 1") = 1' \
        'RecComm(5) = 1 out="T=25.0 ok"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'RX 02 50 E7 6F 20 31 03 C8' \
        'FRAME "P\xE7o 1" bcc ok' \
        'STEP 1 ack+reply:T=25.0 ok' \
        'TX 06' \
        'TX 02 54 3D 32 35 2E 30 20 6F 6B 03 55' \
        'RX 06' \
        'HOST ACK' \
        'SUMMARY frames 1 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:4800,e,8,1)' \
        'IniComm OK' \
        'Entrando SerialBusy, TimeOut = 0' \
        'SerialBusy retornou TRUE' \
        'EnvComm(P\xE7o 1)' \
        'EnvComm OK: <02>P<E7>o<20>1<03><C8>' \
        'RecComm(TimeOut = 5)' \
        'RecComm OK: Rx = <02>T=25.0<20>ok<03>U' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *50 *E7 *6F *20 *31 *03 *C8  06  02  54  3D  32  35  2E  30  20  6F  6B  03 \r\n 55 *06 '
}

# Settings strings the open refuses: each is named in the log and returns 0
# with nothing created, so a good open right after them gets the port. The
# host holds the port open a moment, since the device reads its lines every
# 2 ms and would miss a shorter DTR pulse.
case_refused_settings() {
    e2e_setup
    e2e_start_device
    e2e_host open COM1:19200,N,8,1 open com1:9600,N,8,1 open2 COM1:9600,N,9,1 \
        open COM1:9600,X,8,1 open COM1:9600,N,8,3 open COM1:9600,N,8,1 sleep 250 close
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:19200,N,8,1") = 0' \
        'IniComm("com1:9600,N,8,1") = 0' \
        'IniComm2("COM1:9600,N,9,1") = 0' \
        'IniComm("COM1:9600,X,8,1") = 0' \
        'IniComm("COM1:9600,N,8,3") = 0' \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'sleep(250)' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'DTR low' \
        'SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:19200,N,8,1)' \
        'IniComm ERRO: Velocidade inv\xE1lida' \
        'Entrando em IniComm(com1:9600,N,8,1)' \
        'IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4' \
        'Entrando em IniComm(COM1:9600,N,9,1)' \
        'IniComm ERRO: N\xFAmero de BITS inv\xE1lido' \
        'Entrando em IniComm(COM1:9600,X,8,1)' \
        'IniComm Erro: Paridade inv\xE1lida' \
        'Entrando em IniComm(COM1:9600,N,8,3)' \
        'IniComm Erro: N\xFAmero de STOP BITS inv\xE1lido' \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_absent "$E2E_TRACE" "a wire trace with nothing sent"
}

# The device ACKs A and sends its reply after the host's RecComm has given up;
# the reply waits in the port's queue. EnvComm(B) drops it before B goes out,
# so the device receives B once and RecComm gets B's own reply.
case_late_reply() {
    e2e_setup
    e2e_start_device --answer ack+reply-delay:500:STALE --answer ack+reply:OK
    e2e_host open COM1:9600,N,8,1 send A recv 0 sleep 1000 send B recv 2 close
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("A") = 1' \
        'RecComm(0) = 0 out=""' \
        'sleep(1000)' \
        'EnvComm("B") = 1' \
        'RecComm(2) = 1 out="OK"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 03 40' \
        'FRAME "A" bcc ok' \
        'STEP 1 ack+reply-delay:500:STALE' \
        'TX 06' \
        'TX 02 53 54 41 4C 45 03 4E' \
        'RX 02 42 03 43' \
        'FRAME "B" bcc ok' \
        'STEP 2 ack+reply:OK' \
        'TX 06' \
        'TX 02 4F 4B 03 05' \
        'RX 06' \
        'HOST ACK' \
        'DTR low' \
        'SUMMARY frames 2 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(A)' \
        'EnvComm OK: <02>A<03><40>' \
        'RecComm(TimeOut = 0)' \
        'RecComm ERRO: Time Out, Rx: ' \
        'EnvComm(B)' \
        'EnvComm AVISO: 8 bytes recebidos fora de hora descartados: <02>STALE<03>N' \
        'EnvComm OK: <02>B<03>C' \
        'RecComm(TimeOut = 2)' \
        'RecComm OK: Rx = <02>OK<03><05>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *03 *40  06  02  53  54  41  4C  45  03  4E *02 *42 *03 *43  06  02  4F \r\n 4B  03  05 *06 '
}

# Noise and a reply of 13,997 bytes fill the library's ring while the host
# waits 500 ms before RecComm: what the ring has no room for waits in the
# port's queue, and the reply arrives whole.
case_long_reply() {
    local text
    text=$(/usr/bin/python3 -c 'import string; print((string.ascii_uppercase * 539)[:13997])')
    e2e_setup
    e2e_start_device --answer "ack+noise-then-reply:7F:$text"
    e2e_host open COM1:9600,N,8,1 send A sleep 500 recv 5 close
    e2e_stop
    local frame shown
    frame=$(/usr/bin/python3 -c 'import sys; t = b"\x02" + sys.argv[1].encode() + b"\x03"
b = 0
for x in t: b ^= x
print(" ".join("%02X" % x for x in t + bytes([b])))' "$text")
    # The log shows the frame's first 1999 bytes, the line cut at 1999 characters.
    shown="RecComm OK: Rx = <02>$text"
    shown=${shown:0:1999}
    e2e_expect_host 0 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("A") = 1' \
        'sleep(500)' \
        "RecComm(5) = 1 out=\"$text\"" \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 03 40' \
        'FRAME "A" bcc ok' \
        "STEP 1 ack+noise-then-reply:7F:$text" \
        'TX 06' \
        'TX 7F' \
        "TX $frame" \
        'RX 06' \
        'HOST ACK' \
        'DTR low' \
        'SUMMARY frames 1 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(A)' \
        'EnvComm OK: <02>A<03><40>' \
        'RecComm(TimeOut = 5)' \
        "$shown" \
        'Entrando em EndComm()' \
        'EndComm() : OK'
}

# The device refuses the first frame with NAK: the frame goes out twice and the
# second attempt succeeds. The trace fills exactly one line of 20 entries.
case_nak_then_ack() {
    e2e_setup
    e2e_start_device --answer nak --answer ack+reply:OK
    e2e_host open COM1:9600,N,8,1 send ABC recv 5 close
    e2e_stop
    e2e_expect_host 0 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(5) = 1 out="OK"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 42 43 03 41' \
        'FRAME "ABC" bcc ok' \
        'STEP 1 nak' \
        'TX 15' \
        'RX 02 41 42 43 03 41' \
        'FRAME "ABC" bcc ok' \
        'STEP 2 ack+reply:OK' \
        'TX 06' \
        'TX 02 4F 4B 03 05' \
        'RX 06' \
        'HOST ACK' \
        'DTR low' \
        'SUMMARY frames 2 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(ABC)' \
        'EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>ABC<03>A [15]' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 5)' \
        'RecComm OK: Rx = <02>OK<03><05>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *42 *43 *03 *41  15 *02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 \r\n'
}

# The reply's BCC is one too high: the library answers NAK and RecComm gives 0
# (the host's cleared buffer shows the text stored without a terminator).
# RecComm makes no pause after a NAK, so the host waits before it closes: the
# device reads its lines between reads of bytes and would otherwise log the
# close's DTR change ahead of a NAK that came within the same moment.
case_bad_reply_bcc() {
    e2e_setup
    e2e_start_device --answer ack+badbcc:OK
    e2e_host open COM1:9600,N,8,1 send ABC recv 5 sleep 250 close
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(5) = 0 out="OK"' \
        'sleep(250)' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 42 43 03 41' \
        'FRAME "ABC" bcc ok' \
        'STEP 1 ack+badbcc:OK' \
        'TX 06' \
        'TX 02 4F 4B 03 06' \
        'RX 15' \
        'HOST NAK' \
        'DTR low' \
        'SUMMARY frames 1 bad-bcc 0 host-ack 0 host-nak 1 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(ABC)' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 5)' \
        'RecComm ERRO: BCC Rx = 6, Calc = 5, Rx: <02>OK<03>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  06 *15 '
}

# The device holds DSR off (CTS on): the busy check times out, and the send
# gives up after its DSR wait with the status word the port reported
# (16 = CTS on) and writes nothing.
case_dsr_off() {
    e2e_setup
    e2e_start_device --dsr off
    e2e_host open COM1:9600,N,8,1 busy 1 send ABC close
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'SerialBusy(1) = 0' \
        'EnvComm("ABC") = 0' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'DTR low' \
        'SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'Entrando SerialBusy, TimeOut = 1' \
        'TimeOut em SerialBusy' \
        'EnvComm(ABC)' \
        'EnvComm Erro: Time out do DSR! modemStatus = 16' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_absent "$E2E_TRACE" "a wire trace with nothing sent"
    # Each call that returned 0 is followed by its own lines of the day's log.
    sed -E 's/^(kestrova-host:   )[0-9/]+, [0-9:]+ => /\1/' "$KWINE_DIR/host.err" | grep -v "the day's log" >"$KWINE_DIR/reasons"
    printf '%s\n' 'kestrova-host:   Entrando SerialBusy, TimeOut = 1' 'kestrova-host:   TimeOut em SerialBusy' \
        'kestrova-host:   EnvComm(ABC)' 'kestrova-host:   EnvComm Erro: Time out do DSR! modemStatus = 16' >"$KWINE_DIR/reasons.expected"
    e2e_same "the reasons the host printed" "$KWINE_DIR/reasons.expected" "$KWINE_DIR/reasons"
}

# The open purges the daily logs 45 to 51 days old and the trace of an earlier
# run; the logs 44 and 52 days old stay as they were.
case_purge() {
    e2e_setup
    e2e_away_from_midnight
    local d44 d45 d51 d52
    d44=$(e2e_day_shift 44)
    d45=$(e2e_day_shift 45)
    d51=$(e2e_day_shift 51)
    d52=$(e2e_day_shift 52)
    e2e_plant_log "$d44" "44 days"
    e2e_plant_log "$d45" "45 days"
    e2e_plant_log "$d51" "51 days"
    e2e_plant_log "$d52" "52 days"
    printf '*02 *45 *41 *52 *4C *49 *45 *52 *03 ' >"$E2E_TRACE"
    e2e_start_device --answer ack+reply:OK
    e2e_host open COM1:9600,N,8,1 send ABC recv 5 close
    e2e_stop
    e2e_expect_host 0 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(5) = 1 out="OK"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_file "$E2E_LOGDIR/$d44.log" '44 days\r\n' "the log 44 days old"
    e2e_expect_absent "$E2E_LOGDIR/$d45.log" "the log 45 days old"
    e2e_expect_absent "$E2E_LOGDIR/$d51.log" "the log 51 days old"
    e2e_expect_file "$E2E_LOGDIR/$d52.log" '52 days\r\n' "the log 52 days old"
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(ABC)' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 5)' \
        'RecComm OK: Rx = <02>OK<03><05>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 '
}

# c:\Kestrova is a plain file, so c:\Kestrova\Serial cannot be created (error 3,
# path not found): each open writes one line to errodir.log in the host's
# current directory and returns 0 with nothing open, and the host goes on: it
# tries again (a second line) and makes a busy check, which fails at once with
# no port. Nothing reaches the line, and the trace of an earlier run stays.
case_dir_failure() {
    e2e_setup
    printf 'not a folder\r\n' >"$E2E_C/Kestrova"
    printf '*02 *41 *03 *40 ' >"$E2E_TRACE"
    e2e_start_device --answer ack+reply:OK
    e2e_host open COM1:9600,N,8,1 open2 COM1:9600,N,8,1 busy 0
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 0' \
        'IniComm2("COM1:9600,N,8,1") = 0' \
        'SerialBusy(0) = 0' \
        'stack ok'
    e2e_expect_file "$KWINE_DIR/cwd/errodir.log" \
        'Erro 3 na cria\xE7\xE3o de KestrovaSer\r\nErro 3 na cria\xE7\xE3o de KestrovaSer\r\n' "errodir.log"
    e2e_expect_file "$E2E_C/Kestrova" 'not a folder\r\n' "the plain file c:\\Kestrova"
    e2e_expect_absent "$E2E_LOGDIR" "the log folder"
    e2e_expect_file "$E2E_TRACE" '*02 *41 *03 *40 ' "the earlier trace"
    e2e_expect_device \
        'SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
}

# A 0xFF in the command and in the reply (telnet doubles it on the network,
# both ways): the device gets the frame as sent, the host the reply, and the
# trace shows each 0xFF once.
case_ff_bytes() {
    e2e_setup
    e2e_start_device --answer 'ack+reply:X\xFF\xFFY'
    e2e_host open COM1:9600,N,8,1 sendx 'A\xFFB' recv 5 close
    e2e_stop
    e2e_expect_host 0 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("A\xFFB") = 1' \
        'RecComm(5) = 1 out="X\xFF\xFFY"' \
        'EndComm() = 1' \
        'stack ok'
    e2e_expect_device \
        'DTR high' \
        'RX 02 41 FF 42 03 FD' \
        'FRAME "A\xFFB" bcc ok' \
        'STEP 1 ack+reply:X\xFF\xFFY' \
        'TX 06' \
        'TX 02 58 FF FF 59 03 00' \
        'RX 06' \
        'HOST ACK' \
        'DTR low' \
        'SUMMARY frames 1 bad-bcc 0 host-ack 1 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(A\xFFB)' \
        'EnvComm OK: <02>A<FF>B<03><FD>' \
        'RecComm(TimeOut = 5)' \
        'RecComm OK: Rx = <02>X<FF><FF>Y<03><00>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
    e2e_expect_trace '*02 *41 *FF *42 *03 *FD  06  02  58  FF  FF  59  03  00 *06 '
}

# --- network ports: the faults (E2E_PORT=rfc2217) ------------------------------

e2e_need_net() {
    [ "$E2E_PORT" != tty ] || e2e_fail "this case is about a network port: set E2E_PORT=rfc2217 or tcp"
}

# e2e_fake_server MODE: net_server.py MODE on a free port of E2E_NET_HOST in
# place of ser2net; E2E_COM1 names it.
e2e_fake_server() {
    local port i
    port=$(kser2net_free_port "$E2E_NET_HOST")
    /usr/bin/python3 "$E2E_DIR/net_server.py" "$1" "$E2E_NET_HOST" "$port" 120 &
    KSER2NET_PID=$!
    for ((i = 0; i < 500; i++)); do
        kser2net_listening "$port" && break
        sleep 0.01
    done
    kser2net_listening "$port" || e2e_fail "net_server.py $1 does not listen on $port"
    E2E_COM1="$E2E_PORT://$(e2e_url_host):$port"
}

# The device server is not there (nothing listens at the address): each open
# fails with the port's message and leaves nothing open; the host goes on, and
# its next open tries the network again.
case_net_refused() {
    e2e_need_net
    e2e_setup
    e2e_start_device
    e2e_net_stop
    e2e_host open COM1:9600,N,8,1 open2 COM1:9600,N,8,1
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 0' \
        'IniComm2("COM1:9600,N,8,1") = 0' \
        'stack ok'
    e2e_expect_device \
        'SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
        'EXIT signal'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev' \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev'
}

# The network stalls: a server accepts and never answers the negotiation. The
# open gives up at its connect time-out (here 400 ms) with the port's message.
case_net_stall() {
    e2e_need_net
    e2e_setup
    e2e_start_device
    e2e_net_stop
    e2e_fake_server stall
    E2E_COM1="$E2E_COM1?connect-timeout=400"
    e2e_host open COM1:9600,N,8,1
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 0' \
        'stack ok'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev'
}

# The server declines COM-PORT-OPTION (it refuses every telnet option): no
# line settings or modem lines can travel, so the open fails at once.
case_net_declined() {
    e2e_need_net
    e2e_setup
    e2e_start_device
    e2e_net_stop
    e2e_fake_server decline
    e2e_host open COM1:9600,N,8,1
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 0' \
        'stack ok'
    e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev'
}

# The server dies in the middle of an exchange (SIGKILL once the device has
# the frame and has answered ACK): the reply never comes and RecComm times
# out; the next send fails at its DSR wait, each poll with the connection's
# loss (10054) in the log; the close closes. A new server on the same address,
# and the next open connects again and exchanges as before.
case_net_killed() {
    e2e_need_net
    e2e_setup
    e2e_start_device --answer ack --answer ack+reply:OK
    (
        for ((i = 0; i < 1000; i++)); do
            grep -q '^TX 06$' "$KWINE_DIR/device.log" 2>/dev/null && break
            sleep 0.01
        done
        sleep 0.2
        kill -KILL "$(cat "$KWINE_DIR/ser2net.pid")"
    ) &
    local watcher=$!
    (
        # The server comes back once the host has seen it gone.
        for ((i = 0; i < 2000; i++)); do
            grep -q 'EnvComm Erro: Time out do DSR' "$E2E_LOGDIR"/*.log 2>/dev/null && break
            sleep 0.01
        done
        e2e_net_start "$E2E_PORT" "$E2E_NET_PORT"
        echo "$KSER2NET_PID" >"$KWINE_DIR/ser2net.again"
        wait "$KSER2NET_PID" || true
    ) &
    local restarter=$!
    e2e_host open COM1:9600,N,8,1 send ABC recv 2 send DEF close sleep 1000 \
        open COM1:9600,N,8,1 send ABC recv 2 close
    wait "$watcher" || true
    e2e_net_stop
    [ ! -f "$KWINE_DIR/ser2net.again" ] || kill -TERM "$(cat "$KWINE_DIR/ser2net.again")" 2>/dev/null || true
    wait "$restarter" || true
    e2e_stop
    e2e_expect_host 1 \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(2) = 0 out=""' \
        'EnvComm("DEF") = 0' \
        'EndComm() = 1' \
        'sleep(1000)' \
        'IniComm("COM1:9600,N,8,1") = 1' \
        'EnvComm("ABC") = 1' \
        'RecComm(2) = 1 out="OK"' \
        'EndComm() = 1' \
        'stack ok'
    E2E_LOG_SQUEEZE=1 e2e_expect_log \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(ABC)' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 2)' \
        'RecComm ERRO: Time Out, Rx: ' \
        'EnvComm(DEF)' \
        'Envcomm Erro: Erro no GetCommModemStatus ! Erro = 10054' \
        'EnvComm Erro: Time out do DSR! modemStatus = 0' \
        'Entrando em EndComm()' \
        'EndComm() : OK' \
        'Entrando em IniComm(COM1:9600,N,8,1)' \
        'IniComm OK' \
        'EnvComm(ABC)' \
        'EnvComm OK: <02>ABC<03>A' \
        'RecComm(TimeOut = 2)' \
        'RecComm OK: Rx = <02>OK<03><05>' \
        'Entrando em EndComm()' \
        'EndComm() : OK'
}

if [ $# -ne 1 ] || ! declare -F "case_$1" >/dev/null; then
    echo "usage: $0 CASE   (cases: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
    exit 2
fi
"case_$1"
echo "ok: $1"
