#!/usr/bin/python3
"""A misbehaving server for the network-port faults of the end-to-end tests.

  net_server.py MODE HOST PORT SECONDS

Listens on HOST:PORT (a loopback address) and, for each connection:
  stall    accepts, reads what comes and never answers
  decline  answers every telnet request with a refusal (IAC DONT / IAC WONT),
           COM-PORT-OPTION among them
Ends after SECONDS, or on SIGTERM. Prints nothing; a test waits until the port
listens (/proc/net/tcp) before it connects.
"""
import select
import signal
import socket
import sys
import time

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251


def refusals(data, state):
    """The refusals for the requests in data; state carries a cut command."""
    out = bytearray()
    buf = state + data
    i = 0
    while i < len(buf):
        if buf[i] == IAC and i + 1 < len(buf) and buf[i + 1] in (WILL, WONT, DO, DONT):
            if i + 2 >= len(buf):
                break
            verb, option = buf[i + 1], buf[i + 2]
            if verb == WILL:
                out += bytes([IAC, DONT, option])
            elif verb == DO:
                out += bytes([IAC, WONT, option])
            i += 3
            continue
        i += 1
    return bytes(out), buf[i:]


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("stall", "decline"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, host, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(4)
    end = time.monotonic() + seconds
    peers = {}
    while time.monotonic() < end:
        ready, _, _ = select.select([listener] + list(peers), [], [], 0.1)
        for s in ready:
            if s is listener:
                conn, _ = listener.accept()
                peers[conn] = b""
                continue
            data = s.recv(4096)
            if not data:
                del peers[s]
                s.close()
                continue
            if mode == "decline":
                answer, peers[s] = refusals(data, peers[s])
                if answer:
                    s.sendall(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
