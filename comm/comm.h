// Connection control: the settings string and the port settings of an open.
#pragma once

#include <cstdint>

#include "KestrovaSer.h"
#include "core/platform.h"

struct PortSettings {
    char port[5];       // "COM1".."COM4"
    uint32_t baudRate;  // 9600, 4800, 2400 or 1200
    uint8_t parity;     // PLAT_NOPARITY, PLAT_ODDPARITY, PLAT_EVENPARITY
    uint8_t byteSize;   // 7 or 8
    uint8_t stopBits;   // PLAT_ONESTOPBIT or PLAT_TWOSTOPBITS
};

// Reads "COMn:ssss,p,d,s" at its fixed positions. On a refused field logs that
// field's message and returns 0. Nothing beyond the terminating zero is read.
int ParseSettings(const char* settings, PortSettings* out);
// The time-outs the open applies for a speed.
PlatCommTimeouts PortTimeouts(uint32_t baudRate);
// A DCB for a port whose GetCommState failed: every field zero but the XON/XOFF
// characters and limits, which hold the values a standard port reports.
void DefaultLineSettings(PlatDcb* dcb);
// The line settings: dcb as reported by the port, with the settings applied.
void ApplyLineSettings(PlatDcb* dcb, const PortSettings& settings);

// The library's entry routine: does nothing, for every reason.
extern "C" int KESTROVA_CALL DllEntryPoint(void* module, uint32_t reason, void* reserved);
