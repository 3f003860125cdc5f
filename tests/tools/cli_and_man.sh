#!/usr/bin/env bash
# What a user meets of each tool for people: --version prints "NAME VERSION",
# a usage error is one line on standard error that points at --help (status 2,
# nothing on standard output), and the manual page made from --help renders
# without a warning, names the tool and its version and lists every option
# that --help lists.
#   cli_and_man.sh VERSION MAN_DIR NAME=PROGRAM...
set -euo pipefail
export LC_ALL=C.UTF-8 MANWIDTH=80
version=${1:?usage: cli_and_man.sh VERSION MAN_DIR NAME=PROGRAM...}
mandir=${2:?usage: cli_and_man.sh VERSION MAN_DIR NAME=PROGRAM...}
shift 2
[ $# -ge 4 ] || { echo "FAILED: want every tool, got: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

for pair in "$@"; do
    name=${pair%%=*} program=${pair#*=}
    status=0
    "$program" --version >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 0 ] || fail "$name --version: status $status"
    [ "$(cat "$work/out")" = "$name $version" ] || fail "$name --version printed '$(cat "$work/out")', want '$name $version'"
    [ ! -s "$work/err" ] || fail "$name --version wrote on stderr: $(cat "$work/err")"

    status=0
    "$program" --no-such-option x >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 2 ] || fail "$name --no-such-option: status $status, want 2"
    [ ! -s "$work/out" ] || fail "$name --no-such-option printed on stdout: $(cat "$work/out")"
    [ "$(wc -l <"$work/err")" = 1 ] && grep -qE "^$name: .*\(see --help\)\$" "$work/err" ||
        fail "$name --no-such-option: want one line '$name: ... (see --help)', got: $(cat "$work/err")"

    page=$mandir/$name.1.gz
    [ -f "$page" ] || { fail "no manual page $page"; continue; }
    zcat "$page" | groff -man -Tutf8 -ww -z 2>"$work/warnings" || fail "$name.1: groff failed"
    [ ! -s "$work/warnings" ] || fail "$name.1: groff warns: $(cat "$work/warnings")"
    man -l "$page" 2>/dev/null | col -b >"$work/page.txt"
    grep -qE "^NAME\$" "$work/page.txt" && grep -qE "^ +$name[[:space:]]+-[[:space:]]" "$work/page.txt" ||
        fail "$name.1 has no NAME section naming $name"
    grep -qE "$name[[:space:]]+${version//./\\.}([[:space:]]|\$)" "$work/page.txt" || fail "$name.1 does not name version $version"
    "$program" --help >"$work/help" 2>&1 || true
    for option in $(grep -oE -- '--[a-z][a-z-]+' "$work/help" | sort -u); do
        grep -qF -- "$option" "$work/page.txt" || fail "$name.1 lacks $option, which --help lists"
    done
done
[ "$failed" = 0 ] && echo "ok: $# tools, their --version, usage errors and manual pages"
exit "$failed"
