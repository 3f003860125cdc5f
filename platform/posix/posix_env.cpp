// The process environment, as GetEnvironmentVariableA reads it.
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_handle.h"

#define POSIX_ERROR_ENVVAR_NOT_FOUND 203u

uint32_t PlatGetEnvironmentVariable(const char* name, char* buffer, uint32_t size)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        PosixSetError(POSIX_ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const size_t length = std::strlen(value);
    if (length >= 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    if (buffer == nullptr || length + 1 > size) {
        return static_cast<uint32_t>(length + 1);
    }
    std::memcpy(buffer, value, length + 1);
    return static_cast<uint32_t>(length);
}

int PlatQuietWaitsByDefault(void)
{
    // Nothing on Linux documents polling: its hosts get waits that sleep.
    return 1;
}
