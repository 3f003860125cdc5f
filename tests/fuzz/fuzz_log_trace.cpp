// The daily log's and the wire trace's lines from arbitrary texts and bytes
// (LogLine, LogFormat, TraceBytes), over the simulated drive: after every
// sequence the two files hold exactly the bytes this suite expects.
//
// Input: a sequence of steps, each an op byte then its operands:
//   op % 4 == 0  LogLine(text)            length (2 bytes, mod 4096), the text's bytes
//   op % 4 == 1  LogFormat("%s", text)    likewise; the message is cut to its buffer
//   op % 4 == 2  TraceBytes(bytes, n, r)  length (2 bytes, mod 2048), the bytes;
//                                         op bit 2: received; op bit 3: pass a count of 0 - n
//   op % 4 == 3  ResetTraceColumn()
#include <cstdint>
#include <string>
#include <vector>

#include "core/conn_state.h"
#include "diag/diag.h"
#include "fuzz/fuzz_support.h"
#include "sim/sim.h"

namespace {

struct TraceModel {
    std::string bytes;
    int column = 0;

    void Add(const std::string& data, bool received)
    {
        for (unsigned char b : data) {
            bytes += (received ? " " : "*") + fuzz::Hex2(b) + " ";
            if (++column == 20) {
                bytes += "\r\n";
                column = 0;
            }
        }
    }
};

// The text of a C string: up to its first zero byte.
std::string CString(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::FreshPlatform(true);
    ResetTraceColumn();

    std::vector<std::string> lines;
    TraceModel trace;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        switch (op % 4) {
        case 0: {
            const std::string text = in.Bytes(in.Word() % 4096);
            LogLine(text.c_str());
            lines.push_back(CString(text));
            break;
        }
        case 1: {
            const std::string text = in.Bytes(in.Word() % 4096);
            LogFormat("%s", text.c_str());
            lines.push_back(fuzz::Cut(CString(text)));
            break;
        }
        case 2: {
            const std::string bytes = in.Bytes(in.Word() % 2048);
            const bool received = op & 4;
            const bool negative = op & 8;
            const int32_t count = negative ? -(int32_t)bytes.size() : (int32_t)bytes.size();
            TraceBytes(reinterpret_cast<const uint8_t*>(bytes.data()), count, received);
            if (!negative) {
                trace.Add(bytes, received);
            }
            break;
        }
        default:
            ResetTraceColumn();
            trace.column = 0;
            break;
        }
        fuzz::CheckEq("the trace column", trace.column, nTraceCol);
    }
    fuzz::CheckEq("the daily log", fuzz::LogBytes(lines), fuzz::DailyLog());
    fuzz::CheckEq("the wire trace", trace.bytes, sim::ReadFileBytes("c:\\KestrovaSer\\serial.txt"));
    return 0;
}
