// Included ahead of the Win32 seam's source in kestrova-seam-contract.exe
// only: the seam's calls of CreateFileA, SetCommState and EscapeCommFunction
// go to the program's recorders (contract_win32.cpp), which note what was
// asked and call Win32 on. Under Wine a second program may open a held port
// and a pseudo-terminal reads back its own forced settings, so what the seam
// asks is checked where it asks it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

HANDLE WINAPI ContractCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI ContractSetCommState(HANDLE port, LPDCB dcb);
BOOL WINAPI ContractEscapeCommFunction(HANDLE port, DWORD function);

#define CreateFileA ContractCreateFileA
#define SetCommState ContractSetCommState
#define EscapeCommFunction ContractEscapeCommFunction
