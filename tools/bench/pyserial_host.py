#!/usr/bin/python3
"""The reference host of the benchmarks: the same exchange as kestrova-host
makes through the library, done with pyserial on the same tty.

    pyserial_host.py [--bench] VERB [ARG] ...

Verbs (those of kestrova-host that the benchmarks use):
  open SETTINGS   opens the tty that KESTROVA_COM1 names at the speed of
                  SETTINGS (COM1:9600,N,8,1), DTR on
  send TEXT       writes the frame STX TEXT ETX BCC, reads one byte: 1 when
                  it is ACK (within 2.5 s)
  recv SECONDS    reads the reply frame within SECONDS, reading what is waiting
                  at each read; a good BCC: writes ACK, sleeps 200 ms, result 1;
                  a bad one: writes NAK, result 0
  close           closes the tty
  sleep MS        a pause of MS milliseconds

One output line per verb, as kestrova-host prints it; with --bench also
"bench VERB WALL_MS CPU_MS" on standard error after each verb (the CPU time of
the process while the verb ran) and a reply printed as its length. Exit status
0 when every verb ran, 2 on a usage error, 3 when the tty cannot be opened.
"""
import os
import resource
import sys
import time

import serial

STX, ETX, ACK, NAK = 0x02, 0x03, 0x06, 0x15
VERBS = {"open": True, "close": False, "send": True, "recv": True, "sleep": True}


def clock():
    use = resource.getrusage(resource.RUSAGE_SELF)
    return time.monotonic() * 1e3, (use.ru_utime + use.ru_stime) * 1e3


def bcc(text):
    check = STX
    for b in text:
        check ^= b
    return check ^ ETX


def quoted(data):
    out = []
    for b in data:
        if b in (0x5C, 0x22):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return '"' + "".join(out) + '"'


def read_frame(port, seconds):
    """The bytes from STX through BCC, or None when the time is up first."""
    deadline = time.monotonic() + seconds
    data = bytearray()
    while True:
        start = data.find(STX)
        if start >= 0:
            end = data.find(ETX, start)
            if end >= 0 and end + 1 < len(data):
                return bytes(data[start:end + 2])
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        port.timeout = left
        chunk = port.read(max(1, port.in_waiting))
        if not chunk:
            return None
        data += chunk


def main(argv):
    bench = bool(argv) and argv[0] == "--bench"
    if bench:
        argv = argv[1:]
    steps, i = [], 0
    while i < len(argv):
        verb = argv[i]
        if verb not in VERBS or (VERBS[verb] and i + 1 >= len(argv)):
            print("pyserial_host: bad verb or missing argument: %s" % verb, file=sys.stderr)
            return 2
        arg = argv[i + 1] if VERBS[verb] else None
        steps.append((verb, arg))
        i += 2 if VERBS[verb] else 1
    if not steps:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    port = None
    for verb, arg in steps:
        w0, c0 = clock()
        if verb == "open":
            speed = int(arg.split(":")[1].split(",")[0])
            try:
                port = serial.Serial(os.environ["KESTROVA_COM1"], speed, timeout=0)
            except (KeyError, serial.SerialException) as e:
                print("pyserial_host: cannot open the port: %s" % e, file=sys.stderr)
                return 3
            port.dtr = True
            line = "IniComm(%s) = 1" % quoted(arg.encode("latin-1"))
        elif verb == "close":
            port.close()
            line = "EndComm() = 1"
        elif verb == "send":
            text = arg.encode("latin-1")
            port.reset_input_buffer()
            port.write(bytes([STX]) + text + bytes([ETX, bcc(text)]))
            port.timeout = 2.5
            first = port.read(1)
            line = "EnvComm(%s) = %d" % (quoted(text), 1 if first == bytes([ACK]) else 0)
        elif verb == "recv":
            frame = read_frame(port, int(arg))
            good = frame is not None and frame[-1] == bcc(frame[1:-2])
            reply = frame[1:-2] if good else b""
            if frame is not None:
                port.write(bytes([ACK if good else NAK]))
            if good:
                time.sleep(0.2)
            line = "RecComm(%s) = %d " % (arg, 1 if good else 0)
            line += "len=%d" % len(reply) if bench else "out=" + quoted(reply)
        else:
            time.sleep(int(arg) / 1e3)
            line = "sleep(%s)" % arg
        w1, c1 = clock()
        print(line, flush=True)
        if bench:
            print("bench %s %.3f %.3f" % (verb, w1 - w0, c1 - c0), file=sys.stderr, flush=True)
    print("stack ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
