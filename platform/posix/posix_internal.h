// The pure steps of the POSIX platform (path mapping, port names, tick
// arithmetic) that its tests call directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/posix_handle.h"

struct NetPort;

// Milliseconds of a monotonic reading, modulo 2^32, as GetTickCount counts them.
uint32_t PosixTickOf(int64_t seconds, long nanoseconds);

// The folder that stands for drive C: $KESTROVA_DRIVE_C, else
// $XDG_STATE_HOME/kestrova/drive_c, else ~/.local/state/kestrova/drive_c in
// $HOME or, with none, the user's home. 0 when none can be named or it does
// not fit.
int PosixDriveC(char* out, size_t size);

// The host path of a library path: "c:\" or "C:\" (or "c:/") at the start
// stands for drive C, created with its parents when absent; each backslash
// becomes a slash; any other path is relative to the current directory. 0 with
// the last error set when the path cannot be mapped (no drive C, too long).
int PosixMapPath(const char* path, char* out, size_t size);

// The device path for a port name "COM1".."COM4": $KESTROVA_COMn, else
// /dev/ttyS0../dev/ttyS3; null for any other name.
const char* PosixPortDevice(const char* name, char* out, size_t size);

// A network port's handle for an address in $KESTROVA_COMn (rfc2217:// or
// tcp://), or PLAT_INVALID_HANDLE with the last error set.
PlatHandle PosixOpenNetPort(const char* url);
// The network port behind a handle, or null for any other handle (the last
// error untouched).
NetPort* PosixNetPortOf(PlatHandle handle);
