# Cross build of the 64-bit Windows DLL with MinGW-w64 (posix threads model).
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTROVA_MINGW_PREFIX x86_64-w64-mingw32)
set(KESTROVA_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
