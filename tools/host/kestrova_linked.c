/* kestrova-linked: a C host linked to KestrovaSer.dll through its import
 * library (libKestrovaSer.a) instead of loading it at run time. It proves that
 * the header's stdcall declarations, the import library and the DLL's
 * undecorated exports fit together.
 *
 *   kestrova-linked COM1:9600,N,8,1    IniComm, then EndComm when it opened
 */
#include <stdio.h>

#include "KestrovaSer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fputs("usage: kestrova-linked SETTINGS\n", stderr);
        return 2;
    }
    const int opened = IniComm(argv[1]);
    printf("IniComm(\"%s\") = %d\n", argv[1], opened);
    if (opened) {
        printf("EndComm() = %d\n", EndComm());
    }
    return 0;
}
