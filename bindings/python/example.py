#!/usr/bin/env python3
"""A whole exchange through kestrovaser.py: open, busy check, send, receive, close.

    example.py SETTINGS [TEXT [COUNT]]

SETTINGS as "COM1:9600,N,8,1"; TEXT (default "PRE\\xC7O", Latin-1 PREÇO) is sent
COUNT times (default 1), each time with its reply awaited for 5 s. One line per
call, the reply in hex. Exit status 0 when every call succeeded, 1 when one
failed (the connection is closed all the same), 2 on a usage error.
The library is found as kestrovaser.py says (KESTROVA_LIBRARY, ...).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrovaser  # noqa: E402


def why(path, lines):
    """The reason a call failed, from the day's log, on standard error."""
    print("example.py: the day's log (%s) says:" % path, file=sys.stderr)
    for line in lines:
        print("example.py:   " + line, file=sys.stderr)


def exchanges(link, text, count):
    """The calls between open and close; the exit status."""
    busy = link.busy(1)
    print("SerialBusy = %d" % busy)
    if not busy:
        why(link.last_log_path, link.last_log_lines)
        return 1
    for _ in range(count):
        sent = link.send(text)
        print("EnvComm = %d" % sent)
        if not sent:
            why(link.last_log_path, link.last_log_lines)
            return 1
        reply = link.receive(5)
        if reply is None:
            print("RecComm = 0")
            why(link.last_log_path, link.last_log_lines)
            return 1
        print("RecComm = 1 reply" + "".join(" %02X" % b for b in reply))
    return 0


def main(argv):
    if not 2 <= len(argv) <= 4 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    settings = argv[1]
    text = argv[2] if len(argv) > 2 else "PRE\xc7O"
    count = int(argv[3]) if len(argv) > 3 and argv[3].isdigit() else 1 if len(argv) <= 3 else 0
    if count < 1:
        print("example.py: COUNT must be a whole number from 1", file=sys.stderr)
        return 2
    try:
        lib = kestrovaser.load()
    except kestrovaser.KestrovaError as e:
        print("example.py: %s" % e, file=sys.stderr)
        return 1
    try:
        link = kestrovaser.Connection(settings, library=lib)
    except kestrovaser.KestrovaError as e:
        print("IniComm = 0")
        why(e.log_path, e.log_lines)
        return 1
    print("IniComm = 1")
    with link:
        status = exchanges(link, text, count)
    print("EndComm = 1")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
