/*
 * Turns the bytes of the daily log into lines, and each line into a stamp and a typed message.
 * LineSplitter collects bytes across Feed calls and yields lines, SplitLine separates the date
 * from the text, and Classify or ClassifyUndated matches that text against the library's
 * Portuguese messages. A frame left in Message::rendering can then go through ParseRendering to
 * get its bytes back. Only LineSplitter keeps state between calls, so Finish must follow the last
 * Feed to get an unterminated line. Text that matches no known form gives Msg::Unknown or false
 * rather than an error.
 */
#include "log_parse.h"

#include <cstdio>
#include <cstring>

namespace kestrova_log {

namespace {

// Reads exactly n digits at a fixed position, so "07" gives 7. On a non-digit, value is left
// holding the digits read so far, so callers must use it only after true.
bool Digits(const std::string& s, size_t at, size_t n, int& value)
{
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A decimal number (optional minus sign), the whole of s.
bool Number(const std::string& s, long& value)
{
    // Eleven characters are enough for the longest 32-bit value, -2147483648.
    if (s.empty() || s.size() > 11) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and is refused.
    if (i == s.size()) return false;
    long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    value = s[0] == '-' ? -v : v;
    return true;
}

// Takes digits of either case and no 0x prefix: "1f" gives 1 * 16 + 15 = 31. value is written only
// on success.
bool HexNumber(const std::string& s, long& value)
{
    if (s.empty() || s.size() > 8) return false;
    long v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + d;
    }
    value = v;
    return true;
}

// text is prefix + number: the number.
bool PrefixNumber(const std::string& text, const char* prefix, long& value)
{
    return StartsWith(text, prefix) && Number(text.substr(std::strlen(prefix)), value);
}

// The library composes each message in 2000 bytes: a longer one is cut, and
// an entry line "Name(text)" then lacks its closing parenthesis.
constexpr size_t kLongestMessage = 1999;

// text is prefix + argument + ")", or prefix + an argument cut at the
// longest message: the argument ("..." behind a cut one).
bool Enclosed(const std::string& text, const char* prefix, std::string& arg)
{
    // For "EnvComm(ABC)" the prefix is 8 bytes and the text 12, so the argument is 12 - 8 - 1 = 3
    // bytes, "ABC".
    const size_t from = std::strlen(prefix);
    if (!StartsWith(text, prefix)) return false;
    if (text.back() == ')') {
        arg = text.substr(from, text.size() - from - 1);
        return true;
    }
    if (text.size() >= kLongestMessage) {
        arg = text.substr(from) + "...";
        return true;
    }
    return false;
}

}  // namespace

std::string Stamp::Date() const
{
    char s[32];
    std::snprintf(s, sizeof s, "%02d/%02d/%04d", day, month, year);
    return s;
}

std::string Stamp::Time() const
{
    char s[32];
    std::snprintf(s, sizeof s, "%02d:%02d:%02d", hour, minute, second);
    return s;
}

LogLine SplitLine(const std::string& raw)
{
    LogLine line;
    line.raw = raw;
    line.text = raw;
    // Digits fills the fields one by one as the condition runs, so they go into a local copy
    // first. A line that fails halfway keeps the zero stamp and its whole text.
    Stamp st;
    // DD/MM/YYYY, HH:MM:SS => text
    if (raw.size() >= 24 && Digits(raw, 0, 2, st.day) && raw[2] == '/' && Digits(raw, 3, 2, st.month) &&
        raw[5] == '/' && Digits(raw, 6, 4, st.year) && raw.compare(10, 2, ", ") == 0 &&
        Digits(raw, 12, 2, st.hour) && raw[14] == ':' && Digits(raw, 15, 2, st.minute) && raw[17] == ':' &&
        Digits(raw, 18, 2, st.second) && raw.compare(20, 4, " => ") == 0 && st.day >= 1 && st.day <= 31 &&
        st.month >= 1 && st.month <= 12 && st.hour <= 23 && st.minute <= 59 && st.second <= 60) {
        line.dated = true;
        line.stamp = st;
        line.text = raw.substr(24);
    }
    return line;
}

// Tries each known form in turn. The message is filled in only once a form has matched completely;
// a text whose prefix fits but whose number or separator does not falls through to the later tests
// and ends as Unknown with its other fields at their defaults.
Message Classify(const std::string& t)
{
    Message m;
    long n = 0;
    auto set = [&](Msg kind) {
        m.kind = kind;
        return m;
    };
    auto rest = [&](const char* prefix) { return t.substr(std::strlen(prefix)); };

    if (Enclosed(t, "Entrando em IniComm(", m.arg)) return set(Msg::OpenEnter);
    if (t == "IniComm OK") return set(Msg::OpenOk);
    if (t == "IniComm: espera quiet" || t == "IniComm: espera spin") {
        m.arg = rest("IniComm: espera ");
        return set(Msg::OpenWaitMode);
    }
    if (StartsWith(t, "IniComm: porta ")) {
        // IniComm: porta COM1 = /dev/ttyUSB0, possibly with " (DSR sempre ligado)" behind
        const size_t eq = t.find(" = ", 15);
        // The port name starts at byte 15, the length of the prefix, and must not be empty. In
        // "IniComm: porta COM1 = /dev/ttyUSB0" the separator is at 19, so arg is the 4 bytes
        // "COM1" and device starts at 22.
        if (eq != std::string::npos && eq > 15) {
            m.arg = t.substr(15, eq - 15);
            m.device = t.substr(eq + 3);
            static const std::string kDsr = " (DSR sempre ligado)";
            // The suffix is removed only when a device name remains in front of it.
            if (m.device.size() > kDsr.size() && m.device.compare(m.device.size() - kDsr.size(), kDsr.size(), kDsr) == 0) {
                m.device.resize(m.device.size() - kDsr.size());
                m.dsrAlwaysOn = true;
            }
            return set(Msg::OpenPort);
        }
    }
    // Both spellings have the same length, so rest() with either one cuts at the right byte.
    if (StartsWith(t, "IniComm Erro: ") || StartsWith(t, "IniComm ERRO: ")) {
        m.arg = rest("IniComm Erro: ");
        return set(Msg::OpenFail);
    }
    if (t == "Entrando em EndComm()") return set(Msg::CloseEnter);
    if (t == "EndComm() : OK") return set(Msg::CloseOk);
    if (PrefixNumber(t, "Entrando SerialBusy, TimeOut = ", n)) {
        m.number = n;
        return set(Msg::BusyEnter);
    }
    if (PrefixNumber(t, "SerialBusy Erro: Erro no GetCommModemStatus ! Erro = ", n)) {
        m.number = n;
        return set(Msg::BusyStatusError);
    }
    if (t == "SerialBusy retornou TRUE") return set(Msg::BusyTrue);
    if (t == "TimeOut em SerialBusy") return set(Msg::BusyTimeout);

    if (PrefixNumber(t, "Envcomm Erro: Erro no GetCommModemStatus ! Erro = ", n)) {
        m.number = n;
        return set(Msg::SendStatusError);
    }
    if (StartsWith(t, "EnvComm ERRO: Texto muito longo (")) return set(Msg::SendTooLong);
    if (StartsWith(t, "EnvComm AVISO: ")) {
        // EnvComm AVISO: %d bytes recebidos fora de hora descartados: %s
        static const char kStale[] = " bytes recebidos fora de hora descartados: ";
        // The count lies between byte 15, where the prefix ends, and the separator; what follows
        // the separator is the rendering.
        const size_t at = t.find(kStale, 15);
        if (at != std::string::npos && Number(t.substr(15, at - 15), n)) {
            m.number = n;
            m.rendering = t.substr(at + std::strlen(kStale));
            return set(Msg::SendStaleDropped);
        }
    }
    for (const char* who : {"EnvComm", "RecComm"}) {
        const std::string prefix = std::string(who) + " AVISO: Bytes perdidos na fila de entrada da porta (erros = ";
        // The test for ")" must come before the subtraction: a text that is just the prefix ends
        // in a space, so it stops here and the length cannot wrap below zero.
        if (StartsWith(t, prefix.c_str()) && t.back() == ')' &&
            Number(t.substr(prefix.size(), t.size() - prefix.size() - 1), n)) {
            m.arg = who;
            m.number = n;
            return set(Msg::PortOverrun);
        }
    }
    if (PrefixNumber(t, "EnvComm Erro: Time out do DSR! modemStatus = ", n)) {
        m.number = n;
        return set(Msg::SendDsrTimeout);
    }
    // The texts are compared as Latin-1 bytes, so accented letters are hex escapes. Such an escape
    // runs on through any hex digits behind it; here it ends because "o" is not one, which matters
    // when a text is edited.
    if (StartsWith(t, "EnvComm ERRO: N\xE3o conseguiu enviar ")) {
        m.rendering = rest("EnvComm ERRO: N\xE3o conseguiu enviar ");
        return set(Msg::SendWriteFailed);
    }
    if (StartsWith(t, "EnvComm ERRO: Time out do ACK ")) {
        m.rendering = rest("EnvComm ERRO: Time out do ACK ");
        return set(Msg::TryAckTimeout);
    }
    if (StartsWith(t, "EnvComm OK: ")) {
        m.rendering = rest("EnvComm OK: ");
        return set(Msg::SendOk);
    }
    // The text ends in a space and the refused byte as two hex digits in brackets, five characters
    // in all: " [15]" gives number 21.
    if (StartsWith(t, "EnvComm ERRO: N\xE3o recebeu ACK no envio de ") && t.size() >= 5 &&
        t[t.size() - 4] == '[' && t.back() == ']' && t[t.size() - 5] == ' ' &&
        HexNumber(t.substr(t.size() - 3, 2), n)) {
        const size_t from = std::strlen("EnvComm ERRO: N\xE3o recebeu ACK no envio de ");
        // The prefix itself ends in a space, which the test above could take for the one before
        // the bracket. Asking for five bytes behind the prefix rules that out and keeps the length
        // below from wrapping.
        if (t.size() >= from + 5) {
            m.rendering = t.substr(from, t.size() - 5 - from);
            m.number = n;
            return set(Msg::TryNotAck);
        }
    }
    if (StartsWith(t, "EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de ")) {
        m.rendering = rest("EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de ");
        return set(Msg::SendGaveUp);
    }
    if (Enclosed(t, "EnvComm(", m.arg)) return set(Msg::SendEnter);

    // The prefix is 18 bytes and the parenthesis one more, hence 19: "RecComm(TimeOut = 5)" has 20
    // bytes and leaves "5".
    if (StartsWith(t, "RecComm(TimeOut = ") && t.back() == ')' &&
        Number(t.substr(18, t.size() - 19), n)) {
        m.number = n;
        return set(Msg::RecvEnter);
    }
    if (StartsWith(t, "RecComm OK: Rx = ")) {
        m.rendering = rest("RecComm OK: Rx = ");
        return set(Msg::RecvOk);
    }
    if (StartsWith(t, "RecComm ERRO: Time Out, Rx: ")) {
        m.rendering = rest("RecComm ERRO: Time Out, Rx: ");
        return set(Msg::RecvTimeout);
    }
    if (StartsWith(t, "RecComm ERRO: ERRO no envio do ACK, Rx: ")) {
        m.rendering = rest("RecComm ERRO: ERRO no envio do ACK, Rx: ");
        return set(Msg::RecvAckFailed);
    }
    if (StartsWith(t, "RecComm ERRO: BCC Rx = ")) {
        // RecComm ERRO: BCC Rx = %x, Calc = %x, Rx: %s
        const size_t calc = t.find(", Calc = ");
        // When ", Calc = " is absent, rx becomes npos too, so the single test below covers both
        // searches. Searching from calc skips the "Rx" in the prefix.
        const size_t rx = calc == std::string::npos ? calc : t.find(", Rx: ", calc);
        long received = 0, computed = 0;
        // The offsets are the lengths of the prefix (23) and of ", Calc = " (9). "BCC Rx = 5, Calc
        // = 1f" gives number 5 and number2 31.
        if (rx != std::string::npos && HexNumber(t.substr(23, calc - 23), received) &&
            HexNumber(t.substr(calc + 9, rx - calc - 9), computed)) {
            m.number = received;
            m.number2 = computed;
            m.rendering = t.substr(rx + 6);
            return set(Msg::RecvBadBcc);
        }
    }
    if (StartsWith(t, "RecComm ERRO: Texto muito longo (")) {
        const size_t rx = t.find("), Rx: ");
        if (rx != std::string::npos) {
            m.rendering = t.substr(rx + 7);
            return set(Msg::RecvTooLong);
        }
    }
    // Three forms share one kind, with the whole text kept in arg. In the numbered form "Erro "
    // takes 5 bytes and " em WriteFile" 13, so more than 18 means something stands between them:
    // "Erro 5 em WriteFile" has 19 bytes and leaves "5".
    if (t == "Erro em WriteFile" || StartsWith(t, "WriteFile ERRO: S\xF3 enviou ") ||
        (StartsWith(t, "Erro ") && t.size() > 18 && t.compare(t.size() - 13, 13, " em WriteFile") == 0 &&
         Number(t.substr(5, t.size() - 18), n))) {
        m.arg = t;
        return set(Msg::WriteError);
    }
    if (StartsWith(t, "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ")) {
        m.arg = t;
        return set(Msg::PurgeFailed);
    }
    return m;
}

Message ClassifyUndated(const std::string& t)
{
    // "Erro %ld na criação de c:\KestrovaSer" names the root c:\Kestrova,
    // "... de KestrovaSer" the log folder c:\Kestrova\Serial.
    Message m;
    static const struct {
        const char* tail;
        const char* folder;
    } kDirs[] = {{" na cria\xE7\xE3o de c:\\KestrovaSer", "c:\\Kestrova"},
                 {" na cria\xE7\xE3o de KestrovaSer", "c:\\Kestrova\\Serial"}};
    for (const auto& d : kDirs) {
        const size_t tail = std::strlen(d.tail);
        long n = 0;
        // The size test leaves at least one byte for the error code and keeps the two subtractions
        // from wrapping.
        if (StartsWith(t, "Erro ") && t.size() > 5 + tail && t.compare(t.size() - tail, tail, d.tail) == 0 &&
            Number(t.substr(5, t.size() - 5 - tail), n)) {
            m.kind = Msg::DirFailed;
            m.arg = d.folder;
            m.number = n;
            return m;
        }
    }
    return m;
}

// Letters, digits, "=", ">" and "." stand for themselves; any other byte must be written as two
// hex digits in angle brackets, "<" itself as <3C>. On false, bytes holds what was decoded before
// the bad spot.
bool ParseRendering(const std::string& r, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    for (size_t i = 0; i < r.size();) {
        const char c = r[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '=' || c == '>' ||
            c == '.') {
            bytes.push_back((uint8_t)c);
            ++i;
            continue;
        }
        long v = 0;
        // The length test comes first so that r[i + 3] is inside the string; an escape cut off at
        // the end, such as "<0", is refused.
        if (c == '<' && i + 4 <= r.size() && r[i + 3] == '>' && HexNumber(r.substr(i + 1, 2), v)) {
            bytes.push_back((uint8_t)v);
            i += 4;
            continue;
        }
        return false;
    }
    return true;
}

// Appends finished lines to out and keeps the unfinished one for the next call, so a line may span
// several calls. What is held never exceeds kMaxLine + 1 bytes, however long the line.
void LineSplitter::Feed(const uint8_t* data, size_t size, std::vector<Line>& out)
{
    for (size_t i = 0; i < size; ++i) {
        const char c = (char)data[i];
        if (c == '\n') {
            out.push_back(Take());
        } else if (current_.size() <= kMaxLine) {
            // One byte beyond the bound: the CR of a line of kMaxLine bytes.
            current_ += c;
        } else {
            cut_ = true;
        }
    }
}

LineSplitter::Line LineSplitter::Take()
{
    // Once bytes have been dropped, the last one held is not the end of the line, so a CR there is
    // not part of a line break.
    if (!current_.empty() && current_.back() == '\r' && !cut_) {
        current_.pop_back();
    }
    // A line of 65536 bytes with CR LF is held as 65537 bytes, loses its CR above and passes
    // uncut. With an ordinary byte in place of the CR it is still 65537 here, so it is shortened
    // and marked cut.
    if (current_.size() > kMaxLine) {
        current_.resize(kMaxLine);
        cut_ = true;
    }
    Line line{current_, cut_};
    current_.clear();
    cut_ = false;
    return line;
}

// Returns false when the stream ended in LF or was empty. Take resets the state, so a second call
// returns false as well.
bool LineSplitter::Finish(Line& last)
{
    if (current_.empty() && !cut_) {
        return false;
    }
    last = Take();
    return true;
}

}  // namespace kestrova_log
