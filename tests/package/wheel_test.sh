#!/usr/bin/env bash
# The Python wheels as a Python host author meets them: tools/package.sh makes
# the three (--no-build, from build/linux, build/win32, build/win64); each holds
# the binding as the package kestrovaser and the library of its platform; the
# Linux one is installed with pip into a fresh venv, offline, and the README's
# Python example runs from another folder against kestrova-sim, which starts it
# with the port set and nothing else (no library path, no KESTROVA_LIBRARY).
#   wheel_test.sh   (KESTROVA_SOURCE_DIR, KESTROVA_SIM)
set -euo pipefail
export LC_ALL=C
src=${KESTROVA_SOURCE_DIR:?KESTROVA_SOURCE_DIR names the source tree}
sim=${KESTROVA_SIM:?KESTROVA_SIM names kestrova-sim}
python=${KESTROVA_PYTHON:-/usr/bin/python3}
version=$(sed -nE 's/^project\(KestrovaSer VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wheel-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "packing the wheels"
bash "$src/tools/package.sh" --no-build --dist "$work/dist" wheel || fail "tools/package.sh wheel failed"

# Each wheel: its tags, and the binding with the library of its platform inside.
for plat in linux_x86_64 win32 win_amd64; do
    whl=$work/dist/kestrovaser-$version-py3-none-$plat.whl
    [ -f "$whl" ] || fail "no $(basename "$whl") in dist: $(ls "$work/dist")"
    case $plat in
    linux_x86_64) library=libKestrovaSer.so.4 format='elf64-x86-64' ;;
    win32) library=KestrovaSer.dll format='pei-i386' ;;
    win_amd64) library=KestrovaSer.dll format='pei-x86-64' ;;
    esac
    mkdir "$work/$plat"
    unzip -q "$whl" -d "$work/$plat"
    (cd "$work/$plat" && find kestrovaser -type f | sort) >"$work/$plat.files"
    printf '%s\n' "kestrovaser/$library" kestrovaser/__init__.py | sort | diff - "$work/$plat.files" >&2 ||
        fail "$plat wheel: the package holds other files"
    cmp -s "$work/$plat/kestrovaser/__init__.py" "$src/bindings/python/kestrovaser.py" ||
        fail "$plat wheel: the package is not bindings/python/kestrovaser.py"
    objdump -f "$work/$plat/kestrovaser/$library" 2>/dev/null | grep -c "file format $format\$" >/dev/null ||
        fail "$plat wheel: $library is not $format"
    grep -qx "Tag: py3-none-$plat" "$work/$plat/kestrovaser-$version.dist-info/WHEEL" ||
        fail "$plat wheel: WHEEL says $(grep Tag "$work/$plat/kestrovaser-$version.dist-info/WHEEL")"
done

echo "venv: pip install --no-index kestrovaser-$version-py3-none-linux_x86_64.whl"
"$python" -m venv "$work/venv" >"$work/venv.log" 2>&1 || fail "no venv: $(cat "$work/venv.log")"
"$work/venv/bin/pip" install --no-index --disable-pip-version-check -q \
    "$work/dist/kestrovaser-$version-py3-none-linux_x86_64.whl" >"$work/pip.log" 2>&1 ||
    fail "pip install failed: $(cat "$work/pip.log")"

# The README's first Python example, run from a folder of its own.
mkdir "$work/elsewhere" "$work/home"
awk '/^```python$/ { on = 1; next } on && /^```$/ { exit } on' "$src/README.md" >"$work/elsewhere/readme_example.py"
grep -q 'import kestrovaser' "$work/elsewhere/readme_example.py" || fail "no Python example in README.md"
echo "exchange: the README's Python example under kestrova-sim"
status=0
(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work/home" timeout -k 5 60 \
    "$sim" --answer ack+reply:PONG --log "$work/device.log" -- "$work/venv/bin/python" readme_example.py) \
    >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "the example under kestrova-sim: status $status: $(cat "$work/out" "$work/err")"
[ "$(cat "$work/out")" = "b'PONG'" ] || fail "the example printed: $(cat "$work/out" "$work/err")"
grep -qxF 'FRAME "PING" bcc ok' "$work/device.log" || fail "the device saw no PING: $(cat "$work/device.log")"
[ -n "$(find "$work/home" -name "$(date +%Y%m%d).log")" ] || fail "no day's log under the default drive C"
echo "wheels: three made, the Linux one installed and used from a venv"
