#!/usr/bin/env python3
"""The Python binding's own rules, over a stand-in library that records calls
(stub_library.c): texts as Latin-1 bytes, results, the with block's close, and
the rule that finds the library.

    python_binding_test.py STUB_DIR BINDING_DIR

STUB_DIR holds the stand-in as libKestrovaSer.so.4 (on LD_LIBRARY_PATH for the
test of the platform's name); BINDING_DIR holds kestrovaser.py.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

STUB_DIR, BINDING_DIR = sys.argv[1], sys.argv[2]
STUB = os.path.join(STUB_DIR, "libKestrovaSer.so.4")
sys.path.insert(0, BINDING_DIR)
import kestrovaser  # noqa: E402


class Stub:
    """The stand-in's controls, in the one copy of it this process loads."""

    def __init__(self):
        self.lib = kestrovaser.load(STUB)
        self.lib.StubCalls.restype = ctypes.c_char_p
        self.lib.StubSetResult.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.lib.StubSetReply.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def reset(self):
        self.lib.StubReset()

    def result(self, name, value):
        self.lib.StubSetResult(name.encode(), value)

    def reply(self, data):
        self.lib.StubSetReply(data, len(data))

    def calls(self):
        return self.lib.StubCalls().decode().splitlines()


STUB_LIB = Stub()


class ConnectionTest(unittest.TestCase):
    def setUp(self):
        STUB_LIB.reset()

    def connect(self, **kw):
        return kestrovaser.Connection("COM1:9600,N,8,1", library=STUB_LIB.lib, **kw)

    def test_exchange_in_a_with_block_passes_latin1_bytes_and_closes(self):
        STUB_LIB.reply(b"1,99 \xe0 vista")
        with self.connect() as link:
            self.assertTrue(link.busy(1))
            self.assertTrue(link.send("PRE\xc7O"))
            self.assertTrue(link.send(b"\x01\xff"))
            self.assertEqual(link.receive(5), b"1,99 \xe0 vista")
        self.assertFalse(link.is_open)
        self.assertEqual(STUB_LIB.calls(), [
            "IniComm 43 4F 4D 31 3A 39 36 30 30 2C 4E 2C 38 2C 31",
            "SerialBusy 1",
            "EnvComm 50 52 45 C7 4F",
            "EnvComm 01 FF",
            "RecComm 5",
            "EndComm",
        ])

    def test_dtr_low_opens_with_inicomm2(self):
        with self.connect(dtr=False):
            pass
        self.assertEqual([c.split()[0] for c in STUB_LIB.calls()], ["IniComm2", "EndComm"])

    def test_failed_calls_give_false_none_and_a_refused_open_raises(self):
        for name in ("SerialBusy", "EnvComm", "RecComm"):
            STUB_LIB.result(name, 0)
        STUB_LIB.reply(b"PARTIAL")
        with self.connect() as link:
            self.assertIs(link.busy(0), False)
            self.assertIs(link.send("X"), False)
            self.assertIsNone(link.receive(1))
        STUB_LIB.reset()
        STUB_LIB.result("IniComm", 0)
        with self.assertRaises(kestrovaser.KestrovaError):
            self.connect()
        self.assertEqual(STUB_LIB.calls(), ["IniComm 43 4F 4D 31 3A 39 36 30 30 2C 4E 2C 38 2C 31"])

    def test_reply_ends_at_its_first_zero_byte(self):
        STUB_LIB.reply(b"AB\x00CD")
        with self.connect() as link:
            self.assertEqual(link.receive(5), b"AB")
        STUB_LIB.reply(b"")
        with self.connect() as link:
            self.assertEqual(link.receive(5), b"")

    def test_an_error_in_the_block_still_closes_once(self):
        with self.assertRaises(RuntimeError):
            with self.connect() as link:
                raise RuntimeError("host fault")
        self.assertEqual(STUB_LIB.calls()[-1], "EndComm")
        link.close()
        self.assertEqual(STUB_LIB.calls().count("EndComm"), 1)
        with self.assertRaises(ValueError):
            link.send("late")
        self.assertNotIn("EnvComm", " ".join(STUB_LIB.calls()))

    def test_texts_the_library_cannot_take_are_refused_before_the_call(self):
        cases = [
            ("a zero byte", "A\x00B", ValueError),
            ("a zero byte in bytes", b"A\x00", ValueError),
            ("outside Latin-1", "\u20ac 5", UnicodeEncodeError),
            ("not a text", 42, TypeError),
        ]
        with self.connect() as link:
            for what, text, error in cases:
                with self.subTest(what):
                    with self.assertRaises(error):
                        link.send(text)
            for seconds, error in ((2 ** 31, ValueError), (1.5, TypeError), (True, TypeError)):
                with self.subTest(seconds=seconds):
                    with self.assertRaises(error):
                        link.receive(seconds)
        self.assertEqual([c.split()[0] for c in STUB_LIB.calls()], ["IniComm", "EndComm"])


class LibraryRuleTest(unittest.TestCase):
    """load(): the path given, else the library carried beside the module, else
    KESTROVA_LIBRARY, else the platform's name. Each case runs in a fresh
    interpreter, so what one loads cannot help another."""

    @classmethod
    def setUpClass(cls):
        # The module as a wheel installs it: a folder with the library inside.
        cls.temp = tempfile.TemporaryDirectory()
        cls.carried = os.path.join(cls.temp.name, "kestrovaser")
        os.mkdir(cls.carried)
        shutil.copy(os.path.join(BINDING_DIR, "kestrovaser.py"), os.path.join(cls.carried, "__init__.py"))
        cls.carried_lib = os.path.join(cls.carried, "libKestrovaSer.so.4")
        shutil.copy(STUB, cls.carried_lib)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def which(self, path_arg, env_value, ld_path, binding_dir=BINDING_DIR):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env.pop(kestrovaser.ENV_LIBRARY, None)
        env["LD_LIBRARY_PATH"] = ld_path
        if env_value is not None:
            env[kestrovaser.ENV_LIBRARY] = env_value
        code = ("import sys; sys.path.insert(0, %r); import kestrovaser\n"
                "try:\n"
                "    lib = kestrovaser.load(%r)\n"
                "    print('loaded', lib._name)\n"
                "except kestrovaser.KestrovaError as e:\n"
                "    print('error', e)\n" % (binding_dir, path_arg))
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def test_rule(self):
        missing = os.path.join(STUB_DIR, "no-such-library.so")
        cases = [
            ("the path given wins over the variable", STUB, missing, "", "loaded " + STUB),
            ("the variable wins over the platform's name", None, missing, STUB_DIR, "error KestrovaSer not loaded: " + missing),
            ("the variable alone", None, STUB, "", "loaded " + STUB),
            ("the platform's name on the loader's path", None, None, STUB_DIR, "loaded libKestrovaSer.so.4"),
        ]
        for what, path_arg, env_value, ld_path, want in cases:
            with self.subTest(what):
                self.assertTrue(self.which(path_arg, env_value, ld_path).startswith(want))
        carried_cases = [
            ("the carried library wins over the variable", None, os.path.join(STUB_DIR, "none.so"), "",
             "loaded " + self.carried_lib),
            ("the path given wins over the carried library", STUB, None, "", "loaded " + STUB),
        ]
        for what, path_arg, env_value, ld_path, want in carried_cases:
            with self.subTest(what):
                got = self.which(path_arg, env_value, ld_path, binding_dir=self.temp.name)
                self.assertEqual(got, want)

    def test_nothing_found_names_every_name_tried(self):
        got = self.which(None, None, "")
        self.assertTrue(got.startswith("error KestrovaSer not loaded: libKestrovaSer.so.4: "), got)
        self.assertIn("; libKestrovaSer.so: ", got)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
