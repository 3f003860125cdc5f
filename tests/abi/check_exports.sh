#!/usr/bin/env bash
# The export table of a KestrovaSer.dll against its stored description
# (tests/abi/KestrovaSer-win32.exports or -win64.exports: one line per export,
# "ORDINAL NAME IMPORT-SYMBOL", the last the symbol a C host's import library
# binds to it). The DLL's table as objdump reads it, the .def it is linked from
# and the .def its import libraries are made from must each match; the check
# fails with what changed.
#   check_exports.sh win32|win64 BUILD_DIR SOURCE_DIR OBJDUMP
set -euo pipefail
export LC_ALL=C
arch=${1:?usage: check_exports.sh win32|win64 BUILD_DIR SOURCE_DIR OBJDUMP}
dir=${2:?} src=${3:?} objdump=${4:?}
stored=$src/tests/abi/KestrovaSer-$arch.exports
case $arch in
win32) export_def=$src/platform/win32/kestrovaser.def import_def=$src/platform/win32/kestrovaser-import.def ;;
win64) export_def=$src/platform/win32/kestrovaser64.def import_def=$export_def ;;
*) echo "usage: check_exports.sh win32|win64 BUILD_DIR SOURCE_DIR OBJDUMP" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# compare WHAT FILE: FILE ("ORDINAL NAME" lines) against the stored ordinals and names.
compare() {
    awk '{ print $1, $2 }' "$stored" | sort -n >"$work/want"
    sort -n "$2" >"$work/got"
    if ! diff -u --label "stored (tests/abi/KestrovaSer-$arch.exports)" --label "$1" "$work/want" "$work/got" >"$work/diff"; then
        echo "FAILED: the exports of $1 changed:" >&2
        cat "$work/diff" >&2
        failed=1
    fi
}

# The DLL: the name table's entries are ordinals less the table's base.
"$objdump" -p "$dir/KestrovaSer.dll" >"$work/dump"
base=$(sed -nE 's/^Export Address Table -- Ordinal Base ([0-9]+).*/\1/p' "$work/dump")
[ -n "$base" ] || { echo "FAILED: KestrovaSer.dll ($arch) has no export table" >&2; exit 1; }
awk -v base="$base" '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && /^[[:space:]]*\[ *[0-9]+\] / { gsub(/[][]/, " "); print $1 + base, $2; next }
    on && !/^[[:space:]]*$/ { on = 0 }' "$work/dump" >"$work/dll"
compare "KestrovaSer.dll ($arch build)" "$work/dll"

# The .def files: "NAME [= SYMBOL] @ORDINAL" after EXPORTS.
def_exports() {
    awk '/^EXPORTS/ { on = 1; next } on && NF && $1 !~ /^;/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^@[0-9]+$/) print substr($i, 2), $1 }' "$1"
}
def_exports "$export_def" >"$work/export_def"
compare "${export_def#"$src"/}" "$work/export_def"
# The import library's symbols, with their stdcall decoration on 32 bits.
def_exports "$import_def" | sort -n >"$work/import_def"
awk '{ print $1, $3 }' "$stored" | sort -n >"$work/want_import"
if ! diff -u --label "stored import symbols" --label "${import_def#"$src"/}" "$work/want_import" "$work/import_def" >"$work/diff"; then
    echo "FAILED: the import symbols changed:" >&2
    cat "$work/diff" >&2
    failed=1
fi
[ "$failed" = 0 ] && echo "ok: KestrovaSer.dll ($arch) exports $(wc -l <"$work/dll") names at the stored ordinals"
exit "$failed"
