// The day's log at a glance: each call of the library as one line (each
// exchange, EnvComm with the RecComm behind it, as one line), runs of the same
// line folded into one with a count, the lines the library does not write shown
// as they are, and a summary at the end of each day. Texts stay Latin-1 bytes;
// control bytes in them are shown as <XX>.
#pragma once

#include "log_parse.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrova_log {

class Report {
public:
    // sink takes each output line, Latin-1, without its line break.
    explicit Report(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}

    void BeginFile(const std::string& name);
    void Line(const std::string& raw, bool cut = false);
    // The end of a file: a call without its closing line is shown as unfinished.
    void EndFile();
    // The end of the input: the last day's summary.
    void Finish();

private:
    enum class CallKind { None, Open, Close, Busy, Send, Recv };
    struct Call {
        CallKind kind = CallKind::None;
        Stamp start;
        bool dated = false;
        std::string arg;
        long timeout = 0;
        int tries = 0;
        std::vector<std::pair<std::string, int>> tryFailures;  // "NAK" x 3, in order
        uint64_t statusErrors = 0;
        long lastStatusError = 0;
        std::vector<std::string> writeErrors;
        bool sent = false;  // EnvComm OK: the RecComm may follow
        bool recv = false;  // the RecComm of this exchange has begun
    };
    struct Out {
        bool active = false;
        std::string time, lastTime, body, shown;
        uint64_t count = 0;
    };
    struct Day {
        bool active = false;
        std::string date;
        uint64_t lines = 0, unrecognised = 0;
        std::string firstLine, lastLine;
        bool haveLast = false;
        long lastSeconds = 0;
        long gap = -1;
        std::string gapFrom, gapTo;
        uint64_t opens = 0, opensOk = 0, opensFailed = 0, closes = 0;
        uint64_t exchanges = 0, exchangesOk = 0, exchangesFailed = 0, exchangesNoRecv = 0, recvAlone = 0;
        uint64_t busy = 0, busyOn = 0, busyOff = 0, busyUnfinished = 0;
        std::vector<std::pair<std::string, uint64_t>> failures;  // by reason, in order of first sight
    };

    void Handle(const LogLine& line, const Message& m);
    void Start(CallKind kind, const LogLine& line);
    void EndCall(const std::string& result, const std::string& reason, const std::string& reasonClass);
    void Unfinished();
    void Raw(const LogLine& line);
    void Emit(const std::string& time, const std::string& body, const std::string& shown = std::string());
    void FlushOut();
    void DayLine(const LogLine& line);
    void EndDay();
    void Failure(const std::string& reasonClass);
    std::string CallHead() const;
    std::string Extras() const;

    std::function<void(const std::string&)> sink_;
    Call call_;
    Out out_;
    Day day_;
};

// A Latin-1 text with its control bytes (00-1F, 7F, 80-9F) shown as <XX>.
std::string SafeText(const std::string& latin1);

}  // namespace kestrova_log
