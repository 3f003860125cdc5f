#!/usr/bin/env bash
# The ABI of libKestrovaSer.so against its stored description
# (tests/abi/libKestrovaSer.so.abi, made by libabigail's abidw): abidiff
# reports any change of an exported symbol, of a function's parameters or
# result, or of a type they reach, and the check fails with that report. Needs
# a build with debug information (abidw reads the types from DWARF).
#   check_abi.sh LIBRARY SOURCE_DIR            check
#   check_abi.sh --update LIBRARY SOURCE_DIR   store the library's ABI as it is now
set -euo pipefail
update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
lib=${1:?usage: check_abi.sh [--update] LIBRARY SOURCE_DIR}
src=${2:?usage: check_abi.sh [--update] LIBRARY SOURCE_DIR}
stored=$src/tests/abi/libKestrovaSer.so.abi
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT

readelf -S "$lib" | grep -c '\.debug_info' >/dev/null || { echo "FAILED: $lib has no debug information for abidw" >&2; exit 1; }
# The description without this machine's paths, so that any checkout compares alike.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --drop-undefined-syms \
    --headers-dir "$src/include" "$lib" | sed "s|path='$src/|path='|" >"$work/now.abi"
if [ "$update" = 1 ]; then
    cp "$work/now.abi" "$stored"
    echo "stored the ABI of $lib in $stored"
    exit 0
fi
status=0
abidiff --no-show-locs "$stored" "$work/now.abi" >"$work/report" 2>&1 || status=$?
if [ "$status" != 0 ]; then
    echo "FAILED: the ABI of libKestrovaSer.so differs from tests/abi/libKestrovaSer.so.abi (abidiff status $status):" >&2
    cat "$work/report" >&2
    echo "A change meant for the ABI needs a new soname and the description stored again (check_abi.sh --update)." >&2
    exit 1
fi
echo "ok: the ABI of $(basename "$lib") is the one stored"
