# shellcheck shell=bash
# The steps of a target whose host program runs under Wine (win32, win64): a
# prefix of the test's own with COM1 mapped to the device's tty, the host run
# by the Wine loader the target names, wineserver stopped before the device.
# Sourced by targets/win32.sh and targets/win64.sh, which set:
#   E2E_BUILD        the Windows build holding KestrovaSer.dll and kestrova-host.exe
#   E2E_WINE_LOADER  the program that runs the host (wine, or the 64-bit loader)

# shellcheck source=../../harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the Wine harness}"

E2E_HOST=$E2E_BUILD/kestrova-host.exe
E2E_LIBRARY=$E2E_BUILD/KestrovaSer.dll

e2e_target_setup() {
    command -v "$E2E_WINE_LOADER" >/dev/null || e2e_fail "no Wine loader $E2E_WINE_LOADER"
    kwine_setup COM1
    E2E_C=$WINEPREFIX/drive_c
    E2E_NAMES_PORTS=0
}

e2e_target_run() {
    KWINE_LOADER=$E2E_WINE_LOADER kwine_run "$E2E_HOST" "$@"
}

e2e_target_stop() {
    kwine_stop
}

e2e_target_wine_errors() {
    kwine_wine_errors
}
