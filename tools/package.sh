#!/usr/bin/env bash
# Builds the release packages of KestrovaSer into dist/:
#   KestrovaSer-4.1.0-win32.zip          the 32-bit DLL and its host programs
#   KestrovaSer-4.1.0-win64.zip          the 64-bit DLL and its host programs
#   KestrovaSer-4.1.0-linux-x86_64.tar.gz the Linux library, its programs and kestrova-sim
#   libkestrovaser4, libkestrovaser-dev and kestrova-tools _4.1.0_amd64.deb
#                                        the Linux build as Debian packages
#   kestrovaser-4.1.0-py3-none-linux_x86_64.whl, -win32.whl, -win_amd64.whl
#                                        the Python binding with the library
#   KestrovaSer.4.1.0.nupkg              the C# wrapper with the three libraries
# Each archive holds the install tree of its build under one folder named like
# the package: bin/ (the DLL and the programs), lib/ (the import libraries and
# .def, or the shared library; pkgconfig/kestrovaser.pc, cmake/KestrovaSer/),
# include/, share/doc/kestrovaser (guides, LICENSE, CHANGELOG.md),
# share/kestrovaser/bindings and, on Linux, share/man/man1.
#
# For each package it builds the preset (win32, win64, linux), installs it with
# cmake --install into a clean stage under build/package/, checks that every
# piece a package must hold is there, and packs it, files owned by root. A
# package that lacks a piece is not written: the script names each missing
# piece and ends with status 1. The Debian packages are made from the linux
# build's install rules (tools/debian-packages.sh), the wheels from each
# build's install tree (tools/python-wheel.sh), the NuGet package from the
# three builds' (tools/nuget-package.sh).
#
#   tools/package.sh [--no-build] [--dist DIR] [PACKAGE...]
#     PACKAGE      win32, win64, linux, deb, wheel-linux, wheel-win32,
#                  wheel-win64, wheel (the three wheels) or nuget; default: all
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
    win32 | win64 | linux | deb | wheel-linux | wheel-win32 | wheel-win64) packages+=("$1") ;;
    wheel) packages+=(wheel-linux wheel-win32 wheel-win64) ;;
    nuget) packages+=(nuget) ;;
    *) echo "package: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[ ${#packages[@]} -gt 0 ] || packages=(win32 win64 linux deb wheel-linux wheel-win32 wheel-win64 nuget)
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

# The pieces each package must hold, each with the part of the tree it comes from.
common=(
    "include/KestrovaSer.h|the public header (top-level CMakeLists.txt)"
    "lib/pkgconfig/kestrovaser.pc|cmake/KestrovaInstall.cmake"
    "lib/cmake/KestrovaSer/KestrovaSerConfig.cmake|cmake/KestrovaInstall.cmake"
    "lib/cmake/KestrovaSer/KestrovaSerConfigVersion.cmake|cmake/KestrovaInstall.cmake"
    "lib/cmake/KestrovaSer/KestrovaSerTargets.cmake|cmake/KestrovaInstall.cmake"
    "share/doc/kestrovaser/host-guide.md|docs/ (top-level CMakeLists.txt)"
    "share/doc/kestrovaser/field-guide.md|docs/ (top-level CMakeLists.txt)"
    "share/doc/kestrovaser/log-messages.md|docs/ (top-level CMakeLists.txt)"
    "share/doc/kestrovaser/trace-format.md|docs/ (top-level CMakeLists.txt)"
    "share/doc/kestrovaser/LICENSE|top-level CMakeLists.txt"
    "share/doc/kestrovaser/CHANGELOG.md|top-level CMakeLists.txt"
    "share/kestrovaser/bindings/python/kestrovaser.py|bindings/CMakeLists.txt"
    "share/kestrovaser/bindings/csharp/KestrovaSer.cs|bindings/CMakeLists.txt"
    "share/kestrovaser/bindings/pascal/KestrovaSer.pas|bindings/CMakeLists.txt"
    "share/kestrovaser/bindings/vb/KestrovaSer.bas|bindings/CMakeLists.txt"
    "share/kestrovaser/bindings/c/example.c|bindings/CMakeLists.txt"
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
    "lib/libKestrovaSer.so.$version|platform/posix (the linux preset)"
    "lib/kestrovaser/libkestrova_modem.so|tests/wine/modem_lines (the modem-line interposer)"
    "bin/kestrova-host|the Linux host program"
    "bin/kestrova-sim|tools/kestrova-sim"
    "bin/kestrova-trace|tools/ (kestrova-trace)"
    "bin/kestrova-log|tools/ (kestrova-log)"
    "bin/kestrova-report|tools/ (kestrova-report)"
    "bin/kestrova-ports|tools/ (kestrova-ports)"
    "share/man/man1/kestrova-host.1.gz|help2man (cmake/KestrovaManPages.cmake)"
    "share/man/man1/kestrova-sim.1.gz|help2man (cmake/KestrovaManPages.cmake)"
    "share/man/man1/kestrova-trace.1.gz|help2man (cmake/KestrovaManPages.cmake)"
    "share/man/man1/kestrova-log.1.gz|help2man (cmake/KestrovaManPages.cmake)"
    "share/man/man1/kestrova-report.1.gz|help2man (cmake/KestrovaManPages.cmake)"
    "share/man/man1/kestrova-ports.1.gz|help2man (cmake/KestrovaManPages.cmake)"
)

# build_preset PACKAGE PRESET LOG: configures and builds the preset (unless
# --no-build, when it must be built already).
build_preset() {
    if [ "$build" = 1 ]; then
        echo "package $1: building the $2 preset (log: build/package/$1.log)"
        if ! { cmake --preset "$2" && cmake --build --preset "$2" -j "$jobs"; } >>"$3" 2>&1; then
            echo "package $1: FAILED: the $2 build failed; the end of its log:" >&2
            tail -n 15 "$3" >&2
            return 1
        fi
    elif [ ! -f "$root/build/$2/cmake_install.cmake" ]; then
        echo "package $1: FAILED: build/$2 is not built (run without --no-build)" >&2
        return 1
    fi
}

failed=0
for p in "${packages[@]}"; do
    [ "$p" != nuget ] || continue
    preset=${p#wheel-}
    [ "$p" != deb ] || preset=linux
    case $p in
    wheel-linux) name=KestrovaSer-$version-$p-stage; pieces=("${common[@]}" "${linux[@]}") ;;
    wheel-*) name=KestrovaSer-$version-$p-stage; pieces=("${common[@]}" "${windows[@]}") ;;
    deb) name=KestrovaSer-$version-deb-stage; pieces=("${common[@]}" "${linux[@]}") ;;
    win32 | win64) name=KestrovaSer-$version-$p; pieces=("${common[@]}" "${windows[@]}") ;;
    linux) name=KestrovaSer-$version-linux-x86_64; pieces=("${common[@]}" "${linux[@]}") ;;
    esac
    tree=$root/build/$preset
    log=$root/build/package/$p.log
    mkdir -p "$root/build/package"
    : >"$log"
    build_preset "$p" "$preset" "$log" || { failed=1; continue; }

    stage=$root/build/package/stage/$name
    rm -rf "$stage"
    echo "package $p: installing build/$preset"
    if ! cmake --install "$tree" --prefix "$stage" --strip >>"$log" 2>&1; then
        echo "package $p: FAILED: cmake --install build/$preset failed; the end of its log:" >&2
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
    if [ "$p" = deb ]; then
        if ! debs=$(bash "$root/tools/debian-packages.sh" "$tree" "$version" "$dist" 2>>"$log"); then
            echo "package deb: FAILED: the Debian packages could not be made; the end of its log:" >&2
            tail -n 15 "$log" >&2
            failed=1
            continue
        fi
        for out in $debs; do echo "package deb: $out ($(du -k "$out" | cut -f1) KiB)"; done
        continue
    fi
    case $p in
    wheel-*)
        case $p in wheel-linux) plat=linux_x86_64 ;; wheel-win32) plat=win32 ;; *) plat=win_amd64 ;; esac
        if ! out=$(bash "$root/tools/python-wheel.sh" "$stage" "$plat" "$version" "$dist" 2>>"$log"); then
            echo "package $p: FAILED: the wheel could not be made; the end of its log:" >&2
            tail -n 15 "$log" >&2
            failed=1
            continue
        fi
        echo "package $p: $out ($(du -k "$out" | cut -f1) KiB)"
        continue ;;
    esac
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

# The NuGet package: the library of each of the three builds (component lib)
# and the C# wrapper (component doc), each tree from a clean stage.
if [[ " ${packages[*]} " == *" nuget "* ]]; then
    log=$root/build/package/nuget.log
    mkdir -p "$root/build/package"
    : >"$log"
    trees=()
    for preset in linux win32 win64; do
        build_preset nuget "$preset" "$log" || { failed=1; trees=(); break; }
        t=$root/build/package/stage/nuget-$preset
        rm -rf "$t"
        for c in lib doc; do
            cmake --install "$root/build/$preset" --prefix "$t" --component "$c" --strip >>"$log" 2>&1 ||
                { echo "package nuget: FAILED: cmake --install build/$preset failed" >&2; failed=1; trees=(); break 2; }
        done
        trees+=("$t")
    done
    if [ ${#trees[@]} = 3 ]; then
        if out=$(bash "$root/tools/nuget-package.sh" "${trees[@]}" "$version" "$dist" 2>>"$log"); then
            echo "package nuget: $out ($(du -k "$out" | cut -f1) KiB)"
        else
            echo "package nuget: FAILED: the NuGet package could not be made; the end of its log:" >&2
            tail -n 15 "$log" >&2
            failed=1
        fi
    fi
fi
exit "$failed"
