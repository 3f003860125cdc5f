#!/usr/bin/env bash
# Builds the release packages of KestrovaSer into dist/:
#   KestrovaSer-4.0.0-win32.zip          the 32-bit DLL and its host programs
#   KestrovaSer-4.0.0-win64.zip          the 64-bit DLL and its host programs
#   KestrovaSer-4.0.0-linux-x86_64.tar.gz the Linux library, its programs and kestrova-sim
# Each holds bin/ (library or DLL, kestrova-host, kestrova-trace, kestrova-log,
# kestrova-report, kestrova-ports),
# lib/ (import libraries and .def, or the shared library), include/, bindings/,
# docs/, LICENSE and CHANGELOG.md, under one folder named like the package.
#
# For each package it builds the preset (win32, win64, linux), installs it with
# cmake --install into build/package/, checks that every piece a package must
# hold is there, and packs it. A package that lacks a piece is not written: the
# script names each missing piece and ends with status 1.
#
#   tools/package.sh [--no-build] [--dist DIR] [PACKAGE...]
#     PACKAGE      win32, win64 or linux (default: all three)
#     --no-build   install the builds as they are (build/win32, ...) without
#                  configuring or building them first
#     --dist DIR   write the packages to DIR (default dist/)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
    sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"
}

version=$(sed -nE 's/^project\(KestrovaSer VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }

build=1
dist=$root/dist
packages=()
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    --no-build) build=0 ;;
    --dist) [ $# -ge 2 ] || { echo "package: --dist needs a folder" >&2; exit 2; }
        dist=$(mkdir -p "$2" && cd "$2" && pwd) || exit 2; shift ;;
    win32 | win64 | linux) packages+=("$1") ;;
    *) echo "package: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[ ${#packages[@]} -gt 0 ] || packages=(win32 win64 linux)
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

# The pieces each package must hold, each with the part of the tree it comes from.
common=(
    "include/KestrovaSer.h|the public header (top-level CMakeLists.txt)"
    "docs/host-guide.md|docs/ (top-level CMakeLists.txt)"
    "docs/field-guide.md|docs/ (top-level CMakeLists.txt)"
    "docs/log-messages.md|docs/ (top-level CMakeLists.txt)"
    "docs/trace-format.md|docs/ (top-level CMakeLists.txt)"
    "LICENSE|top-level CMakeLists.txt"
    "CHANGELOG.md|top-level CMakeLists.txt"
    "bindings/python/kestrovaser.py|bindings/ (top-level CMakeLists.txt)"
    "bindings/csharp/KestrovaSer.cs|bindings/ (top-level CMakeLists.txt)"
    "bindings/pascal/KestrovaSer.pas|bindings/ (top-level CMakeLists.txt)"
    "bindings/vb/KestrovaSer.bas|bindings/ (top-level CMakeLists.txt)"
)
windows=(
    "bin/KestrovaSer.dll|platform/win32"
    "lib/libKestrovaSer.a|platform/win32 (MinGW import library)"
    "lib/KestrovaSer.lib|platform/win32 (COFF import library, llvm-dlltool)"
    "lib/KestrovaSer.def|platform/win32"
    "bin/kestrova-host.exe|tools/host"
    "bin/kestrova-trace.exe|tools/ (kestrova-trace)"
    "bin/kestrova-log.exe|tools/ (kestrova-log)"
    "bin/kestrova-report.exe|tools/ (kestrova-report)"
    "bin/kestrova-ports.exe|tools/ (kestrova-ports)"
)
linux=(
    "lib/libKestrovaSer.so|platform/posix (the linux preset)"
    "lib/libKestrovaSer.so.4|platform/posix (the linux preset)"
    "bin/kestrova-host|the Linux host program"
    "bin/kestrova-sim|tools/kestrova-sim"
    "bin/kestrova-trace|tools/ (kestrova-trace)"
    "bin/kestrova-log|tools/ (kestrova-log)"
    "bin/kestrova-report|tools/ (kestrova-report)"
    "bin/kestrova-ports|tools/ (kestrova-ports)"
)

failed=0
for p in "${packages[@]}"; do
    case $p in
    win32 | win64) name=KestrovaSer-$version-$p; pieces=("${common[@]}" "${windows[@]}") ;;
    linux) name=KestrovaSer-$version-linux-x86_64; pieces=("${common[@]}" "${linux[@]}") ;;
    esac
    tree=$root/build/$p
    log=$root/build/package/$p.log
    mkdir -p "$root/build/package"
    : >"$log"
    if [ "$build" = 1 ]; then
        echo "package $p: building the $p preset (log: build/package/$p.log)"
        if ! { cmake --preset "$p" && cmake --build --preset "$p" -j "$jobs"; } >>"$log" 2>&1; then
            echo "package $p: FAILED: the $p build failed; the end of its log:" >&2
            tail -n 15 "$log" >&2
            failed=1
            continue
        fi
    elif [ ! -f "$tree/cmake_install.cmake" ]; then
        echo "package $p: FAILED: build/$p is not built (run without --no-build)" >&2
        failed=1
        continue
    fi

    stage=$root/build/package/stage/$name
    rm -rf "$stage"
    echo "package $p: installing build/$p"
    if ! cmake --install "$tree" --prefix "$stage" >>"$log" 2>&1; then
        echo "package $p: FAILED: cmake --install build/$p failed; the end of its log:" >&2
        tail -n 15 "$log" >&2
        failed=1
        continue
    fi

    missing=0
    for piece in "${pieces[@]}"; do
        file=${piece%%|*}
        if [ ! -e "$stage/$file" ]; then
            echo "package $p: FAILED: missing $file (from ${piece#*|})" >&2
            missing=1
        fi
    done
    if [ "$missing" = 1 ]; then
        failed=1
        continue
    fi

    mkdir -p "$dist"
    case $p in
    linux) out=$dist/$name.tar.gz
        rm -f "$out"
        tar -C "$(dirname "$stage")" --owner=0 --group=0 --sort=name -czf "$out" "$name" ;;
    *) out=$dist/$name.zip
        rm -f "$out"
        (cd "$(dirname "$stage")" && zip -qr -X "$out" "$name") ;;
    esac || { echo "package $p: FAILED: could not write $out" >&2; failed=1; continue; }
    echo "package $p: $out ($(find "$stage" -type f | wc -l) files, $(du -k "$out" | cut -f1) KiB)"
done
exit "$failed"
