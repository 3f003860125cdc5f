#!/usr/bin/env bash
# A release package works from what it holds alone: tools/package.sh packs the
# build as it is (--no-build) into an empty folder, the package is unpacked into
# another, and an exchange runs against kestrova-sim from the unpacked files:
#   win32, win64  kestrova-host.exe and KestrovaSer.dll from bin/, under Wine; a
#                 host linked with lld-link against lib/KestrovaSer.lib and one
#                 linked with MinGW against lib/libKestrovaSer.a, both from
#                 include/; the C example built by a MinGW cross host with
#                 pkg-config and with find_package; the COFF library's members
#                 are checked one by one
#   linux         bin/kestrova-host and lib/libKestrovaSer.so, then the Python
#                 binding's example, against the package's own bin/kestrova-sim
# Each exchange must show on the device's side (the frame PING with a good
# check byte, the host's ACK of the reply PONG) and in the day's log.
#
#   package_test.sh win32|win64|linux
# Needs KESTROVA_SOURCE_DIR, KESTROVA_WINE_ENV (the Wine harness, whose device
# functions serve the Linux test too), KESTROVA_MODEM_DIR (the modem-line
# interposer, which stands in for a real cable's modem lines on the device's
# pseudo-terminal) and, for Windows, KESTROVA_SIM.
set -euo pipefail
export LC_ALL=C

pkg=${1:?usage: package_test.sh win32|win64|linux}
src=${KESTROVA_SOURCE_DIR:?KESTROVA_SOURCE_DIR names the source tree}
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -nE 's/^project\(KestrovaSer VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
case $pkg in
win32 | win64) name=KestrovaSer-$version-$pkg; archive=$name.zip ;;
linux) name=KestrovaSer-$version-linux-x86_64; archive=$name.tar.gz ;;
*) echo "usage: package_test.sh win32|win64|linux" >&2; exit 2 ;;
esac

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-package.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# shellcheck source=../wine/harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

echo "packing $pkg"
bash "$src/tools/package.sh" --no-build --dist "$work/dist" "$pkg" || fail "tools/package.sh $pkg failed"
[ "$(ls "$work/dist")" = "$archive" ] || fail "dist holds $(ls "$work/dist"), want $archive"

mkdir "$work/unpacked" "$work/cwd"
case $archive in
*.zip) unzip -q "$work/dist/$archive" -d "$work/unpacked" ;;
*) tar -xzf "$work/dist/$archive" -C "$work/unpacked" ;;
esac
[ "$(ls -A "$work/unpacked")" = "$name" ] || fail "the package does not unpack into one folder $name"
root=$work/unpacked/$name
# Nothing at the tree's root but the usual folders.
top=$(cd "$root" && ls -A | tr '\n' ' ')
want_top="bin include lib share "
[ "$top" = "$want_top" ] || fail "the package's root holds '$top', want '$want_top'"
echo "unpacked: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"

# expect_exchange DEVICE-LOG DAILY-LOG COUNT: the device saw COUNT exchanges of
# PING and PONG, and the day's log has COUNT good receives.
expect_exchange() {
    local frames acks oks
    frames=$(grep -cxF 'FRAME "PING" bcc ok' "$1" || true)
    acks=$(grep -cxF 'HOST ACK' "$1" || true)
    [ "$frames" = "$3" ] && [ "$acks" = "$3" ] ||
        fail "the device saw $frames PING frames and $acks ACKs, want $3 each: $(cat "$1")"
    [ -f "$2" ] || fail "no daily log $2"
    oks=$(grep -c $'=> RecComm OK: Rx = <02>PONG<03><17>\r$' "$2" || true)
    [ "$oks" = "$3" ] || fail "the day's log has $oks good receives, want $3: $(cat -v "$2")"
}

# What kestrova-host prints for the exchange it makes here.
host_args=(open COM1:9600,N,8,1 busy 1 send PING recv 5 close)
host_output=('IniComm("COM1:9600,N,8,1") = 1' "SerialBusy(1) = 1" 'EnvComm("PING") = 1' 'RecComm(5) = 1 out="PONG"'
    "EndComm() = 1" "stack ok")

# expect_output FILE LINE...: the program printed exactly these lines.
expect_output() {
    local file=$1
    shift
    printf '%s\n' "$@" >"$file.expected"
    diff "$file.expected" "$file" >&2 || fail "unexpected output of $(basename "$file")"
}

if [ "$pkg" = linux ]; then
    export KESTROVA_SIM=$root/bin/kestrova-sim
    KWINE_DIR=$work/device
    mkdir "$KWINE_DIR"
    trap 'kwine_stop_device || true; cleanup' EXIT
    kwine_start_device --answer ack+reply:PONG
    drive=$work/drive_c
    mkdir -p "$drive/KestrovaSer"
    echo "exchange: bin/kestrova-host with lib/libKestrovaSer.so (found beside it, no library path)"
    (cd "$work/cwd" && env -u LD_LIBRARY_PATH \
        KESTROVA_COM1="$KWINE_DIR/tty" KESTROVA_DRIVE_C="$drive" \
        LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so" KESTROVA_MODEM_FILE="$KWINE_DIR/modem" \
        timeout -k 5 60 "$root/bin/kestrova-host" "${host_args[@]}") \
        >"$work/host.out" 2>&1 || fail "kestrova-host failed: $(cat "$work/host.out")"
    expect_output "$work/host.out" "${host_output[@]}"
    echo "exchange: share/kestrovaser/bindings/python/example.py with lib/libKestrovaSer.so"
    (cd "$work/cwd" && env KESTROVA_COM1="$KWINE_DIR/tty" KESTROVA_DRIVE_C="$drive" LD_LIBRARY_PATH="$root/lib" \
        LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so" KESTROVA_MODEM_FILE="$KWINE_DIR/modem" \
        timeout -k 5 60 python3 "$root/share/kestrovaser/bindings/python/example.py" COM1:9600,N,8,1 PING) \
        >"$work/python.out" 2>&1 || fail "example.py failed: $(cat "$work/python.out")"
    expect_output "$work/python.out" "IniComm = 1" "SerialBusy = 1" "EnvComm = 1" "RecComm = 1 reply 50 4F 4E 47" \
        "EndComm = 1"
    kwine_stop_device || fail "the device did not end cleanly: $(cat "$KWINE_DIR/device.out")"
    expect_exchange "$KWINE_DIR/device.log" "$drive/Kestrova/Serial/$(date +%Y%m%d).log" 2
    grep -qF ' 02  50  4F  4E  47  03  17 ' "$drive/KestrovaSer/serial.txt" || fail "the trace lacks the reply"
    echo "linux package: two exchanges from the package alone"
    exit 0
fi

# Windows: the COFF import library holds one short-import member per export,
# each binding the symbols a compiler references to the undecorated export.
if [ "$pkg" = win32 ]; then
    machine=i386 target=i686 symbol_prefix=_ name_type=undecorate
    exports="SerialBusy@4 IniComm@4 IniComm2@4 EndComm@0 RecComm@8 EnvComm@4"
else
    machine=i386:x86-64 target=x86_64 symbol_prefix= name_type=name
    exports="SerialBusy IniComm IniComm2 EndComm RecComm EnvComm"
fi
lib=$root/lib/KestrovaSer.lib
llvm-readobj "$lib" >"$work/lib.txt" || fail "llvm-readobj cannot read $lib"
llvm-nm "$lib" >/dev/null || fail "llvm-nm cannot read $lib"
awk -v want="$name_type" '
    /^File: / { dll = $2 }
    /^Format: COFF-import-file/ { members++ }
    /^Name type: / { type = $3 }
    /^Symbol: __imp_/ { sub(/^Symbol: __imp_/, ""); if (dll == "KestrovaSer.dll" && type == want) ok[$0] = 1 }
    END { for (s in ok) print s; if (members != 6) print "members " members }' "$work/lib.txt" | sort >"$work/lib.symbols"
for e in $exports; do echo "$symbol_prefix$e"; done | sort >"$work/lib.expected"
diff "$work/lib.expected" "$work/lib.symbols" >&2 ||
    fail "KestrovaSer.lib: want six COFF import members of KestrovaSer.dll, name type $name_type, symbols as above"

# The two linked hosts, built from the package's header and import libraries
# and put beside its DLL.
k32=$work/kernel32
mkdir "$k32"
if [ "$pkg" = win32 ]; then
    printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\nExitProcess@4\n' >"$k32/k32.def"
    kill=-k entry=_start
else
    printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile\nExitProcess\n' >"$k32/k32.def"
    kill= entry=start
fi
llvm-dlltool -m "$machine" $kill -d "$k32/k32.def" -l "$k32/kernel32.lib"
clang --target=$target-pc-windows-msvc -O1 -ffreestanding -fno-builtin -fno-stack-protector \
    -I"$root/include" -c "$here/linked_host.c" -o "$work/linked_host.obj"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib "$work/linked_host.obj" "$lib" \
    "$k32/kernel32.lib" /out:"$root/bin/coff-host.exe" || fail "lld-link does not take KestrovaSer.lib"
$target-w64-mingw32-gcc -O1 -ffreestanding -fno-builtin -nostdlib -mconsole -Wl,-e,$entry \
    -I"$root/include" "$here/linked_host.c" "$root/lib/libKestrovaSer.a" -lkernel32 \
    -o "$root/bin/mingw-host.exe" || fail "MinGW does not link with libKestrovaSer.a"

# The C example built as a MinGW cross host builds it against the unpacked tree:
# with the cross pkg-config and with find_package (a toolchain file that names
# only the compilers, as a host author's does).
example=$root/share/kestrovaser/bindings/c/example.c
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
$target-w64-mingw32-gcc -Wall -Werror "$example" \
    $(PKG_CONFIG_PATH=$root/lib/pkgconfig $target-w64-mingw32-pkg-config --cflags --libs kestrovaser) \
    -o "$root/bin/pc-host.exe" || fail "the MinGW host does not build with $target-w64-mingw32-pkg-config"
printf 'set(CMAKE_SYSTEM_NAME Windows)\nset(CMAKE_C_COMPILER %s-w64-mingw32-gcc)\n' "$target" >"$work/toolchain.cmake"
cmake -S "$here/find_host" -B "$work/find_host" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_PREFIX_PATH="$root" -DEXAMPLE_SOURCE="$example" >"$work/find_host.log" 2>&1 &&
    cmake --build "$work/find_host" >>"$work/find_host.log" 2>&1 ||
    fail "the MinGW host does not build with find_package: $(tail -n 20 "$work/find_host.log")"
cp "$work/find_host/example.exe" "$root/bin/cmake-host.exe"

kwine_setup COM1
trap 'kwine_teardown; cleanup' EXIT
mkdir -p "$WINEPREFIX/drive_c/KestrovaSer"
kwine_start_device --answer ack+reply:PONG

linked_output=("IniComm = 1" "SerialBusy = 1" "EnvComm = 1" "RecComm = 1" "reply: PONG" "EndComm = 1")
run() {
    local out=$work/${1%.exe}.out
    echo "exchange: bin/$*"
    (cd "$work/cwd" && kwine_run "$root/bin/$@") >"$out" 2>&1 || fail "bin/$1 failed: $(cat "$out")"
}
run kestrova-host.exe "${host_args[@]}"
expect_output "$work/kestrova-host.out" "${host_output[@]}"
run coff-host.exe
expect_output "$work/coff-host.out" "${linked_output[@]}"
run mingw-host.exe
expect_output "$work/mingw-host.out" "${linked_output[@]}"
example_output=("IniComm = 1" "SerialBusy = 1" "EnvComm = 1" 'RecComm = 1 reply "PONG"' "EndComm = 1")
run pc-host.exe COM1:9600,N,8,1 PING
expect_output "$work/pc-host.out" "${example_output[@]}"
run cmake-host.exe COM1:9600,N,8,1 PING
expect_output "$work/cmake-host.out" "${example_output[@]}"
kwine_stop || fail "the device did not end cleanly: $(cat "$KWINE_DIR/device.out")"
expect_exchange "$KWINE_DIR/device.log" "$WINEPREFIX/drive_c/Kestrova/Serial/$(date +%Y%m%d).log" 5
grep -qF ' 02  50  4F  4E  47  03  17 ' "$WINEPREFIX/drive_c/KestrovaSer/serial.txt" || fail "the trace lacks the reply"
echo "$pkg package: five exchanges from the package alone"
