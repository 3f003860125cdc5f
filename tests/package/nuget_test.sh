#!/usr/bin/env bash
# The NuGet package as a C# host author meets it: tools/package.sh makes it
# (--no-build, from build/linux, build/win32, build/win64), nuget installs it
# from a local feed offline, each native library is the right one for its
# folder, and a host built with mcs against the package's assembly runs under
# mono against kestrova-sim. Mono takes no library from runtimes/, so the host
# gets runtimes/linux-x64/native/libKestrovaSer.so beside it, as its author's
# build would copy it.
#   nuget_test.sh   (KESTROVA_SOURCE_DIR, KESTROVA_SIM)
set -euo pipefail
export LC_ALL=C
src=${KESTROVA_SOURCE_DIR:?KESTROVA_SOURCE_DIR names the source tree}
sim=${KESTROVA_SIM:?KESTROVA_SIM names kestrova-sim}
version=$(sed -nE 's/^project\(KestrovaSer VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-nuget-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home  # nuget writes its settings under HOME
mkdir "$HOME"

echo "packing the NuGet package"
bash "$src/tools/package.sh" --no-build --dist "$work/feed" nuget || fail "tools/package.sh nuget failed"
[ -f "$work/feed/KestrovaSer.$version.nupkg" ] || fail "no KestrovaSer.$version.nupkg: $(ls "$work/feed")"
echo "nuget install KestrovaSer from the feed"
nuget install KestrovaSer -Version "$version" -Source "$work/feed" -OutputDirectory "$work/packages" \
    -NonInteractive >"$work/install.log" 2>&1 || fail "nuget install failed: $(cat "$work/install.log")"
pkg=$work/packages/KestrovaSer.$version
[ -d "$pkg" ] || fail "nuget installed: $(ls "$work/packages")"

# Each native library in its runtime's folder, of that runtime's machine.
while read -r file format; do
    [ -f "$pkg/$file" ] || fail "the package lacks $file"
    objdump -f "$pkg/$file" 2>/dev/null | grep -c "file format $format\$" >/dev/null || fail "$file is not $format"
done <<LIST
runtimes/win-x86/native/KestrovaSer.dll pei-i386
runtimes/win-x64/native/KestrovaSer.dll pei-x86-64
runtimes/linux-x64/native/libKestrovaSer.so elf64-x86-64
LIST
assembly=$pkg/lib/net45/Kestrova.KestrovaSer.dll
[ -f "$assembly" ] || fail "the package lacks lib/net45/Kestrova.KestrovaSer.dll"

echo "host: mcs -r:Kestrova.KestrovaSer.dll Example.cs"
mkdir "$work/host"
mcs -warnaserror+ -r:"$assembly" -out:"$work/host/Example.exe" "$src/bindings/csharp/Example.cs" >"$work/mcs.log" 2>&1 ||
    fail "the host does not build against the package's assembly: $(cat "$work/mcs.log")"
cp "$assembly" "$pkg/runtimes/linux-x64/native/libKestrovaSer.so" "$work/host/"
mkdir "$work/drive"
echo "exchange: kestrova-sim -- mono Example.exe COM1:9600,N,8,1 PING"
status=0
(cd "$work/host" && KESTROVA_DRIVE_C=$work/drive timeout -k 5 90 "$sim" --answer ack+reply:PONG \
    --log "$work/device.log" -- mono Example.exe COM1:9600,N,8,1 PING) >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "the host under kestrova-sim: status $status: $(cat "$work/out" "$work/err")"
printf '%s\n' "IniComm = 1" "SerialBusy = 1" "EnvComm = 1" "RecComm = 1 reply 50 4F 4E 47" "EndComm = 1" |
    diff - "$work/out" >&2 || fail "unexpected output of the host"
grep -qxF 'FRAME "PING" bcc ok' "$work/device.log" || fail "the device saw no PING: $(cat "$work/device.log")"
echo "NuGet package: installed from a feed, its host ran under mono"
