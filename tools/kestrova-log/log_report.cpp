#include "log_report.h"

#include <cstdio>

namespace kestrova_log {

namespace {

std::string Hex2(long v)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02lX", v & 0xFF);
    return s;
}

std::string Duration(long seconds)
{
    char s[32];
    std::snprintf(s, sizeof s, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return s;
}

// The short reasons of the open's refusals, by the library's own text.
std::string OpenReason(const std::string& text)
{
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
    return SafeText(text);
}

// The reply's text from the rendering of the frame copy (STX, text, ETX, BCC):
// the bytes between STX and ETX; the rendering itself when it is none.
std::string ReplyText(const std::string& rendering)
{
    std::vector<uint8_t> bytes;
    if (!ParseRendering(rendering, bytes)) {
        return "\"" + SafeText(rendering) + "\"";
    }
    size_t from = !bytes.empty() && bytes[0] == 0x02 ? 1 : 0;
    std::string text;
    for (size_t i = from; i < bytes.size() && bytes[i] != 0x03; ++i) {
        text += (char)bytes[i];
    }
    return "\"" + SafeText(text) + "\"";
}

}  // namespace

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
    FlushOut();
    sink_("=== " + SafeText(name));
}

void Report::Line(const std::string& raw, bool cut)
{
    LogLine line = SplitLine(raw);
    if (cut) {
        line.raw += "...";
    }
    DayLine(line);
    const Message m = line.dated && !cut ? Classify(line.text) : Message();
    Handle(line, m);
}

void Report::EndFile()
{
    if (call_.kind == CallKind::Send && call_.sent && !call_.recv) {
        EndCall("sent", "no RecComm after it", "");
    } else if (call_.kind != CallKind::None) {
        Unfinished();
    }
    FlushOut();
}

void Report::Finish()
{
    EndFile();
    if (day_.active) {
        EndDay();
    }
}

void Report::DayLine(const LogLine& line)
{
    if (line.dated && (!day_.active || day_.date != line.stamp.Date())) {
        if (day_.active) {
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
        if (day_.haveLast && now - day_.lastSeconds > day_.gap) {
            day_.gap = now - day_.lastSeconds;
            day_.gapFrom = Duration(day_.lastSeconds);
            day_.gapTo = line.stamp.Time();
        }
        day_.haveLast = true;
        day_.lastSeconds = now;
    }
}

void Report::Handle(const LogLine& line, const Message& m)
{
    // An EnvComm that got its ACK: the exchange goes on with the RecComm behind it.
    if (call_.kind == CallKind::Send && call_.sent && !call_.recv) {
        if (m.kind == Msg::RecvEnter) {
            call_.recv = true;
            call_.timeout = m.number;
            return;
        }
        EndCall("sent", "no RecComm after it", "");
    }
    const bool inOpen = call_.kind == CallKind::Open;
    const bool inBusy = call_.kind == CallKind::Busy;
    const bool inSend = call_.kind == CallKind::Send && !call_.sent;
    const bool inRecv = call_.kind == CallKind::Recv || (call_.kind == CallKind::Send && call_.recv);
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
    case Msg::OpenWaits:
        if (inOpen) return;
        break;
    case Msg::OpenOk:
        if (inOpen) return EndCall("ok", "", "");
        break;
    case Msg::OpenFail:
        if (inOpen) {
            const std::string reason = OpenReason(m.arg);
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
            ++call_.tries;
            return EndCall("FAILED", "frame not written", "frame not written");
        }
        break;
    case Msg::TryAckTimeout:
        if (inSend) return tryFailed("no answer");
        break;
    case Msg::TryNotAck:
        if (inSend) return tryFailed(m.number == 0x15 ? "NAK" : "byte " + Hex2(m.number));
        break;
    case Msg::SendOk:
        if (inSend) {
            ++call_.tries;
            call_.sent = true;
            return;
        }
        break;
    case Msg::SendGaveUp:
        if (inSend) return EndCall("FAILED", "no ACK", "no ACK");
        break;
    case Msg::RecvEnter:
        Start(CallKind::Recv, line);
        call_.timeout = m.number;
        return;
    case Msg::RecvOk:
        if (inRecv) return EndCall("ok", "reply " + ReplyText(m.rendering), "");
        break;
    case Msg::RecvTimeout:
        if (inRecv) {
            std::string reason = "no reply in " + std::to_string(call_.timeout) + " s";
            if (!m.rendering.empty()) {
                reason += ", got " + ReplyText(m.rendering);
            }
            return EndCall("FAILED", reason, "no reply");
        }
        break;
    case Msg::RecvBadBcc:
        if (inRecv) {
            char bcc[64];
            std::snprintf(bcc, sizeof bcc, "reply BCC wrong (received %lX, computed %lX), reply ", m.number, m.number2);
            return EndCall("FAILED", bcc + ReplyText(m.rendering), "reply BCC wrong");
        }
        break;
    case Msg::RecvAckFailed:
        if (inRecv) return EndCall("FAILED", "ACK not written, reply " + ReplyText(m.rendering), "ACK not written");
        break;
    case Msg::RecvTooLong:
        if (inRecv) return EndCall("FAILED", "reply too long, reply " + ReplyText(m.rendering), "reply too long");
        break;
    case Msg::WriteError:
        if (inSend || inRecv) {
            call_.writeErrors.push_back(SafeText(m.arg));
            return;
        }
        break;
    case Msg::LateBytesDropped:
        // The late bytes belong to an earlier exchange; this one goes on as usual.
        if (inSend) {
            call_.writeErrors.push_back(std::to_string(m.number) + " late bytes dropped");
            return;
        }
        break;
    case Msg::InputLost:
        if (inSend || inRecv) {
            call_.writeErrors.push_back("input lost by the port's driver");
            return;
        }
        break;
    case Msg::PurgeFailed:
    case Msg::Unknown:
        break;
    }
    Raw(line);
}

void Report::Start(CallKind kind, const LogLine& line)
{
    if (call_.kind != CallKind::None) {
        Unfinished();
    }
    call_ = Call();
    call_.kind = kind;
    call_.start = line.stamp;
    call_.dated = line.dated;
}

void Report::Unfinished()
{
    EndCall("unfinished", "no closing line", "no closing line");
}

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
    return s;
}

void Report::EndCall(const std::string& result, const std::string& reason, const std::string& reasonClass)
{
    std::string body;
    const bool failed = result == "FAILED" || result == "unfinished";
    switch (call_.kind) {
    case CallKind::None:
        return;
    case CallKind::Open:
        body = "open \"" + SafeText(call_.arg) + "\": " + result;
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
        body = "RecComm " + std::to_string(call_.timeout) + " s without an EnvComm: " + result;
        ++day_.recvAlone;
        break;
    }
    if (!reason.empty()) {
        body += ", " + reason;
    }
    body += Extras();
    if (failed) {
        Failure(reasonClass);
    }
    const std::string time = call_.dated ? call_.start.Time() : std::string();
    call_ = Call();
    Emit(time, body);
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
    ++day_.unrecognised;
    // Lines with the same text fold whatever their times.
    Emit(line.dated ? line.stamp.Time() : std::string(), "\x01" + line.text, SafeText(line.raw));
}

void Report::Emit(const std::string& time, const std::string& body, const std::string& shown)
{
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
}

void Report::FlushOut()
{
    if (!out_.active) {
        return;
    }
    std::string line = !out_.shown.empty() ? out_.shown : out_.time.empty() ? out_.body : out_.time + "  " + out_.body;
    if (out_.count > 1) {
        line += "  x " + std::to_string(out_.count);
        if (!out_.lastTime.empty() && out_.lastTime != out_.time) {
            line += " (the last at " + out_.lastTime + ")";
        }
    }
    out_ = Out();
    sink_(line);
}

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
    sink_(ex);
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
    sink_("  longest gap:  " + (d.gap < 0 ? std::string("none") : Duration(d.gap) + ", from " + d.gapFrom + " to " + d.gapTo));
    day_ = Day();
}

}  // namespace kestrova_log
