// RecComm fed arbitrary device bytes in arbitrary chunks, over the simulated
// platform, against a small model of the receive state table of its own:
// the result, the bytes in out (and nothing written past the text and its
// terminator: a guard region follows the room the header asks for), the ACK or
// NAK on the wire, the whole log of the call (each line within its buffer) and
// the reader paused afterwards.
//
// Each run opens COM1, has EnvComm("ABC") acknowledged, queues the chunks on
// the line and calls RecComm with a time-out long enough for every early chunk
// to be taken (the call takes one byte per tick of the virtual clock); late
// chunks come a second after the deadline, so they cut a reply short.
//
// Input: flags, then chunks until the input ends, each a header byte:
//   header bit 7: a run: the byte and a count byte follow, the run's length
//                 that count, or, when header bits 0-5 are all set,
//                 13990 + (count & 15), the lengths around the longest text
//                 (rare, as such a run costs a thousand short inputs); else
//                 header bits 0-5 give the count of literal bytes that follow
//   header bit 6: this chunk and every later one come after the deadline
//   then one byte: the chunk's delay in ms after the one before it
// flags bits 0-1: outcome of RecComm's write (0 and 3 at once, 1 fails with
//                 code 31, 2 pending and short by its one byte)
// At most 14000 early bytes are sent (the ring's size): the ring never overflows.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "fuzz/fuzz_support.h"
#include "sim/sim.h"

namespace {

using fuzz::ACK;
using fuzz::ETX;
using fuzz::kFrameCopyMax;
using fuzz::kMaxText;
using fuzz::NAK;
using fuzz::STX;
// The room the header asks for: the longest text and its terminator.
const size_t kOutRoom = kMaxText + 1;
const size_t kMaxEarly = 14000;
const uint8_t kGuard = 0xA5;
const size_t kGuardSize = 256;
const uint32_t kTickMs = 10;

struct Chunk {
    std::string bytes;
    uint32_t delay;  // after the chunk before it
    bool late;
};

enum class Exit { Accepted, Refused, TooLong, TimeOut };

// What RecComm should do with the early bytes, by the receive state table.
struct Model {
    Exit exit = Exit::TimeOut;
    std::string text;   // the text bytes stored in out
    std::string copy;   // the frame copy the log lines show (cut at its buffer)
    uint8_t bccRx = 0, bccCalc = 0;

    void Keep(uint8_t b)
    {
        if (copy.size() < kFrameCopyMax) {
            copy += (char)b;
        }
    }

    void Run(const std::string& early)
    {
        enum { WaitStx, InText, WaitBcc } state = WaitStx;
        uint8_t bcc = 0;
        for (unsigned char b : early) {
            switch (state) {
            case WaitStx:
                if (b == STX) {
                    bcc = STX;
                    Keep(b);
                    state = InText;
                }
                break;
            case InText:
                if (b == ETX) {
                    bcc ^= b;
                    Keep(b);
                    state = WaitBcc;
                } else if (text.size() == kMaxText) {
                    exit = Exit::TooLong;
                    return;
                } else {
                    bcc ^= b;
                    Keep(b);
                    text += (char)b;
                }
                break;
            case WaitBcc:
                bccRx = b;
                bccCalc = bcc;
                if (b == bcc) {
                    Keep(b);
                    exit = Exit::Accepted;
                } else {
                    exit = Exit::Refused;
                }
                return;
            }
        }
    }
};

std::vector<Chunk> ReadChunks(fuzz::Input& in)
{
    std::vector<Chunk> chunks;
    size_t early = 0;
    bool late = false;
    while (!in.Empty()) {
        const uint8_t header = in.Byte();
        Chunk c;
        if (header & 0x80) {
            const uint8_t byte = in.Byte();
            const uint8_t count = in.Byte();
            c.bytes.assign((header & 0x3F) == 0x3F ? kMaxText - 7 + (count & 15) : count, (char)byte);
        } else {
            c.bytes = in.Bytes(header & 0x3F);
        }
        late = late || (header & 0x40);
        c.late = late;
        c.delay = in.Byte();
        if (!late) {
            c.bytes.resize(std::min(c.bytes.size(), kMaxEarly - early));
            early += c.bytes.size();
        }
        chunks.push_back(c);
    }
    return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t writeMode = in.Byte() & 3;
    const std::vector<Chunk> chunks = ReadChunks(in);

    // The early bytes in order, and when the last of them is due.
    std::string early;
    uint32_t due = 0;
    for (const Chunk& c : chunks) {
        if (!c.late) {
            early += c.bytes;
            due += c.delay;
        }
    }
    // The call polls once per tick and takes at most one byte per poll, so the
    // early bytes are all taken by the time the last is due plus one tick per
    // byte; the time-out leaves a margin beyond that.
    const int timeout = (int)((due + kTickMs * early.size() + 1000) / 1000) + 1;

    fuzz::FreshPlatform(false);
    // Coarse ticks: a wait costs a tenth of the polls.
    sim::SetTickStep(kTickMs);
    sim::ScriptAnswers({{sim::Chunk{1, {ACK}}}});
    fuzz::Check(IniComm("COM1:9600,N,8,1") == 1, "IniComm opens COM1");
    fuzz::Check(EnvComm("ABC") == 1, "EnvComm(\"ABC\") is acknowledged");
    const size_t logBefore = fuzz::DailyLog().size();
    const size_t blocksBefore = sim::WriteBlocks().size();

    uint32_t at = 0;
    for (const Chunk& c : chunks) {
        at += c.delay;
        sim::DeviceSend(sim::Bytes(c.bytes.begin(), c.bytes.end()),
                        c.late ? (uint32_t)timeout * 1000 + 1000 + at : at);
    }
    switch (writeMode) {
    case 1:
        sim::QueueWriteOutcome(sim::WriteMode::FailAtOnce, 31);
        break;
    case 2:
        sim::QueueWriteOutcome(sim::WriteMode::PendingShort, 0);
        break;
    default:
        break;
    }

    std::vector<uint8_t> out(kOutRoom + kGuardSize, kGuard);
    const int result = RecComm(timeout, reinterpret_cast<char*>(out.data()));

    Model m;
    m.Run(early);
    const bool writeFails = writeMode == 1 || writeMode == 2;
    const std::string writerLine =
        writeMode == 1 ? "Erro 31 em WriteFile" : "WriteFile ERRO: S\xF3 enviou 0 bytes de 1";
    std::vector<std::string> lines = {"RecComm(TimeOut = " + std::to_string(timeout) + ")"};
    std::vector<sim::Bytes> written;
    int expected = 0;
    switch (m.exit) {
    case Exit::Accepted:
        written.push_back({ACK});
        if (writeFails) {
            lines.push_back(writerLine);
            lines.push_back("RecComm ERRO: ERRO no envio do ACK, Rx: " + fuzz::Render(m.copy));
        } else {
            lines.push_back("RecComm OK: Rx = " + fuzz::Render(m.copy));
            expected = 1;
        }
        break;
    case Exit::Refused:
        written.push_back({NAK});
        if (writeFails) {
            lines.push_back(writerLine);
        }
        lines.push_back("RecComm ERRO: BCC Rx = " + fuzz::HexLower(m.bccRx) + ", Calc = " + fuzz::HexLower(m.bccCalc) +
                        ", Rx: " + fuzz::Render(m.copy));
        break;
    case Exit::TooLong:
        written.push_back({NAK});
        if (writeFails) {
            lines.push_back(writerLine);
        }
        lines.push_back("RecComm ERRO: Texto muito longo (mais de 13997 bytes), Rx: " + fuzz::Render(m.copy));
        break;
    case Exit::TimeOut:
        lines.push_back("RecComm ERRO: Time Out, Rx: " + fuzz::Render(m.copy));
        break;
    }
    for (std::string& line : lines) {
        line = fuzz::Cut(line);
    }

    fuzz::CheckEq("RecComm's result", expected, result);
    fuzz::CheckEq("the text in out", m.text, std::string(reinterpret_cast<char*>(out.data()), m.text.size()));
    size_t untouched = m.text.size();
    if (expected == 1) {
        fuzz::CheckEq("the terminator behind the text", 0, out[untouched]);
        ++untouched;
    }
    fuzz::CheckUntouched(out, untouched, kGuard, "nothing written in out past the text and its terminator");
    const std::vector<sim::Bytes> blocks = sim::WriteBlocks();
    fuzz::CheckEq("blocks RecComm wrote", (long long)written.size(), (long long)(blocks.size() - blocksBefore));
    if (!written.empty()) {
        fuzz::CheckEq("the answer on the wire", std::string(1, (char)written[0][0]),
                      std::string(blocks.back().begin(), blocks.back().end()));
    }
    fuzz::CheckEq("RecComm's log", fuzz::LogBytes(lines), fuzz::DailyLog().substr(logBefore));
    fuzz::CheckEq("the reader is paused", 0, bRxEnabled.load());

    fuzz::CheckEq("EndComm", 1, EndComm());
    fuzz::CheckEq("handles left open", 0, sim::OpenHandles());
    fuzz::CheckClockDidNotStall();
    return 0;
}
