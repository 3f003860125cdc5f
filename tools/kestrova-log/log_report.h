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

// One call of the library (or a run of identical ones) as scripts and the
// day's page take it.
struct CallRecord {
    std::string file, date, time, lastTime;  // date DD/MM/YYYY, time HH:MM:SS of the entry line
    uint64_t line = 0;                       // line of the entry in its file, from 1
    uint64_t count = 1;                      // identical calls folded into this one
    std::string call;                        // open, close, busy, exchange, recv
    std::string arg;                         // settings, command text (Latin-1)
    std::string result;                      // ok, FAILED, unfinished, sent, DSR on, ...
    bool failed = false;
    bool afterFailedSend = false;            // recv: right after a failed EnvComm
    long timeout = 0;
    int tries = 0;
    std::vector<std::pair<std::string, int>> tryFailures;  // "NAK" x 3, in order
    std::string reason, reasonClass;
    bool hasReply = false;
    std::string reply;                       // the reply's text bytes (Latin-1)
    long staleBytes = 0;                     // bytes dropped before the first try
    std::string staleRendering;
    long overrunErrors = -1;                 // the port's input queue lost bytes (error bits)
    uint64_t statusErrors = 0;
    std::vector<std::string> writeErrors;
    std::string waitMode, port, device;      // open
    bool dsrAlwaysOn = false;
};

class Report {
public:
    // sink takes each output line, Latin-1, without its line break.
    explicit Report(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    // records, when set, takes each call (after any fold) as it is shown.
    void SetRecordSink(std::function<void(const CallRecord&)> records) { records_ = std::move(records); }
    // Failures seen in all the files so far (failed and unfinished calls).
    uint64_t Failures() const { return failures_; }
    // Shows the line held back for folding (a follower with nothing new).
    void Flush() { FlushOut(); }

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
        bool afterFailedSend = false;
        uint64_t line = 0;
        long staleBytes = 0;
        std::string staleRendering;
        long overrun = -1;
        std::string waitMode, port, device;
        bool dsrAlwaysOn = false;
    };
    struct Out {
        bool active = false;
        std::string time, lastTime, body, shown;
        uint64_t count = 0;
        bool hasRecord = false;
        CallRecord record;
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
        uint64_t recvAfterFailed = 0, staleDrops = 0, overruns = 0;
        uint64_t busy = 0, busyOn = 0, busyOff = 0, busyUnfinished = 0;
        std::vector<std::pair<std::string, uint64_t>> failures;  // by reason, in order of first sight
    };

    void Handle(const LogLine& line, const Message& m);
    void Start(CallKind kind, const LogLine& line);
    void EndCall(const std::string& result, const std::string& reason, const std::string& reasonClass,
                 const std::string* replyRendering = nullptr);
    void Unfinished();
    void Raw(const LogLine& line);
    void Emit(const std::string& time, const std::string& body, const std::string& shown = std::string(),
              const CallRecord* record = nullptr);
    void FlushOut();
    void DayLine(const LogLine& line);
    void EndDay();
    void Failure(const std::string& reasonClass);
    std::string CallHead() const;
    std::string Extras() const;

    std::function<void(const std::string&)> sink_;
    std::function<void(const CallRecord&)> records_;
    uint64_t failures_ = 0, lineNo_ = 0;
    std::string file_;
    bool lastSendFailed_ = false;
    Call call_;
    Out out_;
    Day day_;
};

// A Latin-1 text with its control bytes (00-1F, 7F, 80-9F) shown as <XX>.
std::string SafeText(const std::string& latin1);

// The reply's text bytes from the rendering of the frame copy (STX, text, ETX,
// BCC); false when the text is no rendering.
bool ReplyBytes(const std::string& rendering, std::string& text);

// The record as one JSON object (texts as Latin-1 characters, with "hex").
std::string RecordJson(const CallRecord& r);

}  // namespace kestrova_log
