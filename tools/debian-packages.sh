#!/usr/bin/env bash
# Makes the Debian packages from a Linux build's install rules, each from a
# clean stage, with the Debian tools:
#   libkestrovaser4      the shared library (component lib)
#   libkestrovaser-dev   the header, the .so link, the .pc and the CMake files,
#                        the guides and the bindings (components dev and doc)
#   kestrova-tools       the tools for people, the modem-line interposer, the
#                        manual pages (component tools)
# Each carries its copyright and changelog under usr/share/doc/PACKAGE; the
# library's dependencies come from dpkg-shlibdeps; files are owned by root.
#
#   debian-packages.sh BUILD_DIR VERSION DIST_DIR
set -euo pipefail
build=${1:?usage: debian-packages.sh BUILD_DIR VERSION DIST_DIR}
version=${2:?usage: debian-packages.sh BUILD_DIR VERSION DIST_DIR}
dist=${3:?usage: debian-packages.sh BUILD_DIR VERSION DIST_DIR}
src=$(cd "$(dirname "$0")/.." && pwd)
major=${version%%.*}
arch=$(dpkg --print-architecture)
stage=$build/debian
rm -rf "$stage"
mkdir -p "$stage" "$dist"
# The date of the last change, for the changelog and identical rebuilds.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}
maintainer="KestrovaSer maintainers <kestrovaser@example.org>"

# doc_files PACKAGE ROOT: the copyright and the changelog Debian asks of each package.
doc_files() {
    local doc=$2/usr/share/doc/$1
    mkdir -p "$doc"
    {
        echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
        echo "Upstream-Name: KestrovaSer"
        echo
        echo "Files: *"
        echo "Copyright: 2026 Kestrova"
        echo "License: Expat"
        sed '1,/^Permission/{/^Permission/!d}; s/^$/./; s/^/ /' "$src/LICENSE"
    } >"$doc/copyright"
    {
        echo "kestrovaser ($version) unstable; urgency=medium"
        echo
        echo "  * Release $version: see /usr/share/doc/kestrovaser/CHANGELOG.md."
        echo
        echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
    } | gzip -9n >"$doc/changelog.gz"
}

# stage_package PACKAGE COMPONENT...: installs the components into the package's root.
stage_package() {
    local pkg=$1 root=$stage/$1
    shift
    mkdir -p "$root/DEBIAN"
    for c in "$@"; do
        cmake --install "$build" --prefix "$root/usr" --component "$c" --strip >/dev/null
    done
    doc_files "$pkg" "$root"
}

# shlib_depends ROOT FILE...: the dependencies dpkg-shlibdeps computes for the
# ELF files, finding the package's own library in the stage.
shlib_depends() {
    local root=$1
    shift
    mkdir -p "$stage/shlibdeps/debian"
    printf 'Source: kestrovaser\n\nPackage: kestrovaser\nArchitecture: any\n' >"$stage/shlibdeps/debian/control"
    (cd "$stage/shlibdeps" && dpkg-shlibdeps -O -l"$stage/libkestrovaser$major/usr/lib" \
        --ignore-missing-info "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# control PACKAGE SECTION DEPENDS SUMMARY DESCRIPTION
control() {
    local root=$stage/$1
    {
        echo "Package: $1"
        echo "Version: $version"
        echo "Architecture: $arch"
        echo "Maintainer: $maintainer"
        echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
        [ -z "$3" ] || echo "Depends: $3"
        echo "Section: $2"
        echo "Priority: optional"
        echo "Homepage: https://example.org/kestrovaser"
        echo "Description: $4"
        echo "$5" | fold -s -w 72 | sed 's/ *$//; s/^/ /'
    } >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs md5sum) >"$root/DEBIAN/md5sums"
}

lib=libkestrovaser$major
stage_package "$lib" lib
printf 'libKestrovaSer %s %s (>= %s)\n' "$major" "$lib" "$version" >"$stage/$lib/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$stage/$lib/DEBIAN/triggers"
control "$lib" libs "$(shlib_depends "$stage/$lib" "$stage/$lib/usr/lib/libKestrovaSer.so.$version")" \
    "serial-link library for Kestrova devices" \
    "KestrovaSer makes the link exchanges with a Kestrova device over a serial port: open, busy check, send, receive and close, with a daily log and a wire trace. This package holds the shared library."

stage_package libkestrovaser-dev dev doc
rm -f "$stage/libkestrovaser-dev/usr/share/doc/kestrovaser/LICENSE"  # the copyright file holds it
control libkestrovaser-dev libdevel "$lib (= $version)" \
    "serial-link library for Kestrova devices (development files)" \
    "KestrovaSer makes the link exchanges with a Kestrova device over a serial port. This package holds what a host builds against: the header, the pkg-config file kestrovaser.pc, the CMake package KestrovaSer, the guides and the bindings for Python, C#, Pascal and VB with their examples."

stage_package kestrova-tools tools
tools_deps=$(shlib_depends "$stage/kestrova-tools" "$stage/kestrova-tools"/usr/bin/* \
    "$stage/kestrova-tools"/usr/lib/kestrovaser/*.so)
control kestrova-tools utils "$lib (= $version), $tools_deps" \
    "field tools for the KestrovaSer serial-link library" \
    "kestrova-host makes the library's calls named on its command line, kestrova-sim is a simulated device on a pseudo-terminal (with the modem-line interposer it preloads into the host), kestrova-trace decodes the wire trace into frames, kestrova-log shows the daily log at a glance, kestrova-report makes a day's log and trace one HTML page and kestrova-ports lists COM1 to COM4 as the library sees them."

for pkg in "$lib" libkestrovaser-dev kestrova-tools; do
    out=$dist/${pkg}_${version}_$arch.deb
    rm -f "$out"
    dpkg-deb --root-owner-group -Zxz --build "$stage/$pkg" "$out" >/dev/null
    echo "$out"
done
