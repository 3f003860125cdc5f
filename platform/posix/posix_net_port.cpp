// The network port's handle on the POSIX platform: a record of its own kind
// around the network port shared by both platforms (platform/net), closed by
// closing the connection.
#include <cstdlib>

#include "platform/net/net_port.h"
#include "platform/posix/posix_internal.h"

namespace {

struct PosixNetPort {
    PosixHandle base;
    NetPort* net;
};

void CloseNetPort(PosixHandle* handle)
{
    PosixNetPort* h = reinterpret_cast<PosixNetPort*>(handle);
    NetClose(h->net);
    std::free(h);
}

// A network port cannot be waited on.
const PosixHandleKind kNetPortKind = {"network port", CloseNetPort, nullptr};

} // namespace

PlatHandle PosixOpenNetPort(const char* url)
{
    PosixNetPort* h = static_cast<PosixNetPort*>(std::calloc(1, sizeof(PosixNetPort)));
    if (h == nullptr) {
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return PLAT_INVALID_HANDLE;
    }
    uint32_t error = 0;
    h->net = NetOpen(url, &error);
    if (h->net == nullptr) {
        std::free(h);
        PosixSetError(error);
        return PLAT_INVALID_HANDLE;
    }
    h->base.kind = &kNetPortKind;
    return &h->base;
}

NetPort* PosixNetPortOf(PlatHandle handle)
{
    PosixHandle* h = static_cast<PosixHandle*>(handle);
    if (h == nullptr || handle == PLAT_INVALID_HANDLE || h->kind != &kNetPortKind) {
        return nullptr;
    }
    return reinterpret_cast<PosixNetPort*>(h)->net;
}
