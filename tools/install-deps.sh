#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test KestrovaSer:
# the native toolchain and test libraries, the MinGW cross compiler for the
# 32-bit DLL, and 32-bit Wine to run it. Does nothing when all is present.
set -euo pipefail

packages=(
  cmake g++ make python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  gcc-multilib libc6-i386
  wine wine32:i386 python3-pefile
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (or install: ${missing[*]})" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
