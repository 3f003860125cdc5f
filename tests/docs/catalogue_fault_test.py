#!/usr/bin/env python3
"""The catalogue check fails on a planted fault: a copy of the sources with a
new log text (logged through a helper) and a copy of the catalogue with one
message dropped and a text the library does not write. Each must be named.

  catalogue_fault_test.py SOURCE_ROOT
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
check = pathlib.Path(__file__).with_name("check_log_catalogue.py")

with tempfile.TemporaryDirectory() as tmp:
    tmp = pathlib.Path(tmp)
    for folder in ("comm", "link", "transport", "diag", "core", "docs"):
        shutil.copytree(root / folder, tmp / folder)
    helper = tmp / "diag" / "planted.cpp"
    helper.write_text('#include "diag/diag.h"\n'
                      'static void Say(int code, const char* text) { (void)code; LogLine(text); }\n'
                      'void Planted(void) { Say(1, "Aviso: plantado \\xE0 m\\xE3o"); }\n')
    catalogue = tmp / "docs" / "log-messages.md"
    text = catalogue.read_text("utf-8")
    dropped = "### `RecComm OK: Rx = %s`\n"
    assert dropped in text, "the catalogue lost the line this test drops"
    catalogue.write_text(text.replace(dropped, "") + "\n### `RecComm OK: texto velho`\n", "utf-8")

    run = subprocess.run([sys.executable, str(check), str(tmp)], capture_output=True, text=True)
    print(run.stdout, end="")
    expected = ["missing from log-messages.md: Aviso: plantado à mão",
                "missing from log-messages.md: RecComm OK: Rx = %s",
                "the library writes no such text: RecComm OK: texto velho"]
    absent = [e for e in expected if e not in run.stdout]
    if run.returncode != 1 or absent:
        print(f"FAILED: status {run.returncode}, not reported: {absent}")
        sys.exit(1)
print("the planted faults are reported")
