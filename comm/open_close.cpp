#include <cstring>

#include "comm/comm.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "transport/transport.h"

static void CloseEvents(void)
{
    if (osRead.hEvent != nullptr) {
        PlatCloseHandle(osRead.hEvent);
    }
    if (osWrite.hEvent != nullptr) {
        PlatCloseHandle(osWrite.hEvent);
    }
    osRead = PlatOverlapped{};
    osWrite = PlatOverlapped{};
}

static void ClosePort(void)
{
    PlatCloseHandle(nComDev);
    nComDev = nullptr;
}

// Releases what a failed open created, logs its message and fails it.
static int FailOpen(const char* message, int portOpened)
{
    CloseEvents();
    if (portOpened) {
        ClosePort();
    }
    RxBufRelease();
    LogLine(message);
    return 0;
}

// KESTROVA_WAITS, read at each open so that a host that sets it at run time is
// seen: "quiet" (any case) makes the waits sleep on signals, "spin" makes them
// poll; anything else, or nothing, leaves the platform's default.
static void ChooseWaits(void)
{
    char value[16];
    const uint32_t length = PlatGetEnvironmentVariable("KESTROVA_WAITS", value, sizeof value);
    int quiet = PlatQuietWaitsByDefault() ? 1 : 0;
    if (length > 0 && length < sizeof value) {
        char lower[sizeof value];
        for (uint32_t i = 0; i <= length; ++i) {
            const char c = value[i];
            lower[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        }
        if (strcmp(lower, "quiet") == 0) {
            quiet = 1;
        } else if (strcmp(lower, "spin") == 0) {
            quiet = 0;
        }
    }
    bQuietWaits = quiet;
    LogLine(quiet ? "IniComm: espera quiet" : "IniComm: espera spin");
}

static int OpenConnection(const char* settings, int raiseDtr)
{
    if (settings == nullptr) {
        settings = "";
    }
    if (ConnIsOpen()) {
        // A second open would stack a new set of handles over the open one.
        LogFormat("Entrando em IniComm(%s)", settings);
        LogLine("IniComm Erro: Conex\xE3o j\xE1 aberta");
        return 0;
    }
    if (!PrepareLogDir()) {
        // Reported in errodir.log; nothing has been created yet.
        return 0;
    }
    LogFormat("Entrando em IniComm(%s)", settings);
    ChooseWaits();

    PortSettings port;
    if (!ParseSettings(settings, &port)) {
        return 0;
    }
    if (!RxBufInit()) {
        LogLine("IniComm Erro: N\xE3o foi poss\xEDvel criar hRxMutex");
        return 0;
    }

    osWrite.Offset = 0;
    osWrite.OffsetHigh = 0;
    osRead.Offset = 0;
    osRead.OffsetHigh = 0;
    osRead.hEvent = PlatCreateEvent(1, 0);
    if (osRead.hEvent == nullptr) {
        return FailOpen("IniComm Erro: N\xE3o foi poss\xEDvel criar osRead.hEvent", 0);
    }
    osWrite.hEvent = PlatCreateEvent(1, 0);
    if (osWrite.hEvent == nullptr) {
        return FailOpen("IniComm Erro: N\xE3o foi poss\xEDvel criar osWrite.hEvent", 0);
    }

    // Where the platform maps the name to a device, the log says which one it is.
    static char device[LOG_MSG_SIZE];
    if (PlatPortDevice(port.port, device, sizeof device)) {
        LogFormat("IniComm: porta %s = %s", port.port, device);
    }
    PlatHandle handle = PlatOpenPort(port.port);
    if (handle == PLAT_INVALID_HANDLE || handle == nullptr) {
        return FailOpen("IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev", 0);
    }
    nComDev = handle;

    PlatSetupComm(nComDev, 4096, 4096);
    const PlatCommTimeouts timeouts = PortTimeouts(port.baudRate);
    PlatSetCommTimeouts(nComDev, &timeouts);

    PlatDcb dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!PlatGetCommState(nComDev, &dcb)) {
        // A failing driver may have written part of the record.
        DefaultLineSettings(&dcb);
    }
    ApplyLineSettings(&dcb, port);
    if (!PlatSetCommState(nComDev, &dcb)) {
        return FailOpen("IniComm Erro: Erro em SetCommState()", 1);
    }
    if (!StartReader()) {
        return FailOpen("IniComm Erro: N\xE3o foi poss\xEDvel criar hCommWatchThread", 1);
    }

    PlatEscapeCommFunction(nComDev, raiseDtr ? PLAT_SETDTR : PLAT_CLRDTR);
    LogLine("IniComm OK");
    RxBufFlush();
    return 1;
}

extern "C" int KESTROVA_CALL IniComm(const char* settings)
{
    return OpenConnection(settings, 1);
}

extern "C" int KESTROVA_CALL IniComm2(const char* settings)
{
    return OpenConnection(settings, 0);
}

extern "C" int KESTROVA_CALL EndComm(void)
{
    LogLine("Entrando em EndComm()");
    // With no connection open there is nothing to release: the handles of an
    // earlier connection are gone and must not be touched again.
    if (ConnIsOpen()) {
        StopReader();
        PlatEscapeCommFunction(nComDev, PLAT_CLRDTR);
        RxBufFlush();
        RxBufRelease();
        CloseEvents();
        ClosePort();
    }
    LogLine("EndComm() : OK");
    return 1;
}
