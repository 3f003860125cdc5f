// The Win32 seam as kestrova-seam-contract.exe builds it: its source with the
// recorders of contract_hooks.h in place of three Win32 calls.
#include "contract_hooks.h"

#include "platform/win32/win32_platform.cpp"
