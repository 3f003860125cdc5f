// What a server sends, to the telnet and COM-PORT-OPTION parser of the network
// port, and the negotiation answers to its commands.
//
// Input: a piece-size byte, a room byte, then the server's stream. The stream
// is parsed twice: whole into a large buffer, and in pieces of 1 to 16 bytes
// into a buffer of 0 to 15 bytes of room (both chosen by the input and varied
// as the run goes on). Both runs must give the same serial bytes and the same
// events; neither may write past its buffer (a guard region behind each) or
// stop making progress; every value stays within its store; every answer is
// one whole 3-byte command at most.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/net/telnet.h"

namespace {

const uint8_t kGuard = 0xA5;
const size_t kGuardSize = 32;

void Record(const TelEvent& ev, std::string* transcript, TelOptions* options)
{
    if (ev.kind == TEL_EV_NONE) {
        return;
    }
    fuzz::Check(ev.length <= TEL_SB_MAX, "a value within its store");
    transcript->push_back('\x01');
    transcript->push_back(static_cast<char>(ev.kind));
    transcript->push_back(static_cast<char>(ev.option));
    if (ev.kind == TEL_EV_SB) {
        transcript->push_back(static_cast<char>(ev.cut));
        transcript->append(reinterpret_cast<const char*>(ev.value), ev.length);
    }
    if (ev.kind == TEL_EV_OTHER) {
        transcript->push_back(static_cast<char>(ev.command));
    }
    std::vector<uint8_t> answer(3 + kGuardSize, kGuard);
    const size_t n = TelAnswer(options, ev.kind, ev.option, answer.data(), 3);
    fuzz::Check(n == 0 || n == 3, "an answer is one whole command");
    fuzz::CheckUntouched(answer, 3, kGuard, "the answer's guard");
    if (n == 3) {
        fuzz::Check(answer[0] == TEL_IAC && answer[2] == ev.option, "an answer names the option");
        fuzz::Check(answer[1] >= TEL_WILL && answer[1] <= TEL_DONT, "an answer is a verb");
    }
}

std::string Parse(const std::string& stream, uint8_t pieceSeed, uint8_t roomSeed, int whole)
{
    TelParser parser = {};
    TelOptions options = {};
    std::string transcript;
    std::vector<uint8_t> data(4096 + kGuardSize, kGuard);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(stream.data());
    size_t pos = 0;
    size_t calls = 0;
    size_t serial = 0;
    while (pos < stream.size()) {
        size_t piece = stream.size() - pos;
        size_t room = 4096;
        if (!whole) {
            const size_t turn = calls;
            piece = 1 + static_cast<size_t>((pieceSeed + turn * 7) % 16);
            room = static_cast<size_t>((roomSeed + turn * 3) % 16);
            if (piece > stream.size() - pos) {
                piece = stream.size() - pos;
            }
            // A run of calls with no room must end: give room every fourth call.
            if (turn % 4 == 3 && room == 0) {
                room = 1;
            }
        }
        std::fill(data.begin(), data.end(), kGuard);
        size_t used = 0;
        TelEvent ev;
        const size_t n = TelParse(&parser, in + pos, piece, data.data(), room, &used, &ev);
        fuzz::Check(used <= piece, "consumed within the piece");
        fuzz::Check(n <= room, "serial bytes within the room");
        fuzz::Check(n <= used, "no more serial bytes than input");
        fuzz::CheckUntouched(data, room, kGuard, "the data buffer's guard");
        transcript.append(reinterpret_cast<const char*>(data.data()), n);
        serial += n;
        Record(ev, &transcript, &options);
        pos += used;
        ++calls;
        fuzz::Check(calls <= 8 * stream.size() + 8, "the parser makes progress");
    }
    fuzz::Check(serial <= stream.size(), "serial bytes no more than the stream");
    return transcript;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t pieceSeed = input.Byte();
    const uint8_t roomSeed = input.Byte();
    const std::string stream = input.Rest();
    const std::string whole = Parse(stream, pieceSeed, roomSeed, 1);
    const std::string pieces = Parse(stream, pieceSeed, roomSeed, 0);
    fuzz::CheckEq("the same transcript whole and in pieces", whole, pieces);

    // The serial bytes escaped again and parsed back are the same bytes.
    std::string serial;
    {
        TelParser p = {};
        std::vector<uint8_t> out(stream.size() + 1);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(stream.data());
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t used = 0;
            TelEvent ev;
            const size_t n = TelParse(&p, in + pos, stream.size() - pos, out.data(), out.size(), &used, &ev);
            serial.append(reinterpret_cast<const char*>(out.data()), n);
            pos += used;
        }
    }
    std::vector<uint8_t> wire(2 * serial.size() + 1);
    size_t used = 0;
    const size_t n = TelEscape(reinterpret_cast<const uint8_t*>(serial.data()), serial.size(), wire.data(),
                               wire.size(), &used);
    fuzz::CheckEq("escaped whole", static_cast<long long>(serial.size()), static_cast<long long>(used));
    TelParser back = {};
    std::vector<uint8_t> again(serial.size() + 1);
    TelEvent ev;
    const size_t got = TelParse(&back, wire.data(), n, again.data(), again.size(), &used, &ev);
    fuzz::CheckEq("escaped bytes come back", serial,
                  std::string(reinterpret_cast<const char*>(again.data()), got));
    fuzz::Check(ev.kind == TEL_EV_NONE, "escaped bytes hold no command");
    return 0;
}
