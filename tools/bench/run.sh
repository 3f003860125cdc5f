#!/usr/bin/env bash
# Runs every benchmark and prints its figures: the library's hot paths over
# the simulated platform (build/native/bench/kestrova_bench, Google Benchmark),
# then a table of nanoseconds per input byte and how each grows with its input,
# then kestrova-report on a 100 MB day (time and peak memory), then the round trip of the real DLL under Wine (tools/bench/wine_roundtrip.sh).
#
#   tools/bench/run.sh [--no-wine] [N] [-- BENCHMARK-ARGS...]
#
# N is the number of Wine exchanges (default 50). Arguments after -- go to the
# benchmark program (e.g. --benchmark_filter=Frame). Builds the native preset
# first (and needs the win32 preset built for the Wine part). Prints figures,
# asserts none; CI builds the benchmarks but does not run them. (Google
# Benchmark's warning that it "was built as DEBUG" is about Debian's build of
# that library, not about this code, which the preset builds optimised.)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=1
n=50
bench_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --no-wine) wine=0 ;;
    --help | -h) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; bench_args=("$@"); break ;;
    *)
        if [[ $1 =~ ^[0-9]+$ ]]; then n=$1; else echo "usage: $0 [--no-wine] [N] [-- BENCHMARK-ARGS...]" >&2; exit 2; fi
        ;;
    esac
    shift
done

bench=$root/build/native/bench/kestrova_bench
echo "building the native preset (build/native) ..."
(cd "$root" && cmake --preset native >/dev/null && cmake --build --preset native -j 8 --target kestrova_bench kestrova_report_bench >/dev/null)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "running $bench (about a minute) ..."
"$bench" --benchmark_out="$out/bench.json" --benchmark_out_format=json "${bench_args[@]}"

# ns per byte of each benchmark with a byte count, and its growth from the
# smallest input to the largest: near 1 means linear in the input.
/usr/bin/python3 - "$out/bench.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
groups = {}
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred") or not r.get("bytes"):
        continue
    base = r["name"].split("/")[0] + "".join("/" + p for p in r["name"].split("/")[2:])
    ns = r["real_time"] * scale[r["time_unit"]]
    groups.setdefault(base, []).append((int(r["bytes"]), ns))
print()
print("%-22s %10s %14s %12s   %s" % ("benchmark", "bytes", "ns/op", "ns/byte", "growth"))
for base, points in groups.items():
    points.sort()
    for b, ns in points:
        print("%-22s %10d %14.0f %12.2f" % (base, b, ns, ns / b))
    (b0, t0), (b1, t1) = points[0], points[-1]
    if len(points) > 1:
        print("%-22s %s" % ("", "from %d to %d bytes: time x%.1f for input x%.0f (ns/byte %.2f -> %.2f)"
                            % (b0, b1, t1 / t0, b1 / b0, t0 / b0, t1 / b1)))
PY

echo
echo "kestrova-report on a 100 MB day ..."
"$root/build/native/bench/kestrova_report_bench" 100

if [ "$wine" = 1 ]; then
    echo
    if [ -f "$root/build/win32/kestrova-host.exe" ]; then
        bash "$root/tools/bench/wine_roundtrip.sh" "$n"
    else
        echo "no build/win32/kestrova-host.exe: the Wine round trip is skipped (cmake --preset win32 && cmake --build --preset win32)"
    fi
fi
