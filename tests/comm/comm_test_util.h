// Shared pieces of the connection-control tests: the log texts of the open, the
// check that the connection state is as after loading, and a DCB comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "sim/sim.h"
#include "sim/sim_fixture.h"
#include "transport/transport.h"

namespace comm_test {

// The refused-open test checks that COM1 and 9600 from this text are still in force after an
// attempt with COM2 and 4800.
constexpr const char* kSettings = "COM1:9600,N,8,1";
constexpr const char* kLogDir = "c:\\Kestrova\\Serial";
constexpr const char* kTraceDir = "c:\\KestrovaSer";
constexpr const char* kTraceFile = "c:\\KestrovaSer\\serial.txt";

// Log texts of the open and the close, Latin-1.
constexpr const char* kComInvalid = "IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4";
// A hex escape takes in every hex digit after it. \xE1 ends here only because l is not one; before
// a letter from a to f the literal would have to be split.
constexpr const char* kSpeedInvalid = "IniComm ERRO: Velocidade inv\xE1lida";
constexpr const char* kBitsInvalid = "IniComm ERRO: N\xFAmero de BITS inv\xE1lido";
constexpr const char* kParityInvalid = "IniComm Erro: Paridade inv\xE1lida";
constexpr const char* kStopInvalid = "IniComm Erro: N\xFAmero de STOP BITS inv\xE1lido";
constexpr const char* kNoReadEvent = "IniComm Erro: N\xE3o foi poss\xEDvel criar osRead.hEvent";
constexpr const char* kNoWriteEvent = "IniComm Erro: N\xE3o foi poss\xEDvel criar osWrite.hEvent";
constexpr const char* kNoPort = "IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev";
constexpr const char* kSetStateFailed = "IniComm Erro: Erro em SetCommState()";
// Expected for two failures: the reader's wake event, which is the third CreateEvent of an open,
// and the thread itself.
constexpr const char* kNoThread = "IniComm Erro: N\xE3o foi poss\xEDvel criar hCommWatchThread";
constexpr const char* kNoMutex = "IniComm Erro: N\xE3o foi poss\xEDvel criar hRxMutex";
constexpr const char* kAlreadyOpen = "IniComm Erro: Conex\xE3o j\xE1 aberta";
constexpr const char* kOpenOk = "IniComm OK";
// The open's line after its entry line: the simulated platform polls by default, as Windows does.
constexpr const char* kWaitsSpin = "IniComm: espera spin";
constexpr const char* kEndEntry = "Entrando em EndComm()";
constexpr const char* kEndOk = "EndComm() : OK";

// Both entry points log this text, so IniComm2 is also expected to appear under the name IniComm.
inline std::string OpenEntry(const std::string& settings)
{
    return "Entrando em IniComm(" + settings + ")";
}

typedef int (*OpenFn)(const char*);

struct EntryPoint {
    const char* name;
    OpenFn open;
    // Gives the first value expected in the DTR history: IniComm leaves {true, false} after a
    // close, IniComm2 {false, false}.
    bool raisesDtr;
};

inline const std::vector<EntryPoint>& EntryPoints()
{
    // Built on the first call, so it does not depend on initialization order between source files,
    // and the returned reference stays valid for later loops.
    static const std::vector<EntryPoint> all = {{"IniComm", IniComm, true}, {"IniComm2", IniComm2, false}};
    return all;
}

// The lines of `all` from index `from` on.
inline std::vector<std::string> From(const std::vector<std::string>& all, size_t from)
{
    // Callers take the line count before an action and pass it as from: with 5 lines, 3 gives the
    // last two. At or past the end the result is empty, so missing log lines fail the comparison
    // instead of forming an iterator out of range.
    return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<std::string>{};
}

// Every field of the connection state is as after loading the library.
inline void ExpectStateAsLoaded()
{
    EXPECT_EQ(nullptr, nComDev);
    EXPECT_EQ(nullptr, hRxMutex);
    EXPECT_EQ(nullptr, hCommWatchThread);
    EXPECT_EQ(nullptr, hRxWake);
    EXPECT_EQ(0u, idCommWatchThread.load());
    EXPECT_EQ(0, bCommWatchRun.load());
    EXPECT_EQ(0, bRxEnabled.load());
    for (const PlatOverlapped* ov : {&osRead, &osWrite}) {
        // Both structures run through the same checks, so the name tells which one failed.
        const char* name = ov == &osRead ? "osRead" : "osWrite";
        EXPECT_EQ(nullptr, ov->hEvent) << name;
        EXPECT_EQ(0u, ov->Internal) << name;
        EXPECT_EQ(0u, ov->InternalHigh) << name;
        EXPECT_EQ(0u, ov->Offset) << name;
        EXPECT_EQ(0u, ov->OffsetHigh) << name;
    }
    EXPECT_EQ(nullptr, RxBuf.start);
    EXPECT_EQ(nullptr, RxBuf.end);
    EXPECT_EQ(nullptr, RxBuf.readPos);
    EXPECT_EQ(nullptr, RxBuf.writePos);
    EXPECT_EQ(0, RxBuf.count);
}

// Nothing of a connection is left: no handle, no open file, no running reader.
inline void ExpectAllReleased()
{
    EXPECT_EQ(0, sim::OpenHandles());
    EXPECT_EQ(0, sim::OpenFiles());
    // Compared with each other, not with a fixed number: an open that fails before its thread
    // starts gives 0 and 0, two full connections give 2 and 2.
    EXPECT_EQ(sim::ThreadsStarted(), sim::ThreadsEnded());
    // A handle closed twice would still leave the open count at zero, so the log is searched as
    // well.
    for (const std::string& entry : sim::HandleLog()) {
        EXPECT_EQ(std::string::npos, entry.find("close-invalid")) << entry;
    }
    ExpectStateAsLoaded();
}

// A DCB with a value in every field that no default and no setting of the open has.
inline PlatDcb DistinctiveDcb()
{
    PlatDcb d = {};
    // Not a real structure size, so a length written over it shows up in a comparison.
    d.DCBlength = 0xDEAD;
    d.BaudRate = 115200;
    d.fBinary = 0;
    d.fParity = 0;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 1;
    d.fDtrControl = 2;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 1;
    d.fInX = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = 3;
    d.fAbortOnError = 1;
    // Needs 17 bits, the width of this field in the Win32 DCB; losing the top bit would leave
    // 0xABCD.
    d.fDummy2 = 0x1ABCD;
    d.wReserved = 0x1234;
    d.XonLim = 1111;
    d.XoffLim = 2222;
    d.ByteSize = 6;
    d.Parity = 3;
    d.StopBits = 1;
    d.XonChar = 'Q';
    d.XoffChar = 'S';
    d.ErrorChar = '?';
    d.EofChar = 'Z';
    d.EvtChar = '!';
    d.wReserved1 = 0x5678;
    return d;
}

// The cast makes character fields print as numbers, and #f names the field that differs. The macro
// relies on parameters called expected and actual.
#define COMM_TEST_DCB_FIELD(f) EXPECT_EQ(static_cast<uint32_t>(expected.f), static_cast<uint32_t>(actual.f)) << #f

// Comparing by field keeps padding bytes out of the result. A field added to PlatDcb needs a line
// here and a value in DistinctiveDcb, or a change in it goes unnoticed.
inline void ExpectDcbEq(const PlatDcb& expected, const PlatDcb& actual)
{
    COMM_TEST_DCB_FIELD(DCBlength);
    COMM_TEST_DCB_FIELD(BaudRate);
    COMM_TEST_DCB_FIELD(fBinary);
    COMM_TEST_DCB_FIELD(fParity);
    COMM_TEST_DCB_FIELD(fOutxCtsFlow);
    COMM_TEST_DCB_FIELD(fOutxDsrFlow);
    COMM_TEST_DCB_FIELD(fDtrControl);
    COMM_TEST_DCB_FIELD(fDsrSensitivity);
    COMM_TEST_DCB_FIELD(fTXContinueOnXoff);
    COMM_TEST_DCB_FIELD(fOutX);
    COMM_TEST_DCB_FIELD(fInX);
    COMM_TEST_DCB_FIELD(fErrorChar);
    COMM_TEST_DCB_FIELD(fNull);
    COMM_TEST_DCB_FIELD(fRtsControl);
    COMM_TEST_DCB_FIELD(fAbortOnError);
    COMM_TEST_DCB_FIELD(fDummy2);
    COMM_TEST_DCB_FIELD(wReserved);
    COMM_TEST_DCB_FIELD(XonLim);
    COMM_TEST_DCB_FIELD(XoffLim);
    COMM_TEST_DCB_FIELD(ByteSize);
    COMM_TEST_DCB_FIELD(Parity);
    COMM_TEST_DCB_FIELD(StopBits);
    COMM_TEST_DCB_FIELD(XonChar);
    COMM_TEST_DCB_FIELD(XoffChar);
    COMM_TEST_DCB_FIELD(ErrorChar);
    COMM_TEST_DCB_FIELD(EofChar);
    COMM_TEST_DCB_FIELD(EvtChar);
    COMM_TEST_DCB_FIELD(wReserved1);
}

#undef COMM_TEST_DCB_FIELD

}  // namespace comm_test
