# shellcheck shell=bash
# Debian's ser2net in front of a test's device, for the network ports
# (rfc2217:// and tcp://): sourced by the end-to-end tests and the seam
# contract's Wine runner, after wine_env.sh.
#
#   kser2net_start SCHEME HOST [PORT]  ser2net on HOST:PORT (a loopback address;
#                        by default a free port) in the foreground with its own
#                        configuration and pid file in $KWINE_DIR, the device's
#                        tty ($KWINE_DIR/tty) behind it and the modem-line
#                        interposer preloaded ($KWINE_DIR/modem), so that DTR
#                        and DSR travel; sets KSER2NET_PID, KSER2NET_PORT and
#                        KSER2NET_URL (SCHEME://HOST:PORT, [::1] for IPv6)
#   kser2net_stop        ends it (SIGTERM, SIGKILL after 5 s), when one runs
#   kser2net_free_port HOST   a TCP port of HOST no one listens on now
#   kser2net_listening PORT   someone listens on the TCP port (read from /proc,
#                        so that no connection is made to find out)
# Each returns non-zero, with a line on standard error, only for the failure
# it names.
KSER2NET_PID=
KSER2NET_PORT=
KSER2NET_URL=

kser2net_free_port() {
    /usr/bin/python3 -c '
import socket, sys
host = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
s.bind((host, 0))
print(s.getsockname()[1])
s.close()' "$1"
}

kser2net_listening() {
    local hex
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

kser2net_start() {
    local scheme=$1 host=$2 port=${3:-} accepter i
    command -v ser2net >/dev/null || { echo "FAILED: no ser2net (tools/install-deps.sh installs it)" >&2; return 1; }
    [ -n "$port" ] || port=$(kser2net_free_port "$host") || return 1
    accepter="tcp,$host,$port"
    [ "$scheme" = rfc2217 ] && accepter="telnet(rfc2217),$accepter"
    printf 'connection: &kestrova\n  accepter: %s\n  connector: serialdev,%s,9600n81,local\n' \
        "$accepter" "$KWINE_DIR/tty" >"$KWINE_DIR/ser2net.yaml"
    KESTROVA_MODEM_FILE=$KWINE_DIR/modem \
        LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so" \
        timeout -k 5 "${KWINE_DEVICE_TIMEOUT:-600}" \
        ser2net -n -u -c "$KWINE_DIR/ser2net.yaml" -P "$KWINE_DIR/ser2net.pid" \
        </dev/null >"$KWINE_DIR/ser2net.out" 2>&1 &
    KSER2NET_PID=$!
    for ((i = 0; i < 500; i++)); do
        kser2net_listening "$port" && break
        if ! kill -0 "$KSER2NET_PID" 2>/dev/null; then
            echo "FAILED: ser2net did not start: $(cat "$KWINE_DIR/ser2net.out")" >&2
            return 1
        fi
        sleep 0.01
    done
    kser2net_listening "$port" || { echo "FAILED: ser2net does not listen on $port after 5 s" >&2; return 1; }
    KSER2NET_PORT=$port
    [[ $host == *:* ]] && host="[$host]"
    KSER2NET_URL="$scheme://$host:$port"
}

kser2net_stop() {
    [ -n "$KSER2NET_PID" ] || return 0
    local pid=$KSER2NET_PID
    KSER2NET_PID=
    kwine_end "$pid" 2>/dev/null || true
}
