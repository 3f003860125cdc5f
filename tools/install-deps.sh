#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test KestrovaSer:
# the native toolchain and test libraries, the MinGW cross compilers for the
# 32- and 64-bit DLLs, Wine to run them, clang and libFuzzer for the fuzz
# targets, Mono and Free Pascal for the bindings' example hosts, and the
# packaging tools (pkg-config, lintian, help2man, libabigail, Python's build,
# NuGet), pyserial, which the benchmark compares the library with, and headless
# Chromium, in which the field report's page is tested. Does
# nothing when all is present; otherwise shows what apt installs as it goes.
set -euo pipefail

packages=(
  cmake g++ make python3 zip unzip
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  gcc-multilib libc6-i386
  wine wine32:i386 wine64 python3-pefile python3-serial
  clang libclang-rt-14-dev llvm lld
  mono-mcs mono-runtime fpc
  chromium
  ser2net
  pkg-config mingw-w64-tools lintian help2man abigail-tools dpkg-dev man-db groff-base bsdextrautils
  python3-build python3-setuptools python3-wheel python3-venv nuget
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything needed is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (or install: ${missing[*]})" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: apt-get update"
apt-get update
echo "install-deps: apt-get install (${#missing[@]} packages and what they need)"
apt-get install -y --no-install-recommends -o Dpkg::Progress-Fancy=0 "${missing[@]}"
echo "install-deps: done"
