// One line of the daily log: its date and time, and which of the library's
// messages it holds. The texts are Latin-1 bytes, as the library writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_log {

struct Stamp {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    long SecondsOfDay() const { return hour * 3600L + minute * 60L + second; }
    std::string Date() const;  // DD/MM/YYYY
    std::string Time() const;  // HH:MM:SS
};

struct LogLine {
    bool dated = false;  // "DD/MM/YYYY, HH:MM:SS => text"
    Stamp stamp;
    std::string text;  // after " => " (the whole line when not dated)
    std::string raw;   // the line without its line break
};

// Splits a line (without CR LF) into its stamp and text.
LogLine SplitLine(const std::string& raw);

enum class Msg {
    Unknown,
    OpenEnter, OpenOk, OpenFail,
    CloseEnter, CloseOk,
    BusyEnter, BusyStatusError, BusyTrue, BusyTimeout,
    SendEnter, SendStatusError, SendTooLong, SendDsrTimeout, SendWriteFailed,
    TryAckTimeout, TryNotAck, SendOk, SendGaveUp,
    RecvEnter, RecvOk, RecvTimeout, RecvBadBcc, RecvAckFailed, RecvTooLong,
    WriteError, PurgeFailed,
    OpenWaitMode, OpenPort, SendStaleDropped, PortOverrun,
    DirFailed,  // errodir.log: a log folder could not be made, the open returned 0
};

struct Message {
    Msg kind = Msg::Unknown;
    std::string arg;        // OpenEnter: settings; SendEnter: the command text; OpenFail: the reason;
                            // OpenWaitMode: quiet or spin; OpenPort: the port (COM1); PortOverrun: the call
    std::string device;     // OpenPort: what the port maps to (a device or a URL)
    bool dsrAlwaysOn = false;  // OpenPort: a raw TCP port, which has no DSR line
    long number = 0;        // time-outs, error codes, modemStatus, received BCC, the byte not ACK,
                            // SendStaleDropped: the bytes dropped; PortOverrun: the error bits
    long number2 = 0;       // RecvBadBcc: the computed BCC
    std::string rendering;  // the frame as the log renders it (FrameToText)
};

// Which message the text is; Unknown for a text the library does not write.
Message Classify(const std::string& text);
// A line without a date: one of errodir.log's (DirFailed, arg the folder that
// failed, number the error code) or Unknown.
Message ClassifyUndated(const std::string& line);

// The bytes a FrameToText rendering stands for ("<02>OK<03><05>" gives
// 02 4F 4B 03 05); false when the text is not such a rendering.
bool ParseRendering(const std::string& rendering, std::vector<uint8_t>& bytes);

// Splits a stream into lines at LF, with a CR before it removed; a line longer
// than kMaxLine bytes is cut there (cut set) and the rest of it dropped.
class LineSplitter {
public:
    static constexpr size_t kMaxLine = 1u << 16;
    struct Line {
        std::string text;
        bool cut = false;
    };
    void Feed(const uint8_t* data, size_t size, std::vector<Line>& out);
    // The last line, when the stream does not end in a line break.
    bool Finish(Line& last);

private:
    Line Take();
    std::string current_;
    bool cut_ = false;
};

}  // namespace kestrova_log
