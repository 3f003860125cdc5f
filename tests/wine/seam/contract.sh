#!/usr/bin/env bash
# Runs kestrova-seam-contract.exe under Wine against kestrova-sim on COM1
# (COM2 is missing in the test prefix): the seam contract on the Win32 seam,
# the line settings read from what Wine asked of tcsetattr. With
# CONTRACT_PORT=rfc2217 or tcp, COM1 is a network port instead: ser2net
# (tests/wine/harness/ser2net.sh) in front of the device, named by
# KESTROVA_COM1 (the line and DTR then travel to ser2net, out of the
# program's view).
#
#   [CONTRACT_PORT=rfc2217|tcp] contract.sh PATH/kestrova-seam-contract.exe
set -euo pipefail
export LC_ALL=C
# shellcheck source=../harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

exe=${1:?usage: contract.sh PATH/kestrova-seam-contract.exe}
[ -f "$exe" ] || { echo "FAILED: no $exe (build the Windows presets)" >&2; exit 1; }

# shellcheck source=../harness/ser2net.sh
source "$(dirname "$0")/../harness/ser2net.sh"

kwine_setup COM1
trap 'kser2net_stop; kwine_teardown' EXIT
kwine_start_device --answer ack
# What Wine asks of tcsetattr for the seam's line settings (the interposer
# records it; a pseudo-terminal would read back 8 bits and no parity).
export KESTROVA_TERMIOS_LOG=$KWINE_DIR/termios.log
case ${CONTRACT_PORT:-tty} in
tty) unset KESTROVA_COM1 ;;
rfc2217 | tcp)
    kser2net_start "$CONTRACT_PORT" 127.0.0.1
    export KESTROVA_COM1=$KSER2NET_URL
    ;;
*) echo "FAILED: CONTRACT_PORT=$CONTRACT_PORT: not tty, rfc2217 or tcp" >&2; exit 2 ;;
esac
status=0
kwine_run "$exe" COM1 COM2 >"$KWINE_DIR/contract.out" || status=$?
kser2net_stop
kwine_stop
cat "$KWINE_DIR/contract.out"
if [ "$status" != 0 ]; then
    echo "FAILED: kestrova-seam-contract exited with status $status" >&2
    exit 1
fi
