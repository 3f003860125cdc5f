#!/usr/bin/python3
"""Checks kestrova-trace and kestrova-log against the device's log of the wire.

    wire_check.py DEVICE_LOG TRACE_JSON LOG_SUMMARY

DEVICE_LOG is kestrova-sim's log (RX/FRAME/HOST/STRAY lines for what the host
sent, TX lines for each block the device wrote); TRACE_JSON is the output of
kestrova-trace --json on the library's wire trace; LOG_SUMMARY is the output
of kestrova-log on the day's log. Passes (exit 0) when:
  - the units the trace shows sent are, in order, the frames and bytes the
    device received (the same kind, text, BCC verdict and byte count);
  - the units the trace shows received are, in order, what the device wrote;
  - the summary object's counts are the counts of those units;
  - the tries kestrova-log counts over all exchanges are the frames the device
    received.
"""
import json
import re
import sys


def render(data):
    """The library's FrameToText."""
    out = []
    for b in data:
        c = chr(b)
        out.append(c if (c.isascii() and c.isalnum()) or c in "=>." else "<%02X>" % b)
    return "".join(out)


def unquote(text):
    """kestrova-sim's QuoteText back to bytes: \\xHH, \\" and \\\\ escaped."""
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i] == "\\":
            out.append(ord(text[i + 1]))
            i += 2
        else:
            out.append(ord(text[i]))
            i += 1
    return bytes(out)


def split_units(data):
    """A receiver's view of a byte stream: frames, ACK, NAK, runs of noise, a cut frame."""
    units, i, noise = [], 0, 0
    def flush():
        nonlocal noise
        if noise:
            units.append({"kind": "noise", "bytes": noise})
            noise = 0
    while i < len(data):
        b = data[i]
        if b == 0x02:
            flush()
            end = data.find(b"\x03", i + 1)
            if end < 0 or end + 1 >= len(data):
                units.append({"kind": "partial", "text": render(data[i + 1:end if end >= 0 else len(data)]),
                              "bytes": len(data) - i})
                return units
            bcc = 0
            for x in data[i:end + 1]:
                bcc ^= x
            units.append({"kind": "frame", "text": render(data[i + 1:end]), "bcc_ok": bcc == data[end + 1],
                          "bytes": end + 2 - i})
            i = end + 2
            continue
        if b in (0x06, 0x15):
            flush()
            units.append({"kind": "ack" if b == 0x06 else "nak", "bytes": 1})
        else:
            noise += 1
        i += 1
    flush()
    return units


def device_units(path):
    sent, written = [], bytearray()
    for line in open(path, encoding="latin-1").read().splitlines():
        m = re.fullmatch(r'FRAME "(.*)" bcc (ok|bad .*)', line)
        if m:
            text = unquote(m.group(1))
            sent.append({"kind": "frame", "text": render(text), "bcc_ok": m.group(2) == "ok",
                         "bytes": len(text) + 3})
        elif line == "HOST ACK":
            sent.append({"kind": "ack", "bytes": 1})
        elif line == "HOST NAK":
            sent.append({"kind": "nak", "bytes": 1})
        elif line.startswith("STRAY "):
            if sent and sent[-1]["kind"] == "noise":
                sent[-1]["bytes"] += 1
            else:
                sent.append({"kind": "noise", "bytes": 1})
        elif line.startswith("TX "):
            written += bytes.fromhex(line[3:])
    return sent, split_units(bytes(written))


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    sent, received = device_units(argv[1])
    objects = [json.loads(line) for line in open(argv[2]).read().splitlines()]
    summary = objects[-1]
    units = objects[:-1]
    failed = False

    def check(what, want, got):
        nonlocal failed
        if want != got:
            print(f"FAILED: {what}\n  device: {want}\n  trace:  {got}", file=sys.stderr)
            failed = True

    for direction, want in (("sent", sent), ("received", received)):
        # The units the wire shows; the trace's own marks (no answer, an open)
        # and its positions are not on the wire. "rendering" is the log's form
        # of the text, which the device's log is compared in.
        got = [{k: (u["rendering"] if k == "text" else u[k]) for k in ("kind", "text", "bcc_ok", "bytes") if k in u}
               for u in units if u.get("dir") == direction and u["kind"] not in ("no_answer", "open")]
        for u in units:
            if u.get("dir") == direction and "hex" in u and not u.get("cut") and u["kind"] != "noise":
                check("hex of a unit", u["bytes"], len(u["hex"].split()))
        check(f"units {direction}", want, got)
        short = "sent" if direction == "sent" else "received"
        counts = {
            "frames": sum(u["kind"] == "frame" for u in want),
            "bad_bcc": sum(u["kind"] == "frame" and not u["bcc_ok"] for u in want),
            "acks": sum(u["kind"] == "ack" for u in want),
            "naks": sum(u["kind"] == "nak" for u in want),
            "stray_bytes": sum(u["bytes"] for u in want if u["kind"] == "noise"),
            "partial": sum(u["kind"] == "partial" for u in want),
        }
        check(f"summary counts {direction}", counts, {k: summary[f"{k}_{short}"] for k in counts})

    frames_received_by_device = sum(u["kind"] == "frame" for u in sent)
    tries = sum(int(n) for n in re.findall(r"exchange \".*\": [a-zA-Z]+, tries (\d+)",
                                            open(argv[3], encoding="latin-1").read()))
    check("tries in the log against frames on the wire", frames_received_by_device, tries)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
