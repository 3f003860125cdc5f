"""KestrovaSer for Python hosts, on ctypes.

    import kestrovaser
    with kestrovaser.Connection("COM1:9600,N,8,1") as link:
        if link.busy(1) and link.send("PRE\xc7O"):
            reply = link.receive(5)          # the reply's bytes, or None

Bitness: a 32-bit Python loads the 32-bit KestrovaSer.dll, a 64-bit Python the
64-bit one; the other fails to load (Windows error 193) and load() says so.

The library is found by this rule, first match wins:
  1. the path given to load() or Connection(..., library=PATH);
  2. the library carried beside this module (the wheel's: KestrovaSer.dll on
     Windows, libKestrovaSer.so.4 elsewhere, in the kestrovaser folder);
  3. the environment variable KESTROVA_LIBRARY (a path);
  4. the platform's name: KestrovaSer.dll on Windows (the DLL search order:
     the program's folder, the system folders, PATH), libKestrovaSer.so.4 and
     then libKestrovaSer.so elsewhere (the dynamic loader's search:
     LD_LIBRARY_PATH, the rpath, the system's library folders).

Texts cross the library as Latin-1 bytes: pass bytes, or a str, which is
encoded as Latin-1 (a character outside Latin-1 raises UnicodeEncodeError).
A text holding a zero byte raises ValueError: the library would see it end
there. receive() gives the reply's bytes up to its first zero byte, as a C host
reads them.

The library keeps one connection per process: open one Connection at a time,
from one thread. Every call's reason for a failure is in the day's log,
c:\\Kestrova\\Serial\\YYYYMMDD.log (on Linux <drive C>/Kestrova/Serial/, the
folder named by KESTROVA_DRIVE_C); day_log_path() names it as on this machine.
When a call returns 0, the lines it wrote there are kept: a refused open
raises KestrovaError with them (its log_path and log_lines), and after a busy
check, send or receive that failed the connection's last_log_path and
last_log_lines hold them (empty after a call that succeeded).
"""

import ctypes
import os
import struct
import sys
import time

__all__ = ["REPLY_SIZE", "KestrovaError", "load", "day_log_path", "Connection"]

# Room RecComm needs for a reply: the longest text a frame carries (13997
# bytes) and its terminating zero byte.
REPLY_SIZE = 13998

ENV_LIBRARY = "KESTROVA_LIBRARY"

if sys.platform == "win32":
    # stdcall exports. On 64-bit Windows there is one calling convention and
    # WinDLL is the same as CDLL.
    _Loader = ctypes.WinDLL
    _PLATFORM_NAMES = ("KestrovaSer.dll",)
else:
    _Loader = ctypes.CDLL
    _PLATFORM_NAMES = ("libKestrovaSer.so.4", "libKestrovaSer.so")

# Each export: its result and argument types, as include/KestrovaSer.h declares them.
_PROTOTYPES = {
    "SerialBusy": (ctypes.c_int, [ctypes.c_int]),
    "IniComm": (ctypes.c_int, [ctypes.c_char_p]),
    "IniComm2": (ctypes.c_int, [ctypes.c_char_p]),
    "EndComm": (ctypes.c_int, []),
    "RecComm": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
    "EnvComm": (ctypes.c_int, [ctypes.c_char_p]),
}


class KestrovaError(OSError):
    """The library could not be loaded, or a connection could not be opened
    (then log_path and log_lines: the day's log and the lines the open wrote)."""

    def __init__(self, message, log_path=None, log_lines=()):
        super().__init__(message)
        self.log_path = log_path
        self.log_lines = list(log_lines)


def day_log_path():
    """Today's log, as the library names it on this machine: on Windows
    c:\\Kestrova\\Serial\\YYYYMMDD.log, elsewhere under drive C, the folder
    KESTROVA_DRIVE_C names (else $XDG_STATE_HOME/kestrova/drive_c, else
    ~/.local/state/kestrova/drive_c)."""
    day = time.localtime()
    name = "%04d%02d%02d.log" % (day.tm_year, day.tm_mon, day.tm_mday)
    if sys.platform == "win32":
        return "c:\\Kestrova\\Serial\\" + name
    drive = os.environ.get("KESTROVA_DRIVE_C")
    if not drive:
        state = os.environ.get("XDG_STATE_HOME", "")
        if state.startswith("/"):
            drive = os.path.join(state, "kestrova", "drive_c")
        else:
            home = os.environ.get("HOME")
            if not home:
                import pwd
                home = pwd.getpwuid(os.getuid()).pw_dir
            drive = os.path.join(home, ".local", "state", "kestrova", "drive_c")
    return os.path.abspath(os.path.join(drive, "Kestrova", "Serial", name))


class _LogMark:
    """Where the day's log ends before a call, to read the lines it writes."""

    def __init__(self):
        self.path = day_log_path()
        try:
            self.start = os.path.getsize(self.path)
        except OSError:
            self.start = 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                data = f.read()
        except OSError:
            return []
        return [line.rstrip(b"\r").decode("latin-1") for line in data.split(b"\n") if line.rstrip(b"\r")]


def _bitness():
    return struct.calcsize("P") * 8


def _carried():
    here = os.path.dirname(os.path.abspath(__file__))
    return [p for p in (os.path.join(here, n) for n in _PLATFORM_NAMES) if os.path.isfile(p)]


def _candidates(path):
    if path:
        return [os.fspath(path)]
    carried = _carried()
    if carried:
        return carried[:1]
    from_env = os.environ.get(ENV_LIBRARY)
    if from_env:
        return [from_env]
    return list(_PLATFORM_NAMES)


def load(path=None):
    """Loads the library by the rule above and declares its six calls.

    Returns the ctypes library object; raises KestrovaError when none loads."""
    errors = []
    for name in _candidates(path):
        try:
            lib = _Loader(name)
        except OSError as e:
            errors.append("%s: %s" % (name, e))
            continue
        for export, (result, args) in _PROTOTYPES.items():
            fn = getattr(lib, export)
            fn.restype = result
            fn.argtypes = args
        return lib
    hint = ""
    if sys.platform == "win32" and any("193" in e for e in errors):
        hint = " (a %d-bit Python needs the %d-bit KestrovaSer.dll)" % (_bitness(), _bitness())
    raise KestrovaError("KestrovaSer not loaded%s: %s" % (hint, "; ".join(errors)))


def _latin1(text, what):
    if isinstance(text, str):
        data = text.encode("latin-1")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError("%s must be bytes or str, not %s" % (what, type(text).__name__))
    if b"\0" in data:
        raise ValueError("%s holds a zero byte, where the library would see it end" % what)
    return data


def _seconds(value, what):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int of seconds" % what)
    if not -(2 ** 31) <= value < 2 ** 31:
        raise ValueError("%s does not fit a 32-bit int" % what)
    return value


class Connection:
    """The process's one connection: opened here, closed by close() or at the
    end of a with block.

    settings: "COMn:speed,parity,databits,stopbits", e.g. "COM1:9600,N,8,1".
    dtr: True opens with IniComm (raises DTR), False with IniComm2 (leaves it low).
    library: a path to the library, or a library object from load()."""

    def __init__(self, settings, dtr=True, library=None):
        self._lib = library if isinstance(library, ctypes.CDLL) else load(library)
        self._open = False
        self.last_log_path = None
        self.last_log_lines = []
        data = _latin1(settings, "settings")
        mark = _LogMark()
        opened = (self._lib.IniComm if dtr else self._lib.IniComm2)(data)
        if opened != 1:
            lines = mark.lines()
            raise KestrovaError(
                "%s(%r) failed; the day's log (%s) says: %s" % (
                    "IniComm" if dtr else "IniComm2", data, mark.path, " | ".join(lines) or "nothing"),
                mark.path, lines)
        self._open = True

    def _call(self, fn, *args):
        """One call; on 0, the lines it wrote to the day's log are kept."""
        mark = _LogMark()
        result = fn(*args)
        if result == 1:
            self.last_log_path, self.last_log_lines = None, []
        else:
            self.last_log_path, self.last_log_lines = mark.path, mark.lines()
        return result

    @property
    def is_open(self):
        return self._open

    def _check_open(self):
        if not self._open:
            raise ValueError("the connection is closed")

    def busy(self, timeout_seconds):
        """SerialBusy: True when the device's DSR was on within the time-out."""
        self._check_open()
        return self._call(self._lib.SerialBusy, _seconds(timeout_seconds, "timeout_seconds")) == 1

    def send(self, text):
        """EnvComm: True when the device acknowledged the frame."""
        self._check_open()
        return self._call(self._lib.EnvComm, _latin1(text, "text")) == 1

    def receive(self, timeout_seconds):
        """RecComm: the reply's bytes, or None when no good reply came in time."""
        self._check_open()
        out = ctypes.create_string_buffer(REPLY_SIZE)
        if self._call(self._lib.RecComm, _seconds(timeout_seconds, "timeout_seconds"), out) != 1:
            return None
        return out.value

    def close(self):
        """EndComm, once; later calls do nothing."""
        if self._open:
            self._open = False
            self._lib.EndComm()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
