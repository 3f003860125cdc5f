#include "comm/comm.h"

// Loading creates no connection and unloading releases nothing: the host closes
// the connection with EndComm before it unloads the library.
extern "C" int KESTROVA_CALL DllEntryPoint(void* module, uint32_t reason, void* reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}
