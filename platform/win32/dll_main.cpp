// The DLL's entry as the system sees it. The MinGW runtime's start-up routine
// (DllMainCRTStartup) is the image's entry point: it sets up the runtime (static
// constructors, thread support) and then calls DllMain, which hands every
// notification to the library's entry routine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "comm/comm.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    return DllEntryPoint(module, reason, reserved) ? TRUE : FALSE;
}
