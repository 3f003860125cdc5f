#!/usr/bin/python3
"""The figures of a tools/bench/compare.sh run: reads its runs folder, prints
the table (each figure beside pyserial's, with the ratio) and writes it, with
the machine it came from and what sets each figure, as Markdown.

    compare.py RUNS --exchanges N --sizes LIST --wait S [--wine-version V] [--doc FILE]

RUNS/runs/CLIENT/KIND/ROUND/ holds one host process's transcripts: device.log
(kestrova-sim --timestamps: every line stamped with the device's monotonic
clock as its unit arrived), host.out, host.err (the host's "bench VERB WALL_MS
CPU_MS" lines) and daily.log. KIND is xchg-SIZE (N exchanges with a reply of
SIZE bytes), wait (a reply wait with the device silent) or busy (a busy check
on a closed port: every poll fails).
"""
import argparse
import os
import platform
import re
import statistics
import sys

# The figures, in table order: key, label, unit, decimals. Each is the median
# over the rounds of one value per round (itself a median over the round's
# exchanges where there are several).
PAUSE_MS = 200.0


def figure_rows(sizes, wine, hogs):
    small, large = sizes[0], sizes[-1]
    rows = []
    for s in sizes:
        rows.append(("beyond/%d" % s, "exchange beyond 200 ms, %s B reply" % f"{s:,}", "ms", 2))
    if hogs:
        rows.append(("loaded/%d" % small, "the same, %s B, %d busy loops beside" % (f"{small:,}", hogs), "ms", 2))
    for s in sizes:
        rows.append(("rt/%d" % s, "round trip frame -> ACK, %s B reply" % f"{s:,}", "ms", 2))
    rows.append(("perbyte", "cost per reply byte (%s to %s B)" % (f"{small:,}", f"{large:,}"), "us/B", 3))
    for s in sizes:
        rows.append(("cpu/%d" % s, "CPU per exchange, %s B reply" % f"{s:,}", "ms", 2))
    rows.append(("openclose", "open + close", "ms", 2))
    rows.append(("wait", "CPU of a silent reply wait", "% core", 2))
    rows.append(("busy", "log lines/s, failing busy check", "lines/s", 0))
    if wine:
        for s in (small, large):
            rows.append(("ws/%d" % s, "wineserver CPU per exchange, %s B" % f"{s:,}", "ms", 2))
    rows.append(("grow_beyond", "exchange beyond 200 ms, late/early, %s B" % f"{large:,}", "x", 2))
    rows.append(("grow_cpu", "CPU per exchange, late/early, %s B" % f"{large:,}", "x", 2))
    return rows


def read_bench(path):
    """The host's bench lines: [(verb, wall_ms, cpu_ms)]."""
    steps = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = re.match(r"^bench (\w+) (\S+) (\S+)$", line.strip())
            if m:
                steps.append((m.group(1), float(m.group(2)), float(m.group(3))))
    return steps


def read_frames(path):
    """[(frame_at, ack_at)] in seconds: the host's frame reaching the device
    and the host's ACK of the reply reaching it."""
    frames, pending = [], None
    with open(path, encoding="latin-1") as f:
        for line in f:
            w = line.split()
            if len(w) >= 3 and w[1] == "RX":
                if w[2] == "02":
                    pending = float(w[0])
                elif w[2] == "06" and len(w) == 3 and pending is not None:
                    frames.append((pending, float(w[0])))
                    pending = None
    return frames


def read_number(path):
    try:
        with open(path) as f:
            return float(f.read().strip())
    except (OSError, ValueError):
        return None


def exchanges_of(steps):
    """CPU ms of each exchange: a send and the recv after it."""
    cpu, last_send = [], None
    for verb, _wall, c in steps:
        if verb == "send":
            last_send = c
        elif verb == "recv" and last_send is not None:
            cpu.append(last_send + c)
            last_send = None
    return cpu


def halves_ratio(values, average=statistics.median):
    half = len(values) // 2
    if half < 1:
        return None
    early, late = average(values[:half]), average(values[half:])
    return late / early if early > 0 else None


def round_values(run, kind, n_exchanges):
    """The per-round values of one run folder (None for what it lacks)."""
    v = {}
    steps = read_bench(os.path.join(run, "host.err"))
    if kind.startswith("loaded-"):
        frames = read_frames(os.path.join(run, "device.log"))
        periods = [(b[0] - a[0]) * 1e3 - PAUSE_MS for a, b in zip(frames, frames[1:])]
        if len(frames) != n_exchanges:
            sys.exit("compare: %s: the device saw %d exchanges, not %d" % (run, len(frames), n_exchanges))
        v["loaded/%s" % kind[7:]] = statistics.median(periods)
    elif kind.startswith("xchg-"):
        size = int(kind[5:])
        frames = read_frames(os.path.join(run, "device.log"))
        if len(frames) != n_exchanges:
            sys.exit("compare: %s: the device saw %d exchanges, not %d" % (run, len(frames), n_exchanges))
        periods = [(b[0] - a[0]) * 1e3 - PAUSE_MS for a, b in zip(frames, frames[1:])]
        v["beyond/%d" % size] = statistics.median(periods)
        v["rt/%d" % size] = statistics.median([(ack - at) * 1e3 for at, ack in frames])
        # The mean, not the median, of the exchanges' CPU times: under Wine the
        # process's CPU time moves in clock ticks (10 ms), and only the sum over
        # the exchanges keeps the figure below that.
        cpu = exchanges_of(steps)
        v["cpu/%d" % size] = statistics.mean(cpu)
        v["grow_beyond/%d" % size] = halves_ratio(periods)
        v["grow_cpu/%d" % size] = halves_ratio(cpu, statistics.mean)
        ws = read_number(os.path.join(run, "wineserver.cpu"))
        if ws is not None:
            v["wsrun/%d" % size] = ws
        walls = {verb: w for verb, w, _c in steps if verb in ("open", "close")}
        if len(walls) == 2:
            v["openclose/%d" % size] = walls["open"] + walls["close"]
    elif kind == "idle":
        v["wsidle"] = read_number(os.path.join(run, "wineserver.cpu"))
    elif kind == "wait":
        recv = [(w, c) for verb, w, c in steps if verb == "recv"]
        if recv and recv[0][0] > 0:
            v["wait"] = recv[0][1] / recv[0][0] * 100.0
    elif kind == "busy":
        busy = [w for verb, w, _c in steps if verb == "busy"]
        with open(os.path.join(run, "daily.log"), encoding="latin-1") as f:
            lines = sum(1 for line in f if "SerialBusy Erro" in line)
        if busy and busy[0] > 0:
            v["busy"] = lines / (busy[0] / 1e3)
    return v


def collect(runs_dir, sizes, n_exchanges):
    """{client: {key: [value per round]}}, clients in the order of compare.sh."""
    out = {}
    for client in sorted(os.listdir(runs_dir), key=client_order):
        per, by_round = {}, {}
        for kind in sorted(os.listdir(os.path.join(runs_dir, client))):
            kdir = os.path.join(runs_dir, client, kind)
            for rnd in sorted(os.listdir(kdir), key=int):
                for key, val in round_values(os.path.join(kdir, rnd), kind, n_exchanges).items():
                    if val is not None:
                        per.setdefault(key, []).append(val)
                        by_round.setdefault(key, {})[rnd] = val
        small, large = sizes[0], sizes[-1]
        fig = {}
        for key, vals in per.items():
            fig[key] = statistics.median(vals), min(vals), max(vals)
        if "beyond/%d" % small in fig and "beyond/%d" % large in fig:
            # per byte from the round medians of the two sizes
            d = fig["beyond/%d" % large][0] - fig["beyond/%d" % small][0]
            fig["perbyte"] = (d * 1e3 / (large - small),) * 3
        # The wineserver's CPU per exchange: its CPU in a run of N exchanges
        # less that in the same round's run with none (open and close only).
        for s in sizes:
            runs, idle = by_round.get("wsrun/%d" % s, {}), by_round.get("wsidle", {})
            vals = [(runs[r] - idle[r]) / n_exchanges for r in runs if r in idle]
            if vals:
                fig["ws/%d" % s] = statistics.median(vals), min(vals), max(vals)
        if "openclose/%d" % small in fig:
            fig["openclose"] = fig["openclose/%d" % small]
        for g in ("grow_beyond", "grow_cpu"):
            if "%s/%d" % (g, large) in fig:
                fig[g] = fig["%s/%d" % (g, large)]
        out[client] = fig
    return out


def client_order(name):
    order = ["pyserial", "linux", "win32", "win64"]
    base = name.split("-")[0]
    return (order.index(base) if base in order else 9, name)


def client_label(name):
    if name == "pyserial":
        return "pyserial"
    where, mode, trace = name.split("-")
    return "%s %s tr-%s" % ({"linux": "native"}.get(where, where), mode, trace)


def fmt(value, decimals):
    if value is None:
        return "-"
    if decimals == 0:
        return f"{value:,.0f}"
    return f"{value:.{decimals}f}"


def cell(fig, key, decimals, ref):
    if key not in fig:
        return "-"
    med = fig[key][0]
    text = fmt(med, decimals)
    if ref is not None and key in ref and ref[key][0] > 0 and not key.startswith("grow"):
        text += " (x%s)" % ratio_text(med / ref[key][0])
    return text


def ratio_text(r):
    if r >= 100:
        return f"{r:,.0f}"
    if r >= 10:
        return f"{r:.0f}"
    return f"{r:.2f}"


def table(figs, rows):
    clients = list(figs)
    ref = figs.get("pyserial")
    head = ["figure", "unit"] + [client_label(c) for c in clients]
    body = []
    for key, label, unit, dec in rows:
        body.append([label, unit] + [cell(figs[c], key, dec, None if c == "pyserial" else ref) for c in clients])
    return head, body


def print_table(head, body):
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    for r in [head] + body:
        print("  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i]) for i, c in enumerate(r)).rstrip())


def markdown_table(head, body):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in body]
    return "\n".join(lines)


def machine(runs):
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def read(name):
        try:
            with open(os.path.join(runs, name)) as f:
                return f.read().strip()
        except OSError:
            return "?"
    return {
        "started": read("started"), "cpus": str(os.cpu_count()), "model": model,
        "load_start": read("load.start"), "load_end": read("load.end"),
        "kernel": platform.release(), "python": platform.python_version(),
    }


WHAT_SETS = """\
## What sets each figure

- **Exchange beyond 200 ms**: the period from one frame reaching the device to
  the next, less the 200 ms pause that follows the ACK of every reply. It holds
  what the host's side spends per exchange outside the pause: the DSR check
  and the write of the frame, waking the reader, the ACK wait, gathering and
  checking the reply, the log lines of both calls (each line opens, appends to
  and closes the day's log file: the documented behaviour, kept), and the wire
  trace when its folder exists. pyserial writes, reads and sleeps; it logs and
  traces nothing.
- **Round trip frame -> ACK**: the part of the above from the frame to the ACK
  of the reply, as the device sees it; with a long reply it is mostly the time
  the reader takes to move the reply into the ring and the trace to write it.
- **Cost per reply byte**: the growth of the exchange between the smallest and
  the largest reply, per byte. It is set by what the reader does per read and
  per byte: the lock around the ring, and with the trace on the trace file's
  opens (one per trace call: per byte where the reader traces byte by byte,
  per read where it traces what one read returned) and its three characters
  per byte. With the trace folder absent every trace call still costs one
  failed open.
- **CPU per exchange**: the host process's CPU time (every thread: the host's
  and the reader) from the start of `EnvComm` to the end of `RecComm`, 200 ms
  pause included. In spin mode the reader polls the port without pausing while
  it is awake and every wait polls the tick counter, so the figure is about
  the exchange's whole duration; in quiet mode the threads sleep while they
  wait and the figure is the work itself.
- **Open + close**: `IniComm` (log folders and purge, settings, ring, events,
  port and its settings, the reader started, DTR) and `EndComm` (reader
  stopped and joined, DTR lowered, handles closed), each with its log lines.
- **CPU of a silent reply wait**: the CPU time of `RecComm` waiting its whole
  time-out for a device that says nothing, as a share of one core. Spin mode
  polls: two threads busy; quiet mode sleeps on the reader's signal.
- **Log lines/s of a failing busy check**: `SerialBusy` on a closed port makes
  one failed modem-status poll and one log line per poll, with no pause
  between polls, for its whole time-out: the rate is that of the log's
  open-append-close per line. pyserial has no log: no ratio.
- **Busy loops beside** (with `--load N`): the short reply's exchange once
  more, natively, while N processes spin on the machine's cores; in spin mode
  the library's two polling threads compete with them for the CPU.
- **Late/early**: the median of the second half of a connection's exchanges
  over that of the first half, for the largest reply; near 1 means that
  nothing grows with the number of exchanges in one connection.
- The silent wait and the busy check do not touch the trace: they are
  measured with the trace folder absent only.
- CPU times are the host process's own, every thread: `getrusage` natively,
  `GetProcessTimes` under Wine, where it moves in 10 ms clock ticks (the CPU
  per exchange is therefore the mean over a connection's exchanges, not their
  median). The wineserver's work for the host (every mutex, event and wait
  call goes there) is not in the host's CPU time; it is in the exchange times,
  and in its own row: the wineserver's CPU time (from /proc, in 10 ms ticks)
  in a run of the exchanges less that in the same round's run that only opens
  and closes, per exchange.
"""


def targets_section(goals):
    if not goals:
        return ""
    return ("## Targets\n\nThe quiet mode natively: CPU per exchange within 2x pyserial's, a silent wait under\n"
            "1% of a core, the exchange beyond 200 ms no slower than pyserial's for a short reply and\n"
            "within 2x for a 13,997-byte one, trace off and on. Under Wine: a 13,997-byte reply within\n"
            "10 ms beyond the 200 ms with the trace off, 20 ms with it on; the quiet mode under 10 ms\n"
            "of CPU per exchange. In this run:\n\n" + "".join("- %s\n" % g for g in goals) + "\n")


def write_doc(path, head, body, info, args, figs, goals):
    clients = ", ".join(client_label(c) for c in figs)
    text = f"""# Performance

Figures of one run of `bash tools/bench/compare.sh` (rerun it to measure your
machine; `--help` lists its options), KestrovaSer beside pyserial on the same
kind of pty with the same simulated device (kestrova-sim, modem lines through
the interposer). Each figure is the median over {args.rounds} round(s) of each round's own
value, the median of its {args.exchanges} exchanges (CPU times: their mean); in brackets, the ratio to
pyserial's figure measured in the same run. Columns: {clients}; "tr-off" and
"tr-on": the wire trace folder absent or present; "spin" and "quiet": the
wait mode (`KESTROVA_WAITS`). The in-process micro benchmarks
(`tools/bench/run.sh`, Google Benchmark) are separate.

{markdown_table(head, body)}

## The machine

- Run started {info['started']}; {info['cpus']} CPUs, {info['model']}; Linux {info['kernel']}
- Load average (1, 5, 15 min) at the start {info['load_start']}, at the end {info['load_end']}:
  the machine was shared with other work, so single times vary; the medians
  and the ratios to pyserial, measured in the same rounds, are what to compare.
- pyserial {args.pyserial_version} on Python {info['python']}{'; ' + args.wine_version if args.wine_version else ''}
- Replies of {', '.join(f'{s:,}' for s in args.size_list)} bytes, {args.exchanges} exchanges per connection,
  a {args.wait} s silent wait.

{targets_section(goals)}{WHAT_SETS}"""
    with open(path, "w", newline="\n") as f:
        f.write(text)


def targets(figs, sizes):
    """Lines "met"/"not met" for each target the library's quiet mode (and,
    under Wine, every mode) is held to, for the clients of this run."""
    small, large = sizes[0], sizes[-1]
    ref = figs.get("pyserial", {})
    out = []

    def value(client, key):
        return figs.get(client, {}).get(key, (None,))[0]

    def check(what, got, limit, unit, client):
        if got is None or limit is None:
            return
        verdict = "met" if got <= limit else "NOT met"
        out.append("%s: %s %s %s, target %s %s: %s" % (client_label(client), what, fmt(got, 2), unit,
                                                        fmt(limit, 2), unit, verdict))

    for client in figs:
        if not client.startswith("linux-quiet"):
            continue
        for key, what in (("cpu/%d" % small, "CPU per exchange, %d B" % small), ("cpu/%d" % large, "CPU per exchange, %d B" % large)):
            if key in ref:
                check(what + " (2x pyserial)", value(client, key), 2 * ref[key][0], "ms", client)
        if client.endswith("-off"):
            check("silent wait", value(client, "wait"), 1.0, "% core", client)
        if "beyond/%d" % small in ref:
            check("exchange beyond 200 ms, %d B (pyserial's)" % small, value(client, "beyond/%d" % small),
                  ref["beyond/%d" % small][0], "ms", client)
        if "beyond/%d" % large in ref:
            check("exchange beyond 200 ms, %d B (2x pyserial)" % large, value(client, "beyond/%d" % large),
                  2 * ref["beyond/%d" % large][0], "ms", client)
    for client in figs:
        if not client.startswith("win") or large != 13997:
            continue
        check("exchange beyond 200 ms, 13997 B", value(client, "beyond/13997"),
              10.0 if client.endswith("-off") else 20.0, "ms", client)
        if "-quiet-" in client:
            check("CPU per exchange, %d B (host process)" % small, value(client, "cpu/%d" % small), 10.0, "ms", client)
            check("CPU per exchange, %d B (host process)" % large, value(client, "cpu/%d" % large), 10.0, "ms", client)
    return out


README_BEGIN = "<!-- figures: written by tools/bench/compare.sh from docs/performance.md -->"
README_END = "<!-- end of figures -->"


def update_readme(path, figs, rows, info, rounds):
    """Puts the main figures (trace off) between the README's markers."""
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    start, end = text.find(README_BEGIN), text.find(README_END)
    if start < 0 or end < start:
        sys.exit("compare: %s has no %s ... %s" % (path, README_BEGIN, README_END))
    keep = {"beyond/%d" % rows["small"], "beyond/%d" % rows["large"], "perbyte", "cpu/%d" % rows["small"], "wait", "openclose"}
    chosen = {c: f for c, f in figs.items() if c == "pyserial" or c.endswith("-off")}
    head, body = table(chosen, [r for r in rows["all"] if r[0] in keep])
    block = "\n".join([
        README_BEGIN,
        "Measured %s on %s CPUs (%s), load %s, medians of %d rounds, trace off; in brackets the" %
        (info["started"], info["cpus"], info["model"], info["load_start"], rounds),
        "ratio to pyserial in the same run. Every figure, trace on and off, and what sets each:",
        "[docs/performance.md](docs/performance.md).",
        "",
        markdown_table(head, body),
        README_END])
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text[:start] + block + text[end + len(README_END):])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("runs")
    ap.add_argument("--exchanges", type=int, required=True)
    ap.add_argument("--sizes", required=True)
    ap.add_argument("--wait", type=int, required=True)
    ap.add_argument("--wine-version", default="")
    ap.add_argument("--doc")
    ap.add_argument("--readme")
    args = ap.parse_args()
    args.size_list = sorted(int(s) for s in args.sizes.split(","))
    runs_dir = os.path.join(args.runs, "runs")
    figs = collect(runs_dir, args.size_list, args.exchanges)
    if "pyserial" not in figs:
        sys.exit("compare: no pyserial runs in " + runs_dir)
    args.rounds = max(len(os.listdir(os.path.join(runs_dir, "pyserial", k))) for k in os.listdir(os.path.join(runs_dir, "pyserial")))
    try:
        import serial
        args.pyserial_version = serial.__version__
    except ImportError:
        args.pyserial_version = "?"
    info = machine(args.runs)
    hogs = read_number(os.path.join(args.runs, "load.hogs"))
    rows = figure_rows(args.size_list, any(c.startswith("win") for c in figs), int(hogs or 0))
    head, body = table(figs, rows)
    print()
    print("KestrovaSer beside pyserial: medians of %d rounds, (xR) the ratio to pyserial" % args.rounds)
    print_table(head, body)
    print("machine: %s CPUs, %s; load %s -> %s" % (info["cpus"], info["model"], info["load_start"], info["load_end"]))
    goals = targets(figs, args.size_list)
    if goals:
        print("targets:")
        for line in goals:
            print("  " + line)
    if args.doc:
        write_doc(args.doc, head, body, info, args, figs, goals)
        print("written: " + args.doc)
    if args.readme:
        update_readme(args.readme, figs, {"all": rows, "small": args.size_list[0], "large": args.size_list[-1]},
                      info, args.rounds)
        print("written: the figures in " + args.readme)


if __name__ == "__main__":
    main()
