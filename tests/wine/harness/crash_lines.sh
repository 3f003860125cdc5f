#!/usr/bin/env bash
# Wine's report of a crash on a program's error output ("wine: Unhandled ...,
# starting debugger...") stays there when the program itself died (its status
# is the exception's code, 5 for a page fault) and goes to wine.err, with
# Wine's other errors, when the program ended by itself with 0 or 1: it is
# then the report of a service process that inherited the program's output.
# Wine's own cmd writes the line and ends with each status.
set -euo pipefail
export LC_ALL=C
# shellcheck source=wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

kwine_setup COM1
line='wine: Unhandled page fault on read access to 0000000000000008 at address 000000031CAA2391 (thread 008c), starting debugger...'
failed=0
# status  where the line must end up
for entry in '0 wine.err' '1 wine.err' '2 err' '5 err'; do
    read -r status where <<<"$entry"
    : >"$KWINE_DIR/wine.err"
    rc=0
    kwine_run cmd /c "echo $line 1>&2& exit $status" >"$KWINE_DIR/out" 2>"$KWINE_DIR/err" || rc=$?
    if [ "$rc" != "$status" ]; then
        echo "FAILED: cmd ended with $rc, want $status" >&2
        failed=1
        continue
    fi
    in_err=0 in_wine=0
    grep -qF "$line" "$KWINE_DIR/err" && in_err=1
    grep -qF "$line" "$KWINE_DIR/wine.err" && in_wine=1
    if [ "$where" = wine.err ] && { [ $in_wine = 0 ] || [ $in_err = 1 ]; }; then
        echo "FAILED: after status $status the crash report belongs in wine.err only (error output: $(cat "$KWINE_DIR/err"))" >&2
        failed=1
    elif [ "$where" = err ] && { [ $in_err = 0 ] || [ $in_wine = 1 ]; }; then
        echo "FAILED: after status $status the crash report belongs on the error output only (wine.err: $(cat "$KWINE_DIR/wine.err"))" >&2
        failed=1
    fi
done
kwine_stop
exit $failed
