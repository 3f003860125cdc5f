/*
 * Turns a log, fed line by line, into one output line and one record per library call, with a
 * summary for each day. Line splits and classifies the text, DayLine opens and closes days and
 * keeps their figures, and Handle moves the one open call in call_ forward until EndCall words its
 * result. Emit holds that result in out_ so that equal neighbours fold, and FlushOut hands it to
 * the sinks. A caller goes BeginFile, Line for each line, EndFile, and Finish once after the last
 * file. A day may span several files, because only a new date or Finish ends it.
 */
#include "log_report.h"

#include "text_out.h"

#include <cstdio>

namespace kestrova_log {

namespace {

// Keeps the low byte alone, so the result is two capital digits for any input: 0x15 gives "15",
// 0x107 gives "07" and -1 gives "FF".
std::string Hex2(long v)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02lX", v & 0xFF);
    return s;
}

// Serves both for lengths and for times of day. Hours are not wrapped at 24; 3725 gives
// "01:02:05".
std::string Duration(long seconds)
{
    char s[32];
    std::snprintf(s, sizeof s, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return s;
}

// The short reasons of the open's refusals, by the library's own text.
std::string OpenReason(const std::string& text)
{
    // The accented letters are Latin-1 bytes written as escapes, and a text must match byte for
    // byte. A hex escape takes in every hex digit behind it, so a new entry with a letter from a
    // to f right after an escape needs its literal split there.
    static const struct {
        const char* text;
        const char* reason;
    } kReasons[] = {
        {"COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4", "port name refused"},
        {"Velocidade inv\xE1lida", "speed refused"},
        {"N\xFAmero de BITS inv\xE1lido", "data bits refused"},
        {"Paridade inv\xE1lida", "parity refused"},
        {"N\xFAmero de STOP BITS inv\xE1lido", "stop bits refused"},
        {"N\xE3o foi poss\xEDvel criar osRead.hEvent", "read event not created"},
        {"N\xE3o foi poss\xEDvel criar osWrite.hEvent", "write event not created"},
        {"N\xE3o foi poss\xEDvel criar nComDev", "port not opened"},
        {"Erro em SetCommState()", "SetCommState failed"},
        {"N\xE3o foi poss\xEDvel criar hCommWatchThread", "reader thread not started"},
        {"N\xE3o foi poss\xEDvel criar hRxMutex", "receive lock not created"},
        {"Conex\xE3o j\xE1 aberta", "already open"},
    };
    for (const auto& r : kReasons) {
        if (text == r.text) {
            return r.reason;
        }
    }
    // A text outside the table becomes its own reason, so it also gets its own entry among the
    // day's failures.
    return SafeText(text);
}

// The reply's text from the rendering of the frame copy (STX, text, ETX, BCC):
// the bytes between STX and ETX; the rendering itself when it is none.
std::string ReplyText(const std::string& rendering)
{
    std::string text;
    // A failed parse leaves text empty, which is why the rendering itself is quoted then.
    if (!ReplyBytes(rendering, text)) {
        return "\"" + SafeText(rendering) + "\"";
    }
    return "\"" + SafeText(text) + "\"";
}

std::string HexOf(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        // The separator goes before each byte but the first: "OK" gives "4F 4B", and empty input
        // gives an empty string.
        out += (out.empty() ? "" : " ") + Hex2(c);
    }
    return out;
}

}  // namespace

// text is cleared before parsing, so after a false return it is empty and holds nothing of the
// caller's earlier value. A frame with no text between its marks still returns true, which lets
// EndCall tell an empty reply from none.
bool ReplyBytes(const std::string& rendering, std::string& text)
{
    std::vector<uint8_t> bytes;
    text.clear();
    if (!ParseRendering(rendering, bytes)) {
        return false;
    }
    // The leading STX is optional, and the copy stops at the first ETX, which leaves the BCC out.
    // The bytes 02 4F 4B 03 and a BCC give "OK"; a frame cut off before its ETX gives all that
    // came after the STX.
    size_t from = !bytes.empty() && bytes[0] == 0x02 ? 1 : 0;
    for (size_t i = from; i < bytes.size() && bytes[i] != 0x03; ++i) {
        text += (char)bytes[i];
    }
    return true;
}

// Builds the object by appending. Every field after "call" brings its own leading comma, so
// optional ones can be left out without breaking the syntax. A field missing from the output means
// that nothing was noted for it.
std::string RecordJson(const CallRecord& r)
{
    auto n = [](const char* key, long long v) { return ", \"" + std::string(key) + "\": " + std::to_string(v); };
    auto str = [](const char* key, const std::string& v) { return ", \"" + std::string(key) + "\": " + kestrova_tools::JsonLatin1(v); };
    std::string s = "{\"call\": " + kestrova_tools::JsonLatin1(r.call) + str("file", r.file) + n("line", (long long)r.line) +
                    str("date", r.date) + str("time", r.time);
    if (r.count > 1) {
        s += n("count", (long long)r.count) + str("last_time", r.lastTime);
    }
    // Exchanges and opens keep their argument key even when it is empty, so a script can rely on
    // it; for other calls an empty argument is left out.
    if (!r.arg.empty() || r.call == "exchange" || r.call == "open") {
        s += str(r.call == "open" ? "settings" : "command", r.arg) + str(r.call == "open" ? "settings_hex" : "command_hex", HexOf(r.arg));
    }
    s += str("result", r.result) + (r.failed ? ", \"failed\": true" : ", \"failed\": false");
    if (r.call == "exchange" || r.call == "recv" || r.call == "busy") {
        s += n("timeout", r.timeout);
    }
    if (r.call == "exchange") {
        s += n("tries", r.tries) + ", \"try_failures\": [";
        int at = 0;
        // The stored runs are spread out again into single tries, numbered on across the runs:
        // "NAK" x 2 then "no answer" x 1 becomes tries 1, 2 and 3. After a success "tries" is one
        // more than the entries here, since the acknowledged try is no failure.
        for (size_t i = 0; i < r.tryFailures.size(); ++i) {
            for (int k = 0; k < r.tryFailures[i].second; ++k) {
                s += at ? ", " : "";
                ++at;
                s += "{\"try\": " + std::to_string(at) + ", \"why\": " + kestrova_tools::JsonLatin1(r.tryFailures[i].first) + "}";
            }
        }
        s += "]";
    }
    if (r.afterFailedSend) {
        s += ", \"after_failed_send\": true";
    }
    if (!r.reason.empty()) {
        s += str("reason", r.reason);
    }
    if (r.hasReply) {
        s += str("reply", r.reply) + str("reply_hex", HexOf(r.reply));
    }
    if (r.staleBytes > 0) {
        s += n("stale_bytes", r.staleBytes) + str("stale_rendering", r.staleRendering);
    }
    // -1 stands for no overrun line, so an error value of 0 is still written.
    if (r.overrunErrors >= 0) {
        s += n("overrun_errors", r.overrunErrors);
    }
    if (r.statusErrors > 0) {
        s += n("status_errors", (long long)r.statusErrors);
    }
    if (!r.writeErrors.empty()) {
        s += ", \"write_errors\": [";
        for (size_t i = 0; i < r.writeErrors.size(); ++i) {
            s += (i ? ", " : "") + kestrova_tools::JsonLatin1(r.writeErrors[i]);
        }
        s += "]";
    }
    if (!r.waitMode.empty()) {
        s += str("waits", r.waitMode);
    }
    if (!r.port.empty()) {
        s += str("port", r.port) + str("device", r.device) + (r.dsrAlwaysOn ? ", \"dsr_always_on\": true" : "");
    }
    return s + "}";
}

// Bytes from A0 up pass unchanged, as they are printable in Latin-1; a NAK byte becomes "<15>".
// The result is still Latin-1, and the sink's owner converts it.
std::string SafeText(const std::string& latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            out += "<" + Hex2(c) + ">";
        } else {
            out += (char)c;
        }
    }
    return out;
}

void Report::BeginFile(const std::string& name)
{
    // The held line belongs to the previous file and must come out before the new heading. This
    // also keeps runs from folding across files. An open call is not ended here; that is EndFile's
    // work.
    FlushOut();
    file_ = name;
    lineNo_ = 0;
    sink_("=== " + SafeText(name));
}

void Report::Line(const std::string& raw, bool cut)
{
    // Counted before anything else, so that Start can note the entry line's number, from 1.
    ++lineNo_;
    LogLine line = SplitLine(raw);
    if (cut) {
        line.raw += "...";
    }
    // Has to run before Handle: on a new date it prints the old day's summary and the new heading
    // before this line can show anything. A call that is open across midnight is not ended by it,
    // and so counts in the day in which it ends.
    DayLine(line);
    // A cut line is not classified, since part of its text is gone; it goes on with a default
    // Message. Dated and undated lines have separate classifiers.
    const Message m = cut ? Message() : line.dated ? Classify(line.text) : ClassifyUndated(line.text);
    Handle(line, m);
}

void Report::EndFile()
{
    // An acknowledged EnvComm with no RecComm is complete as far as the log tells, so it ends as
    // "sent", which is no failure. Any other open call counts as unfinished.
    if (call_.kind == CallKind::Send && call_.sent && !call_.recv) {
        EndCall("sent", "no RecComm after it", "");
    } else if (call_.kind != CallKind::None) {
        Unfinished();
    }
    FlushOut();
}

void Report::Finish()
{
    // A second EndFile right after the caller's own does nothing, because by then no call is open
    // and no line is held. It has to come before EndDay, so that the last call still counts in its
    // day.
    EndFile();
    if (day_.active) {
        EndDay();
    }
}

void Report::DayLine(const LogLine& line)
{
    // Undated lines never start a new day once one is active; they count in the day before them.
    // Those at the very start get a group of their own, whose empty date differs from the first
    // real one and so ends there.
    if (line.dated && (!day_.active || day_.date != line.stamp.Date())) {
        if (day_.active) {
            // The held line goes out first, or it would appear below the summary of its own day.
            FlushOut();
            EndDay();
        }
        day_ = Day();
        day_.active = true;
        day_.date = line.stamp.Date();
        sink_("== " + day_.date);
    } else if (!day_.active) {
        day_ = Day();
        day_.active = true;
        sink_("== (lines without a date)");
    }
    ++day_.lines;
    if (day_.lines == 1) {
        day_.firstLine = SafeText(line.raw);
    }
    day_.lastLine = SafeText(line.raw);
    if (line.dated) {
        const long now = line.stamp.SecondsOfDay();
        // The gap starts at -1, so even two lines in the same second set it, to 0. A clock set
        // back gives a negative difference, which is passed over. Lines at 10:15:01 and 10:15:09
        // give 8 seconds. Undated lines take no part.
        if (day_.haveLast && now - day_.lastSeconds > day_.gap) {
            day_.gap = now - day_.lastSeconds;
            day_.gapFrom = Duration(day_.lastSeconds);
            day_.gapTo = line.stamp.Time();
        }
        day_.haveLast = true;
        day_.lastSeconds = now;
    }
}

// Each case takes a message only when it fits the open call, and returns. All else breaks out of
// the switch to Raw, so no line is lost. Such a line is shown before the call it interrupts, as
// the call is written only at its end.
void Report::Handle(const LogLine& line, const Message& m)
{
    // An EnvComm that got its ACK: the exchange goes on with the RecComm behind it.
    if (call_.kind == CallKind::Send && call_.sent && !call_.recv) {
        if (m.kind == Msg::RecvEnter) {
            call_.recv = true;
            call_.timeout = m.number;
            return;
        }
        // Any line other than a RecComm entry ends the exchange here, even an unknown one. The
        // same line is then handled below as if no call were open.
        EndCall("sent", "no RecComm after it", "");
    }
    // Worked out only now, since the EndCall above may have emptied call_. An exchange is in its
    // send half until its ACK and in its receive half once the RecComm has begun.
    const bool inOpen = call_.kind == CallKind::Open;
    const bool inBusy = call_.kind == CallKind::Busy;
    const bool inSend = call_.kind == CallKind::Send && !call_.sent;
    const bool inRecv = call_.kind == CallKind::Recv || (call_.kind == CallKind::Send && call_.recv);
    // Counts a failed try and lengthens the last run when the cause is the same. NAK, NAK, no
    // answer, NAK is kept as three runs of 2, 1 and 1, so the order survives.
    auto tryFailed = [&](const std::string& what) {
        ++call_.tries;
        if (!call_.tryFailures.empty() && call_.tryFailures.back().first == what) {
            ++call_.tryFailures.back().second;
        } else {
            call_.tryFailures.emplace_back(what, 1);
        }
    };
    switch (m.kind) {
    case Msg::OpenEnter:
        Start(CallKind::Open, line);
        call_.arg = m.arg;
        return;
    case Msg::OpenWaitMode:
        if (inOpen) {
            call_.waitMode = m.arg;
            return;
        }
        break;
    case Msg::OpenPort:
        if (inOpen) {
            call_.port = m.arg;
            call_.device = m.device;
            call_.dsrAlwaysOn = m.dsrAlwaysOn;
            return;
        }
        break;
    case Msg::SendStaleDropped:
        if (inSend) {
            // Byte counts add up over several such lines of one call, while the rendering is that
            // of the last. The day counts the lines, not the bytes.
            call_.staleBytes += m.number;
            call_.staleRendering = m.rendering;
            ++day_.staleDrops;
            return;
        }
        break;
    case Msg::PortOverrun:
        if ((inSend && m.arg == "EnvComm") || (inRecv && m.arg == "RecComm")) {
            call_.overrun = m.number;
            ++day_.overruns;
            return;
        }
        // Written behind the closing line of the call that ended the exchange.
        if (call_.kind == CallKind::None && out_.active && out_.hasRecord && out_.count == 1 &&
            out_.record.overrunErrors < 0 &&
            ((m.arg == "RecComm" && (out_.record.call == "exchange" || out_.record.call == "recv")) ||
             (m.arg == "EnvComm" && out_.record.call == "exchange" && out_.record.failed))) {
            out_.record.overrunErrors = m.number;
            // The text changes along with the record, so a later call without an overrun no longer
            // matches it and starts a line of its own.
            out_.body += ", bytes lost in the port's input queue (errors " + std::to_string(m.number) + ")";
            ++day_.overruns;
            return;
        }
        break;
    case Msg::OpenOk:
        if (inOpen) return EndCall("ok", "", "");
        break;
    case Msg::OpenFail:
        if (inOpen) {
            const std::string reason = OpenReason(m.arg);
            // The line shows the bare reason; the class gets "open: " in front so that the summary
            // tells open failures from those of exchanges.
            return EndCall("FAILED", reason, "open: " + reason);
        }
        break;
    case Msg::CloseEnter:
        Start(CallKind::Close, line);
        return;
    case Msg::CloseOk:
        if (call_.kind == CallKind::Close) return EndCall("ok", "", "");
        break;
    case Msg::BusyEnter:
        Start(CallKind::Busy, line);
        call_.timeout = m.number;
        return;
    case Msg::BusyStatusError:
    case Msg::SendStatusError:
        // A status error of one call must not be booked on the other, so kind and open call are
        // checked in pairs. Errors are counted, and only the last number is kept.
        if ((m.kind == Msg::BusyStatusError && inBusy) || (m.kind == Msg::SendStatusError && inSend)) {
            ++call_.statusErrors;
            call_.lastStatusError = m.number;
            return;
        }
        break;
    case Msg::BusyTrue:
        if (inBusy) return EndCall("DSR on", "", "");
        break;
    case Msg::BusyTimeout:
        if (inBusy) return EndCall("DSR off (time-out)", "", "");
        break;
    case Msg::SendEnter:
        Start(CallKind::Send, line);
        call_.arg = m.arg;
        return;
    case Msg::SendTooLong:
        if (inSend) return EndCall("FAILED", "command too long", "command too long");
        break;
    case Msg::SendDsrTimeout:
        if (inSend) return EndCall("FAILED", "DSR off (modemStatus " + std::to_string(m.number) + ")", "DSR off");
        break;
    case Msg::SendWriteFailed:
        if (inSend) {
            // No try-failure line was counted for this try, so it is added here.
            ++call_.tries;
            return EndCall("FAILED", "frame not written", "frame not written");
        }
        break;
    case Msg::TryAckTimeout:
        if (inSend) return tryFailed("no answer");
        break;
    case Msg::TryNotAck:
        // Bytes other than NAK are named by value, for example "byte 41", and different bytes form
        // different runs.
        if (inSend) return tryFailed(m.number == 0x15 ? "NAK" : "byte " + Hex2(m.number));
        break;
    case Msg::SendOk:
        if (inSend) {
            // The acknowledged try counts too: three NAKs and then the ACK make 4 tries. The call
            // stays open, because its outcome depends on the RecComm.
            ++call_.tries;
            call_.sent = true;
            return;
        }
        break;
    case Msg::SendGaveUp:
        // Adds no try, since each failed one was already counted by its own line.
        if (inSend) return EndCall("FAILED", "no ACK", "no ACK");
        break;
    case Msg::RecvEnter: {
        // Must be read before Start, which clears lastSendFailed_. With a call still open this
        // RecComm is not taken as following the failed one.
        const bool afterFailed = lastSendFailed_ && call_.kind == CallKind::None;
        Start(CallKind::Recv, line);
        call_.timeout = m.number;
        call_.afterFailedSend = afterFailed;
        return;
    }
    case Msg::RecvOk:
        if (inRecv) return EndCall("ok", "reply " + ReplyText(m.rendering), "", &m.rendering);
        break;
    case Msg::RecvTimeout:
        if (inRecv) {
            // The reason carries the details of this call, here the seconds and the bytes
            // received, while the class stays a fixed "no reply". Otherwise the summary would list
            // each variant separately.
            std::string reason = "no reply in " + std::to_string(call_.timeout) + " s";
            if (!m.rendering.empty()) {
                reason += ", got " + ReplyText(m.rendering);
            }
            return EndCall("FAILED", reason, "no reply", &m.rendering);
        }
        break;
    case Msg::RecvBadBcc:
        if (inRecv) {
            char bcc[64];
            std::snprintf(bcc, sizeof bcc, "reply BCC wrong (received %lX, computed %lX), reply ", m.number, m.number2);
            return EndCall("FAILED", bcc + ReplyText(m.rendering), "reply BCC wrong", &m.rendering);
        }
        break;
    case Msg::RecvAckFailed:
        if (inRecv) return EndCall("FAILED", "ACK not written, reply " + ReplyText(m.rendering), "ACK not written", &m.rendering);
        break;
    case Msg::RecvTooLong:
        if (inRecv) return EndCall("FAILED", "reply too long, reply " + ReplyText(m.rendering), "reply too long", &m.rendering);
        break;
    case Msg::WriteError:
        if (inSend || inRecv) {
            call_.writeErrors.push_back(SafeText(m.arg));
            return;
        }
        break;
    case Msg::DirFailed:
        // This line is a whole failed open by itself, so the call is started and ended at once.
        // Starting it also closes any call still open.
        Start(CallKind::Open, line);
        return EndCall("FAILED", "log folder " + m.arg + " not made (error " + std::to_string(m.number) + ")",
                       "log folder not made");
    // Recognised, but belonging to no call, so it is shown as it is.
    case Msg::PurgeFailed:
    case Msg::Unknown:
        break;
    }
    Raw(line);
}

void Report::Start(CallKind kind, const LogLine& line)
{
    // Calls do not nest: a new entry line means that the closing line of the previous call never
    // came.
    if (call_.kind != CallKind::None) {
        Unfinished();
    }
    call_ = Call();
    call_.kind = kind;
    call_.start = line.stamp;
    call_.dated = line.dated;
    call_.line = lineNo_;
    // Cleared after Unfinished, which may have set it through EndCall. The mark thus lasts only
    // until the next call begins; unrecognised lines in between leave it alone.
    lastSendFailed_ = false;
}

void Report::Unfinished()
{
    EndCall("unfinished", "no closing line", "no closing line");
}

// Adds what happened during the call without deciding its result. It is part of the body, so two
// calls that differ in any of this do not fold.
std::string Report::Extras() const
{
    std::string s;
    if (call_.statusErrors > 0) {
        s += ", modem status read failed x " + std::to_string(call_.statusErrors) + " (Erro = " +
             std::to_string(call_.lastStatusError) + ")";
    }
    for (const std::string& w : call_.writeErrors) {
        s += ", " + w;
    }
    if (call_.staleBytes > 0) {
        s += ", " + std::to_string(call_.staleBytes) + " late bytes dropped before it (" +
             SafeText(call_.staleRendering) + ")";
    }
    if (call_.overrun >= 0) {
        s += ", bytes lost in the port's input queue (errors " + std::to_string(call_.overrun) + ")";
    }
    return s;
}

// Closes the open call: words the body, counts it in the day, fills the record, empties call_ and
// passes both to Emit. With no call open it does nothing. The result strings are compared here, so
// a new wording in Handle must be matched in this method.
void Report::EndCall(const std::string& result, const std::string& reason, const std::string& reasonClass,
                     const std::string* replyRendering)
{
    std::string reply;
    const bool replyGiven = replyRendering != nullptr && !replyRendering->empty() && ReplyBytes(*replyRendering, reply);
    std::string body;
    // "sent" and "DSR off (time-out)" are outcomes, not failures, and do not affect the exit
    // status.
    const bool failed = result == "FAILED" || result == "unfinished";
    switch (call_.kind) {
    case CallKind::None:
        return;
    case CallKind::Open:
        // errodir.log's failed opens have no settings line.
        body = call_.line > 0 && call_.arg.empty() && !call_.dated ? "open: " + result
                                                                   : "open \"" + SafeText(call_.arg) + "\": " + result;
        if (!call_.port.empty()) {
            body += ", " + SafeText(call_.port) + " = " + SafeText(call_.device) +
                    (call_.dsrAlwaysOn ? " (DSR always on)" : "");
        }
        if (!call_.waitMode.empty()) {
            body += ", waits " + SafeText(call_.waitMode);
        }
        ++day_.opens;
        ++(failed ? day_.opensFailed : day_.opensOk);
        break;
    case CallKind::Close:
        body = "close: " + result;
        ++day_.closes;
        break;
    case CallKind::Busy:
        body = "busy check " + std::to_string(call_.timeout) + " s: " + result;
        ++day_.busy;
        // Any result other than "DSR on" and "unfinished" counts as off.
        ++(result == "DSR on" ? day_.busyOn : result == "unfinished" ? day_.busyUnfinished : day_.busyOff);
        break;
    case CallKind::Send: {
        body = "exchange \"" + SafeText(call_.arg) + "\": " + result + ", tries " + std::to_string(call_.tries);
        if (!call_.tryFailures.empty()) {
            body += " (";
            for (size_t i = 0; i < call_.tryFailures.size(); ++i) {
                body += (i ? ", " : "") + call_.tryFailures[i].first + " x " +
                        std::to_string(call_.tryFailures[i].second);
            }
            body += ")";
        }
        ++day_.exchanges;
        // An unfinished exchange counts as failed, so the three counters add up to all exchanges.
        if (result == "ok") {
            ++day_.exchangesOk;
        } else if (result == "sent") {
            ++day_.exchangesNoRecv;
        } else {
            ++day_.exchangesFailed;
        }
        break;
    }
    case CallKind::Recv:
        // Neither kind of lone RecComm counts as an exchange; each has its own counter in the
        // summary.
        if (call_.afterFailedSend) {
            body = "RecComm " + std::to_string(call_.timeout) + " s after the failed EnvComm: " + result;
            ++day_.recvAfterFailed;
        } else {
            body = "RecComm " + std::to_string(call_.timeout) + " s without an EnvComm: " + result;
            ++day_.recvAlone;
        }
        break;
    }
    if (!reason.empty()) {
        body += ", " + reason;
    }
    body += Extras();
    if (failed) {
        // The day's table is reset with each day, while failures_ runs on over all days and files.
        Failure(reasonClass);
        ++failures_;
    }
    const std::string time = call_.dated ? call_.start.Time() : std::string();
    // Indexed by CallKind, so a new kind needs its name at the same place here. A Send is
    // published as "exchange".
    static const char* const kCalls[] = {"", "open", "close", "busy", "exchange", "recv"};
    CallRecord r;
    r.file = file_;
    r.date = call_.dated ? call_.start.Date() : std::string();
    r.time = r.lastTime = time;
    r.line = call_.line;
    r.call = kCalls[(int)call_.kind];
    r.arg = call_.arg;
    r.result = result;
    r.failed = failed;
    r.afterFailedSend = call_.afterFailedSend;
    r.timeout = call_.timeout;
    r.tries = call_.tries;
    r.tryFailures = call_.tryFailures;
    r.reason = reason;
    r.reasonClass = reasonClass;
    // Stays true for a frame with empty text, which sets it apart from a call with no reply at
    // all.
    r.hasReply = !reply.empty() || replyGiven;
    r.reply = reply;
    r.staleBytes = call_.staleBytes;
    r.staleRendering = call_.staleRendering;
    r.overrunErrors = call_.overrun;
    r.statusErrors = call_.statusErrors;
    r.writeErrors = call_.writeErrors;
    r.waitMode = call_.waitMode;
    r.port = call_.port;
    r.device = call_.device;
    r.dsrAlwaysOn = call_.dsrAlwaysOn;
    // Has to be taken before call_ is emptied. An unfinished exchange sets it as well, and so does
    // one that failed in its RecComm half.
    lastSendFailed_ = call_.kind == CallKind::Send && failed;
    call_ = Call();
    Emit(time, body, std::string(), &r);
}

void Report::Failure(const std::string& reasonClass)
{
    for (auto& f : day_.failures) {
        if (f.first == reasonClass) {
            ++f.second;
            return;
        }
    }
    day_.failures.emplace_back(reasonClass, 1);
}

void Report::Raw(const LogLine& line)
{
    // The \x01 in front keeps an unrecognised line from ever folding with a call's line of the
    // same wording, as no call body begins with it.
    ++day_.unrecognised;
    // Lines with the same text fold whatever their times.
    Emit(line.dated ? line.stamp.Time() : std::string(), "\x01" + line.text, SafeText(line.raw));
}

void Report::Emit(const std::string& time, const std::string& body, const std::string& shown, const CallRecord* record)
{
    // Times are left out of the comparison. A repeat only raises the count and the last time; the
    // first call's record stands for the whole run, with its own line number and time.
    if (out_.active && out_.body == body) {
        ++out_.count;
        out_.lastTime = time;
        return;
    }
    FlushOut();
    out_.active = true;
    out_.time = time;
    out_.lastTime = time;
    out_.body = body;
    out_.shown = shown;
    out_.count = 1;
    out_.hasRecord = record != nullptr;
    if (record != nullptr) {
        out_.record = *record;
    }
}

void Report::FlushOut()
{
    if (!out_.active) {
        return;
    }
    std::string line = !out_.shown.empty() ? out_.shown : out_.time.empty() ? out_.body : out_.time + "  " + out_.body;
    if (out_.count > 1) {
        line += "  x " + std::to_string(out_.count);
        // The last time is left out when the run began and ended in the same second.
        if (!out_.lastTime.empty() && out_.lastTime != out_.time) {
            line += " (the last at " + out_.lastTime + ")";
        }
    }
    if (out_.hasRecord && records_) {
        // The count and last time are known only now, so the record is completed just before it is
        // handed over.
        out_.record.count = out_.count;
        out_.record.lastTime = out_.lastTime;
        records_(out_.record);
    }
    out_ = Out();
    sink_(line);
}

// Does not write out the held line itself; callers flush first so that it stands above the
// summary. Ends by emptying day_, which makes the next line open a new day.
void Report::EndDay()
{
    const Day& d = day_;
    auto n = [](uint64_t v) { return std::to_string(v); };
    sink_("-- summary of " + (d.date.empty() ? std::string("the lines without a date") : d.date));
    sink_("  first line:   " + d.firstLine);
    sink_("  last line:    " + d.lastLine);
    sink_("  lines:        " + n(d.lines) + " (" + n(d.unrecognised) + " shown as they are)");
    sink_("  opens:        " + n(d.opens) + " (" + n(d.opensOk) + " ok, " + n(d.opensFailed) + " failed), closes " +
          n(d.closes));
    std::string ex = "  exchanges:    " + n(d.exchanges) + " (" + n(d.exchangesOk) + " ok, " + n(d.exchangesFailed) +
                     " failed";
    if (d.exchangesNoRecv > 0) {
        ex += ", " + n(d.exchangesNoRecv) + " without RecComm";
    }
    ex += ")";
    if (d.recvAlone > 0) {
        ex += ", RecComm without an EnvComm " + n(d.recvAlone);
    }
    if (d.recvAfterFailed > 0) {
        ex += ", RecComm after a failed EnvComm " + n(d.recvAfterFailed);
    }
    sink_(ex);
    if (d.staleDrops > 0 || d.overruns > 0) {
        sink_("  warnings:     late bytes dropped " + n(d.staleDrops) + ", port input overruns " + n(d.overruns));
    }
    std::string f = "  failures:     ";
    if (d.failures.empty()) {
        f += "none";
    }
    for (size_t i = 0; i < d.failures.size(); ++i) {
        f += (i ? ", " : "") + d.failures[i].first + " " + n(d.failures[i].second);
    }
    sink_(f);
    std::string b = "  busy checks:  " + n(d.busy) + " (" + n(d.busyOn) + " DSR on, " + n(d.busyOff) + " DSR off";
    if (d.busyUnfinished > 0) {
        b += ", " + n(d.busyUnfinished) + " unfinished";
    }
    sink_(b + ")");
    // A gap below zero means that fewer than two dated lines could be compared.
    sink_("  longest gap:  " + (d.gap < 0 ? std::string("none") : Duration(d.gap) + ", from " + d.gapFrom + " to " + d.gapTo));
    day_ = Day();
}

}  // namespace kestrova_log
