// The settings string through IniComm and IniComm2 over the simulated
// platform, against this suite's reading of the fixed positions: the result,
// the whole daily log, the port and line settings applied, DTR, and that a
// refused string creates nothing and an accepted one is released by EndComm.
//
// Input: flags, then the settings string (cut at its first zero byte).
//   flags bit 0: IniComm2 in place of IniComm
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/platform.h"
#include "fuzz/fuzz_support.h"
#include "sim/sim.h"

namespace {

struct Expected {
    std::string refusal;  // the message of the refused field; empty when accepted
    std::string port;
    uint32_t baud = 0;
    int parity = 0;
    int byteSize = 0;
    int stopBits = 0;
};

Expected Read(const std::string& s)
{
    Expected e;
    const auto at = [&s](size_t i) { return i < s.size() ? s[i] : '\0'; };
    const auto field = [&s](size_t from) { return from < s.size() ? s.substr(from, 4) : std::string(); };

    e.port = field(0);
    if (e.port != "COM1" && e.port != "COM2" && e.port != "COM3" && e.port != "COM4") {
        e.refusal = "IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4";
        return e;
    }
    const std::string speed = field(5);
    for (uint32_t baud : {9600u, 4800u, 2400u, 1200u}) {
        if (speed == std::to_string(baud)) {
            e.baud = baud;
        }
    }
    if (e.baud == 0) {
        e.refusal = "IniComm ERRO: Velocidade inv\xE1lida";
        return e;
    }
    if (at(12) != '7' && at(12) != '8') {
        e.refusal = "IniComm ERRO: N\xFAmero de BITS inv\xE1lido";
        return e;
    }
    e.byteSize = at(12) - '0';
    switch (at(10)) {
    case 'E': case 'e': e.parity = 2; break;
    case 'O': case 'o': e.parity = 1; break;
    case 'N': case 'n': e.parity = 0; break;
    default:
        e.refusal = "IniComm Erro: Paridade inv\xE1lida";
        return e;
    }
    switch (at(14)) {
    case '1': e.stopBits = 0; break;
    case '2': e.stopBits = 2; break;
    default:
        e.refusal = "IniComm Erro: N\xFAmero de STOP BITS inv\xE1lido";
        return e;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const bool second = in.Byte() & 1;
    std::string settings = in.Rest();
    settings = settings.substr(0, settings.find('\0'));
    // Exactly the string and its terminator, so that a read past it shows.
    std::unique_ptr<char[]> arg(new char[settings.size() + 1]);
    std::memcpy(arg.get(), settings.c_str(), settings.size() + 1);

    fuzz::FreshPlatform(true);
    const int result = second ? IniComm2(arg.get()) : IniComm(arg.get());

    const Expected e = Read(settings);
    std::vector<std::string> lines = {fuzz::Cut("Entrando em IniComm(" + settings + ")"), "IniComm: espera spin"};
    if (!e.refusal.empty()) {
        lines.push_back(e.refusal);
        fuzz::CheckEq("IniComm refuses the string", 0, result);
        fuzz::CheckEq("a refused string creates no handle", 0, (long long)sim::HandleLog().size());
        fuzz::CheckEq("a refused string opens no port", "", sim::LastOpenedPort());
        fuzz::CheckEq("the log of a refused open", fuzz::LogBytes(lines), fuzz::DailyLog());
        return 0;
    }
    lines.push_back("IniComm OK");
    fuzz::CheckEq("IniComm accepts the string", 1, result);
    fuzz::CheckEq("the port opened", e.port, sim::LastOpenedPort());
    const PlatDcb dcb = sim::LastAppliedDcb();
    fuzz::CheckEq("BaudRate", e.baud, dcb.BaudRate);
    fuzz::CheckEq("ByteSize", e.byteSize, dcb.ByteSize);
    fuzz::CheckEq("Parity", e.parity, dcb.Parity);
    fuzz::CheckEq("StopBits", e.stopBits, dcb.StopBits);
    fuzz::CheckEq("fParity stays on", 1, dcb.fParity);
    fuzz::CheckEq("fBinary", 1, dcb.fBinary);
    fuzz::CheckEq("DTR after the open", second ? 0 : 1, sim::Dtr());

    fuzz::CheckEq("EndComm", 1, EndComm());
    lines.push_back("Entrando em EndComm()");
    lines.push_back("EndComm() : OK");
    fuzz::CheckEq("the log of an open and close", fuzz::LogBytes(lines), fuzz::DailyLog());
    fuzz::CheckEq("DTR after EndComm", 0, sim::Dtr());
    fuzz::CheckEq("handles left open", 0, sim::OpenHandles());
    fuzz::CheckClockDidNotStall();
    return 0;
}
