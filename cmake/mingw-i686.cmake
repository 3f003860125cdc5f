# Cross build of the 32-bit Windows DLL with MinGW-w64 (posix threads model).
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTROVA_MINGW_PREFIX i686-w64-mingw32)
set(KESTROVA_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
