# shellcheck shell=bash
# Target win32: the 32-bit DLL from KESTROVA_WIN32_DIR, run by its 32-bit
# kestrova-host.exe under Wine.
E2E_BUILD=${KESTROVA_WIN32_DIR:?KESTROVA_WIN32_DIR names the 32-bit Windows build}
E2E_WINE_LOADER=wine
# shellcheck source=wine.sh
source "$E2E_DIR/targets/wine.sh"
