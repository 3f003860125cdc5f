#!/usr/bin/env bash
# Runs kestrova-seam-contract.exe under Wine against kestrova-sim on COM1
# (COM2 is missing in the test prefix): the seam contract on the Win32 seam,
# the line settings read from what Wine asked of tcsetattr.
#
#   contract.sh PATH/kestrova-seam-contract.exe
set -euo pipefail
export LC_ALL=C
# shellcheck source=../harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

exe=${1:?usage: contract.sh PATH/kestrova-seam-contract.exe}
[ -f "$exe" ] || { echo "FAILED: no $exe (build the Windows presets)" >&2; exit 1; }

kwine_setup COM1
kwine_start_device --answer ack
# What Wine asks of tcsetattr for the seam's line settings (the interposer
# records it; a pseudo-terminal would read back 8 bits and no parity).
export KESTROVA_TERMIOS_LOG=$KWINE_DIR/termios.log
status=0
kwine_run "$exe" COM1 COM2 >"$KWINE_DIR/contract.out" || status=$?
kwine_stop
cat "$KWINE_DIR/contract.out"
if [ "$status" != 0 ]; then
    echo "FAILED: kestrova-seam-contract exited with status $status" >&2
    exit 1
fi
