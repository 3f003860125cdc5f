// EnvComm with arbitrary texts and device answers over the simulated platform:
// every block written is the text's whole frame, the result and the whole log
// of the call follow from the answers, and the reader is left as the call's
// outcome says.
//
// The device answers the nth frame it receives with the nth answer; an answer
// is one chunk, early (within the ACK wait) or never. When the text holds ETX
// the device sees frames cut where the library did not cut them, so its
// answers no longer pair with the attempts: then only what does not depend on
// the pairing is checked (the blocks, a closing line that agrees with the
// result, each line within its buffer).
//
// Input: flags, the text's length (2 bytes, mod 16384) and its pattern length
// (1 byte; the text repeats the pattern's bytes, so long texts cost little
// input), the pattern, then up to five answers, each:
//   header: bit 7 never comes, bits 0-5 its count of bytes; a delay byte
//   (the chunk comes delay * 8 + 1 ms after the frame's write), the bytes
// flags bit 0: DSR stays off; bits 1-3: the write of that attempt (1-5)
// fails with code 31.
#include <cstdint>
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
const int kAttempts = 5;
// Past the whole call: the DSR wait and five ACK waits.
const uint32_t kNever = 60000;

struct Answer {
    std::string bytes;
    uint32_t delay = kNever;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const bool dsrOff = flags & 1;
    const int failingWrite = (flags >> 1) & 7;  // 0 or beyond 5: none
    const size_t length = in.Word() % 16384;
    const std::string pattern = in.Bytes(in.Byte());
    std::string text;
    if (!pattern.empty()) {
        for (size_t i = 0; i < length; ++i) {
            text += pattern[i % pattern.size()];
        }
    }
    text = text.substr(0, text.find('\0'));
    std::vector<Answer> answers;
    while (!in.Empty() && answers.size() < kAttempts) {
        const uint8_t header = in.Byte();
        Answer a;
        a.delay = (header & 0x80) ? kNever : in.Byte() * 8u + 1;
        if (header & 0x80) {
            in.Byte();
        }
        a.bytes = in.Bytes(header & 0x3F);
        answers.push_back(a);
    }

    fuzz::FreshPlatform(false);
    // Coarse ticks: the waits cost a tenth of the polls, and no answer comes
    // near the end of a wait.
    sim::SetTickStep(10);
    fuzz::Check(IniComm("COM1:9600,N,8,1") == 1, "IniComm opens COM1");
    const size_t logBefore = fuzz::DailyLog().size();
    if (dsrOff) {
        sim::SetDsr(false);
    }
    // The device's answers, and the outcome of each write.
    std::vector<sim::Answer> script;
    for (const Answer& a : answers) {
        script.push_back({sim::Chunk{a.delay, sim::Bytes(a.bytes.begin(), a.bytes.end())}});
    }
    sim::ScriptAnswers(script);
    for (int i = 1; i <= kAttempts; ++i) {
        if (i == failingWrite) {
            sim::QueueWriteOutcome(sim::WriteMode::FailAtOnce, 31);
        } else {
            sim::QueueWriteOutcome(sim::WriteMode::AtOnce);
        }
    }

    const int result = EnvComm(text.c_str());

    const std::string frame = fuzz::Frame(text);
    const std::string r = fuzz::Render(frame.substr(0, kFrameCopyMax));

    std::vector<std::string> lines = {"EnvComm(" + text + ")"};
    int expected = 0;
    int writes = 0;
    if (text.size() > kMaxText) {
        lines.push_back("EnvComm ERRO: Texto muito longo (" + std::to_string(text.size()) + " bytes, m\xE1ximo 13997)");
    } else if (dsrOff) {
        lines.push_back("EnvComm Erro: Time out do DSR! modemStatus = 16");
    } else {
        int attempt = 1;
        for (; attempt <= kAttempts; ++attempt) {
            ++writes;
            if (attempt == failingWrite) {
                lines.push_back("Erro 31 em WriteFile");
                lines.push_back("EnvComm ERRO: N\xE3o conseguiu enviar " + r);
                break;
            }
            const Answer a = attempt <= (int)answers.size() ? answers[attempt - 1] : Answer();
            if (a.delay == kNever || a.bytes.empty()) {
                lines.push_back("EnvComm ERRO: Time out do ACK " + r);
            } else if ((uint8_t)a.bytes[0] == ACK) {
                lines.push_back("EnvComm OK: " + r);
                expected = 1;
                break;
            } else {
                lines.push_back("EnvComm ERRO: N\xE3o recebeu ACK no envio de " + r + " [" + fuzz::Hex2(a.bytes[0]) + "]");
            }
        }
        if (attempt > kAttempts) {
            lines.push_back("EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de " + r);
        }
    }
    for (std::string& line : lines) {
        line = fuzz::Cut(line);
    }

    // The blocks: each the whole frame, one per attempt.
    const std::vector<sim::Bytes> blocks = sim::WriteBlocks();
    for (const sim::Bytes& b : blocks) {
        fuzz::CheckEq("each block is the text's frame", frame, std::string(b.begin(), b.end()));
    }
    const std::string log = fuzz::DailyLog().substr(logBefore);
    const bool paired = text.find((char)ETX) == std::string::npos;
    if (paired) {
        fuzz::CheckEq("EnvComm's result", expected, result);
        fuzz::CheckEq("attempts written", writes, (long long)blocks.size());
        fuzz::CheckEq("EnvComm's log", fuzz::LogBytes(lines), log);
        fuzz::CheckEq("the reader afterwards", expected, bRxEnabled.load());
    } else {
        // Unpaired answers: the entry line, at most five blocks, and a closing
        // line that agrees with the result.
        fuzz::Check(blocks.size() <= (size_t)kAttempts, "at most five attempts");
        fuzz::Check(log.compare(0, fuzz::LogBytes({lines[0]}).size(), fuzz::LogBytes({lines[0]})) == 0,
                    "EnvComm's entry line");
        // The closing line is the last: a rendering holds no line break, and
        // the text in the entry line may hold anything, an OK line's words too.
        const size_t lastStart = log.size() < 2 ? 0 : log.rfind("\r\n", log.size() - 3);
        const std::string last = log.substr(lastStart == std::string::npos ? 0 : lastStart + 2);
        const std::string okLine = fuzz::LogBytes({"EnvComm OK: <02>"}).substr(0, 40);
        fuzz::CheckEq("the closing line agrees with the result", result, last.compare(0, 40, okLine) == 0 ? 1 : 0);
        fuzz::CheckEq("the reader afterwards", result, bRxEnabled.load());
    }
    // Every line of the log within its buffer.
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find("\r\n", start);
        fuzz::Check(end != std::string::npos, "every log line ends in CR LF");
        fuzz::Check(end - start <= 24 + fuzz::kMessageRoom - 1, "every log line within its buffer");
        start = end + 2;
    }

    fuzz::CheckEq("EndComm", 1, EndComm());
    fuzz::CheckEq("handles left open", 0, sim::OpenHandles());
    fuzz::CheckClockDidNotStall();
    return 0;
}
