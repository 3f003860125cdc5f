# What the two MinGW-w64 cross builds share (posix threads model). The including
# toolchain file sets CMAKE_SYSTEM_PROCESSOR, KESTROVA_MINGW_PREFIX (the
# compilers' target triplet) and KESTROVA_WINE_NAMES (the Wine loaders that run
# its programs, best first).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KESTROVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTROVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTROVA_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${KESTROVA_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool of the MinGW toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs built here run under Wine (ctest, add_custom_command);
# Debian installs its 64-bit loader as /usr/lib/wine/wine64, off the PATH.
find_program(KESTROVA_WINE NAMES ${KESTROVA_WINE_NAMES} PATHS /usr/lib/wine)
if(KESTROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_WINE})
endif()
