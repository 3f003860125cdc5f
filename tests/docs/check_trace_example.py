#!/usr/bin/env python3
"""The decoded example of docs/trace-format.md holds: its trace, written as the
library writes it (CR LF after every 20th entry), is decoded by kestrova-trace
into exactly the output the guide shows.

  check_trace_example.py KESTROVA_TRACE GUIDE
"""
import re
import subprocess
import sys

tool, guide = sys.argv[1], sys.argv[2]
text = open(guide, encoding="utf-8").read()
example = text.split("## A decoded example", 1)[1]
trace = re.search(r"```\n(.*?)```", example, flags=re.S).group(1)
shown = text.split("For the example above it prints:", 1)[1]
expected = re.search(r"```\n(.*?)```", shown, flags=re.S).group(1)

lines = trace.split("\n")[:-1]
for line in lines[:-1]:
    if len(line) != 80:
        sys.exit(f"FAILED: a full trace line is 80 characters, the guide's has {len(line)}: {line!r}")
data = "\r\n".join(lines).encode("ascii")
run = subprocess.run([tool], input=data, capture_output=True)
actual = run.stdout.decode("utf-8")
# The exit status is the verdict: 1 when the summary counts a failure.
failures = re.search(r"^  failures: +(\d+)$", expected, flags=re.M)
want_status = 1 if failures and int(failures.group(1)) > 0 else 0
if run.returncode != want_status or actual != expected:
    print(f"FAILED: kestrova-trace (status {run.returncode}) prints:\n{actual}{run.stderr.decode()}"
          f"the guide shows:\n{expected}")
    sys.exit(1)
print("the guide's trace example decodes as the guide shows")
