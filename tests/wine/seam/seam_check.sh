#!/usr/bin/env bash
# Runs kestrova-seam-check.exe under Wine against kestrova-sim on COM1 (COM2
# to COM4 must be missing in the test prefix), then checks what the device
# saw: DTR raised and lowered by the two line settings (DTR control enabled,
# then disabled), the one frame the program writes, the ACK it got, and DTR
# raised and lowered by the seam's escape calls.
#
#   seam_check.sh PATH/kestrova-seam-check.exe
set -euo pipefail
export LC_ALL=C
# shellcheck source=../harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

exe=${1:?usage: seam_check.sh PATH/kestrova-seam-check.exe}
[ -f "$exe" ] || { echo "FAILED: no $exe (build the win32 preset)" >&2; exit 1; }

kwine_setup COM1
kwine_start_device --answer ack
status=0
kwine_run "$exe" COM1 COM2 COM3 COM4 >"$KWINE_DIR/check.out" || status=$?
kwine_stop
cat "$KWINE_DIR/check.out"
if [ "$status" != 0 ]; then
    echo "FAILED: kestrova-seam-check exited with status $status" >&2
    exit 1
fi

# The device's log after its TTY, LINK and MODEM lines (which name this run's paths).
printf '%s\n' \
    'DTR high' \
    'DTR low' \
    'RX 02 41 03 40' \
    'FRAME "A" bcc ok' \
    'STEP 1 ack' \
    'TX 06' \
    'DTR high' \
    'DTR low' \
    'SUMMARY frames 1 bad-bcc 0 host-ack 0 host-nak 0 stray 0' \
    'EXIT signal' >"$KWINE_DIR/device.expected"
tail -n +4 "$KWINE_DIR/device.log" >"$KWINE_DIR/device.actual"
if ! cmp -s "$KWINE_DIR/device.expected" "$KWINE_DIR/device.actual"; then
    echo "FAILED: device log differs (< expected, > actual)" >&2
    diff "$KWINE_DIR/device.expected" "$KWINE_DIR/device.actual" >&2 || true
    exit 1
fi
echo "device log ok"
