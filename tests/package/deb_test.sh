#!/usr/bin/env bash
# The Debian packages as a host author meets them: tools/package.sh makes them
# from the linux build (--no-build), lintian finds nothing wrong with them, apt
# installs them on this machine, a C host built with pkg-config and one built
# with find_package each make an exchange with the installed kestrova-sim
# (which starts the host itself, the installed interposer in place), and the
# packages are purged again. The machine is left as it was, even on a failure:
# the packages this test installed are purged by its trap, and the list of
# installed packages afterwards must equal the one before.
#   deb_test.sh    (as root; KESTROVA_SOURCE_DIR names the source tree)
set -euo pipefail
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
src=${KESTROVA_SOURCE_DIR:?KESTROVA_SOURCE_DIR names the source tree}
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -nE 's/^project\(KestrovaSer VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
packages=(kestrova-tools libkestrovaser-dev "libkestrovaser${version%%.*}")

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || fail "installs packages into the system: run as root (CI does)"

# One run at a time on this machine, whoever's tree it comes from.
exec 9>/tmp/kestrovaser-deb-test.lock
flock -w 600 9 || fail "another run of this test holds /tmp/kestrovaser-deb-test.lock"
# A run killed before its trap (a time-out) leaves this mark beside what it
# installed: those packages are this test's, and go first.
mark=/tmp/kestrovaser-deb-test.installed
if [ -f "$mark" ]; then
    echo "purging what a killed run installed: $(cat "$mark")"
    # shellcheck disable=SC2046 # the mark lists package names
    dpkg --purge $(cat "$mark") >/dev/null 2>&1 || true
    rm -f "$mark"
fi
for p in "${packages[@]}"; do
    ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is installed already; this test leaves an installed one alone"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-deb.XXXXXX")
chmod 755 "$work"  # apt's download user reads the packages from here
installed=0
before=$work/packages.before
dpkg-query -W -f='${Package}:${Architecture}\n' | sort >"$before"
purge() {
    [ "$installed" = 1 ] || return 0
    installed=0
    dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; return 1; }
    # Whatever apt brought in for them goes too.
    local extra
    extra=$(dpkg-query -W -f='${Package}:${Architecture}\n' | sort | comm -13 "$before" -)
    [ -z "$extra" ] || dpkg --purge $extra >>"$work/purge.log" 2>&1
    rm -f "$mark"
}
trap 'purge || true; rm -rf "$work"' EXIT

echo "packing the Debian packages"
bash "$src/tools/package.sh" --no-build --dist "$work/dist" deb || fail "tools/package.sh deb failed"
debs=()
for p in "${packages[@]}"; do
    deb=$work/dist/${p}_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $(basename "$deb") in dist: $(ls "$work/dist")"
    debs+=("$deb")
done
echo "lintian"
lintian --no-cfg --fail-on error,warning --suppress-tags pkg-config-unavailable-for-cross-compilation \
    "${debs[@]}" >"$work/lintian.out" 2>&1 || fail "lintian: $(cat "$work/lintian.out")"
[ -z "$(grep -E '^[EW]: ' "$work/lintian.out" || true)" ] || fail "lintian: $(cat "$work/lintian.out")"

echo "apt-get install ${debs[*]##*/}"
installed=1
echo "${packages[*]}" >"$mark"
apt-get install -y --no-install-recommends -o Dpkg::Progress-Fancy=0 "${debs[@]}" >"$work/apt.log" 2>&1 ||
    fail "apt-get install failed: $(tail -n 20 "$work/apt.log")"
[ "$(dpkg-query -W -f='${Version}' kestrova-tools)" = "$version" ] || fail "kestrova-tools is not at $version"
[ "$(pkg-config --modversion kestrovaser)" = "$version" ] || fail "pkg-config finds no kestrovaser $version"
[ "$(man -w kestrova-sim)" = /usr/share/man/man1/kestrova-sim.1.gz ] || fail "man finds no kestrova-sim page"
[ "$(kestrova-host --version)" = "kestrova-host $version" ] || fail "kestrova-host --version: $(kestrova-host --version)"

example=/usr/share/kestrovaser/bindings/c/example.c
mkdir "$work/host"
cd "$work/host"
echo "host: cc example.c \$(pkg-config --cflags --libs kestrovaser)"
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
cc -Wall -Werror "$example" $(pkg-config --cflags --libs kestrovaser) -o host-pc || fail "the pkg-config host does not build"
echo "host: find_package(KestrovaSer 4) and KestrovaSer::KestrovaSer"
cmake -S "$here/find_host" -B cmake-build -DEXAMPLE_SOURCE="$example" >"$work/cmake.log" 2>&1 &&
    cmake --build cmake-build >>"$work/cmake.log" 2>&1 || fail "the find_package host does not build: $(tail -n 20 "$work/cmake.log")"
for h in host-pc cmake-build/example; do
    ldd "$h" | grep -qE 'libKestrovaSer.so.4 => (/usr)?/lib/libKestrovaSer.so.4 ' || fail "$h does not load the installed library: $(ldd "$h")"
done

# Each host is started by the installed simulator, with nothing else set up.
n=0
for h in host-pc cmake-build/example; do
    n=$((n + 1))
    mkdir "$work/drive$n"
    echo "exchange: kestrova-sim -- $h COM1:9600,N,8,1 PING"
    status=0
    KESTROVA_DRIVE_C=$work/drive$n timeout -k 5 60 kestrova-sim --answer ack+reply:PONG --log "$work/device$n.log" \
        -- "./$h" COM1:9600,N,8,1 PING >"$work/host$n.out" 2>"$work/host$n.err" || status=$?
    [ "$status" = 0 ] || fail "$h under kestrova-sim: status $status: $(cat "$work/host$n.out" "$work/host$n.err")"
    printf '%s\n' "IniComm = 1" "SerialBusy = 1" "EnvComm = 1" 'RecComm = 1 reply "PONG"' "EndComm = 1" >"$work/expected"
    diff "$work/expected" "$work/host$n.out" >&2 || fail "unexpected output of $h"
    grep -qxF 'FRAME "PING" bcc ok' "$work/device$n.log" && grep -qxF 'HOST ACK' "$work/device$n.log" ||
        fail "the device did not see the exchange: $(cat "$work/device$n.log")"
    grep -q $'=> RecComm OK: Rx = <02>PONG<03><17>\r$' "$work/drive$n/Kestrova/Serial/$(date +%Y%m%d).log" ||
        fail "the day's log has no good receive"
done
cd /

echo "dpkg --purge ${packages[*]}"
purge || fail "the packages did not purge cleanly: $(cat "$work/purge.log")"
for p in "${packages[@]}"; do
    ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is still installed"
done
for f in /usr/lib/libKestrovaSer.so.4 /usr/bin/kestrova-sim /usr/include/KestrovaSer.h /usr/lib/kestrovaser; do
    [ ! -e "$f" ] || fail "$f is left after the purge"
done
! ldconfig -p | grep -q libKestrovaSer || fail "the dynamic loader's cache still lists libKestrovaSer"
dpkg-query -W -f='${Package}:${Architecture}\n' | sort | diff "$before" - >&2 ||
    fail "the installed packages differ from those before the test"
echo "Debian packages: lintian clean, installed, two hosts exchanged, purged"
