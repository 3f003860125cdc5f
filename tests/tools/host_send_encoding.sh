#!/usr/bin/env bash
# kestrova-host's send takes its text in the terminal's encoding and sends it
# in Latin-1: under a UTF-8 locale "PREÇO" goes out as 50 52 45 C7 4F, U+00FF
# is the last character that goes, U+0100 and anything past it (or bytes that
# are no UTF-8) are refused before the library is loaded (status 2, one line);
# under the C locale the bytes go as they are.
#   host_send_encoding.sh KESTROVA_HOST KESTROVA_SIM
set -euo pipefail
host=${1:?usage: host_send_encoding.sh KESTROVA_HOST KESTROVA_SIM}
sim=${2:?usage: host_send_encoding.sh KESTROVA_HOST KESTROVA_SIM}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-encoding.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
# locale, the argument's bytes (printf form), the status, the frame the device saw (or none)
while IFS='|' read -r locale bytes status frame; do
    text=$(printf "$bytes")
    got=0
    KESTROVA_DRIVE_C=$work/drive LC_ALL=$locale timeout -k 5 60 "$sim" --answer ack --log "$work/device.log" \
        -- "$host" open COM1:9600,N,8,1 send "$text" close >"$work/out" 2>"$work/err" || got=$?
    seen=$(sed -n 's/^FRAME \(.*\) bcc ok$/\1/p' "$work/device.log")
    if [ "$got" != "$status" ] || [ "$seen" != "$frame" ]; then
        echo "FAILED: send '$bytes' under $locale: status $got, frame '$seen'; want $status, '$frame': $(cat "$work/err")" >&2
        failed=1
    elif [ "$status" = 2 ] && ! { [ "$(grep -avc 'kestrova-sim: device ready' "$work/err")" = 1 ] &&
        LC_ALL=C grep -aq '^kestrova-host: send: .* (see --help)$' "$work/err"; }; then
        echo "FAILED: send '$bytes' under $locale: want one line naming send: $(cat "$work/err")" >&2
        failed=1
    fi
done <<'CASES'
C.UTF-8|PRE\303\207O|0|"PRE\xC7O"
C.UTF-8|\303\277|0|"\xFF"
C.UTF-8|\304\200|2|
C.UTF-8|A\342\202\254|2|
C.UTF-8|X\303|2|
C|PRE\307O|0|"PRE\xC7O"
CASES
[ "$failed" = 0 ] && echo "ok: send in the terminal's encoding, into Latin-1"
exit "$failed"
