# shellcheck shell=bash
# Target win64: the 64-bit DLL from KESTROVA_WIN64_DIR, run by its 64-bit
# kestrova-host.exe under 64-bit Wine. Debian installs the 64-bit loader as
# /usr/lib/wine/wine64 (`wine` would hand a 64-bit program to it as well);
# naming it makes a missing wine64 package fail plainly. The prefix is the
# same WoW64 one the 32-bit target uses.
E2E_BUILD=${KESTROVA_WIN64_DIR:?KESTROVA_WIN64_DIR names the 64-bit Windows build}
E2E_WINE_LOADER=$(command -v wine64 || echo /usr/lib/wine/wine64)
# shellcheck source=wine.sh
source "$E2E_DIR/targets/wine.sh"
