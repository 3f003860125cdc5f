#!/usr/bin/env bash
# The dynamic symbol table of libKestrovaSer.so names exactly the six calls,
# as functions with C names, and its soname carries the major version 4.
#   check_symbols.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: check_symbols.sh BUILD_DIR}
lib=$dir/libKestrovaSer.so
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -L "$lib" ] || fail "no link $lib"
[ "$(readlink "$lib")" = libKestrovaSer.so.4 ] || fail "$lib -> $(readlink "$lib"), want libKestrovaSer.so.4"
[ "$(readlink "$dir/libKestrovaSer.so.4")" = libKestrovaSer.so.4.1.0 ] || fail "libKestrovaSer.so.4 is not a link to libKestrovaSer.so.4.1.0"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libKestrovaSer.so.4 ] || fail "soname '$soname', want libKestrovaSer.so.4"
actual=$(nm -D --defined-only "$lib" | awk '{ print $2, $3 }' | sort)
expected=$(printf 'T %s\n' EndComm EnvComm IniComm IniComm2 RecComm SerialBusy | sort)
[ "$actual" = "$expected" ] || fail "exported symbols differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
echo "ok: six exports, soname $soname"
