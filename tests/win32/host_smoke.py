#!/usr/bin/python3
"""Runs the real KestrovaSer.dll under Wine from the host programs beside it
(32-bit or 64-bit, as the build is).

    host_smoke.py prefix PREFIX
    host_smoke.py SCENARIO PREFIX BUILD_DIR      SCENARIO: unmapped, pty, linked

`prefix` makes the Wine prefix once. Each scenario clears the log directories
on drive C, runs one host program, and compares its output and the daily log
with what the calls must produce; the pty scenario also reads back the line
speed that the open set on the terminal. Exits 1 on a difference.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios

LINE = re.compile(rb"^(\d\d)/(\d\d)/(\d{4}), \d\d:\d\d:\d\d => (.*)$")


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def run(cmd, env, **kw):
    # Output goes to files, not pipes: the Wine services that a program starts
    # inherit its handles and outlive it, so a pipe would not end with it.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=60, **kw)
        out.seek(0)
        err.seek(0)
        r.stdout = out.read()
        r.stderr = err.read()
    return r


def stop_server(env):
    # wineserver holds a mapped pty as its controlling terminal: end it first.
    run(["wineserver", "-k"], env)
    run(["wineserver", "-w"], env)


def make_prefix(prefix):
    env = wine_env(prefix)
    if os.path.isfile(os.path.join(prefix, "system.reg")):
        return
    os.makedirs(prefix, exist_ok=True)
    run(["wineboot", "-i"], env)
    run(["wineserver", "-w"], env)
    expect(os.path.isdir(os.path.join(prefix, "drive_c", "windows")), "wineboot made no prefix")


def map_port(env, port, device):
    """Maps COMn to a device, or with device None leaves it unmapped."""
    # Wine makes its COMn links when its server starts, so the server is ended
    # (it saves the registry) and the next program starts with the new mapping.
    # Wine leaves the link of a port whose entry is gone, so that goes too.
    key = r"HKLM\Software\Wine\Ports"
    if device is None:
        run(["wine", "reg", "delete", key, "/v", port, "/f"], env)
    else:
        r = run(["wine", "reg", "add", key, "/v", port, "/t", "REG_SZ", "/d", device, "/f"], env)
        expect(r.returncode == 0, f"reg add {port}: {r.stdout!r} {r.stderr!r}")
    stop_server(env)
    if device is None:
        link = os.path.join(env["WINEPREFIX"], "dosdevices", port.lower())
        if os.path.lexists(link):
            os.remove(link)


def clear_drive_c(prefix):
    for name in ("Kestrova", "KestrovaSer"):
        shutil.rmtree(os.path.join(prefix, "drive_c", name), ignore_errors=True)


def host(env, win32_dir, program, *args):
    r = run(["wine", os.path.join(win32_dir, program), *args], env, cwd=win32_dir)
    out = r.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
    print(f"$ {program} {' '.join(args)}  -> exit {r.returncode}")
    for line in out:
        print("  " + line)
    if r.stderr:
        print("  stderr: " + r.stderr.decode("latin-1").strip())
    return r.returncode, out


def log_texts(prefix):
    """The texts of the daily log, each line checked for its form and its file."""
    files = sorted(glob.glob(os.path.join(prefix, "drive_c", "Kestrova", "Serial", "*.log")))
    expect(files, "no daily log was written")
    texts = []
    for path in files:
        data = open(path, "rb").read()
        expect(data.endswith(b"\r\n"), f"{path} does not end in CR LF")
        for raw in data[:-2].split(b"\r\n"):
            m = LINE.match(raw)
            expect(m is not None, f"log line of unexpected form: {raw!r}")
            day, month, year = (int(g) for g in m.groups()[:3])
            expect(os.path.basename(path) == f"{year:04d}{month:02d}{day:02d}.log",
                   f"line dated {day:02d}/{month:02d}/{year} is in {os.path.basename(path)}")
            texts.append(m.group(4))
    return texts


def expect_equal(got, want, what):
    expect(got == want, f"{what}:\n  got  {got!r}\n  want {want!r}")


def scenario_unmapped(prefix, win32_dir):
    env = wine_env(prefix)
    map_port(env, "COM3", None)
    clear_drive_c(prefix)
    code, out = host(env, win32_dir, "kestrova-host.exe", "open", "COM3:9600,N,8,1")
    stop_server(env)
    expect_equal(code, 0, "exit status")
    expect_equal(out, ['IniComm("COM3:9600,N,8,1") = 0', "stack ok"], "output")
    expect_equal(log_texts(prefix), [
        b"Entrando em IniComm(COM3:9600,N,8,1)",
        b"IniComm Erro: N\xe3o foi poss\xedvel criar nComDev",
    ], "daily log")


def scenario_linked(prefix, win32_dir):
    env = wine_env(prefix)
    map_port(env, "COM4", None)
    clear_drive_c(prefix)
    code, out = host(env, win32_dir, "kestrova-linked.exe", "COM4:4800,E,7,2")
    stop_server(env)
    expect_equal(code, 0, "exit status")
    expect_equal(out, ['IniComm("COM4:4800,E,7,2") = 0'], "output")
    expect_equal(log_texts(prefix), [
        b"Entrando em IniComm(COM4:4800,E,7,2)",
        b"IniComm Erro: N\xe3o foi poss\xedvel criar nComDev",
    ], "daily log")


def scenario_pty(prefix, win32_dir):
    env = wine_env(prefix)
    master, slave = os.openpty()
    try:
        map_port(env, "COM1", os.ttyname(slave))
        clear_drive_c(prefix)
        code, out = host(env, win32_dir, "kestrova-host.exe",
                         "open", "COM1:2400,O,7,2", "close", "open2", "COM1:1200,N,8,1", "close")
        attrs = termios.tcgetattr(slave)
        stop_server(env)
    finally:
        map_port(env, "COM1", None)
        os.close(master)
        os.close(slave)
    expect_equal(code, 0, "exit status")
    expect_equal(out, [
        'IniComm("COM1:2400,O,7,2") = 1',
        "EndComm() = 1",
        'IniComm2("COM1:1200,N,8,1") = 1',
        "EndComm() = 1",
        "stack ok",
    ], "output")
    # A Linux pty keeps the speed but forces 8 data bits and no parity, so the
    # speed is what can be read back: that of the last open.
    expect_equal((attrs[4], attrs[5]), (termios.B1200, termios.B1200), "line speed (in, out)")
    expect_equal(log_texts(prefix), [
        b"Entrando em IniComm(COM1:2400,O,7,2)",
        b"IniComm OK",
        b"Entrando em EndComm()",
        b"EndComm() : OK",
        b"Entrando em IniComm(COM1:1200,N,8,1)",
        b"IniComm OK",
        b"Entrando em EndComm()",
        b"EndComm() : OK",
    ], "daily log")


SCENARIOS = {"unmapped": scenario_unmapped, "linked": scenario_linked, "pty": scenario_pty}


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "prefix":
            make_prefix(argv[2])
        elif len(argv) == 4 and argv[1] in SCENARIOS:
            expect(os.path.isfile(os.path.join(argv[2], "system.reg")), f"no Wine prefix in {argv[2]}")
            SCENARIOS[argv[1]](argv[2], argv[3])
        else:
            print(__doc__)
            return 2
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED: {failure}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
