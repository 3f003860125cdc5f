/*
 * Turns trace text into events in conversation order, with positions and totals. Feed adds a
 * chunk, Scan cuts it into entries, junk and line breaks, and Decode passes each entry to the
 * assembler of its direction. Finished units go through Emit, which may hold back an early answer,
 * to Show, which counts them, pairs answers with sent frames and appends to events_. Chunks must
 * come in file order, with Finish after the last one.
 */
#include "trace_decoder.h"

#include "link/link.h"

namespace kestrova_trace {

namespace {

constexpr uint64_t kEntriesPerLine = 20;
// Stray bytes stored per run. The count goes on past it: a run of 300 keeps 256 bytes and still
// reports 300.
constexpr size_t kMaxKeptNoise = 256;
constexpr size_t kJunkSample = 16;

// Lowercase digits give -1, so "*1a " is junk, while "*1A " is the byte 1 * 16 + 10 = 26.
int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string RenderText(const std::vector<uint8_t>& bytes, bool cut)
{
    // A byte renders as at most four characters, "<XX>", plus one for a terminator, which also
    // keeps &text[0] writable when bytes is empty.
    std::string text(bytes.size() * 4 + 1, '\0');
    const int32_t n = FrameToText(bytes.data(), (int32_t)bytes.size(), &text[0], text.size());
    text.resize((size_t)n);
    if (cut) {
        text += "...";
    }
    return text;
}

std::vector<uint8_t> WireBytes(const Event& ev)
{
    std::vector<uint8_t> out;
    switch (ev.kind) {
    case Kind::Frame:
    case Kind::Partial:
        out.push_back(LINK_STX);
        out.insert(out.end(), ev.bytes.begin(), ev.bytes.end());
        // For a cut text the result is shorter than ev.wireBytes, which counts the dropped bytes
        // too.
        if (ev.kind == Kind::Frame) {
            out.push_back(LINK_ETX);
            out.push_back(ev.bcc);
        }
        break;
    case Kind::Ack:
        out.push_back(LINK_ACK);
        break;
    case Kind::Nak:
        out.push_back(LINK_NAK);
        break;
    case Kind::Noise:
        out = ev.bytes;
        break;
    case Kind::Open:
    case Kind::NoAnswer:
        break;
    }
    return out;
}

void Decoder::Feed(const uint8_t* data, size_t size)
{
    // An unfinished entry or a CR at the end of the chunk stays in pending_ for the next call, so
    // a chunk may end at any byte.
    pending_.append((const char*)data, size);
    Scan(false);
}

void Decoder::EndOfFile()
{
    // The final scan turns an unfinished tail into junk, so it must run before FlushJunk reports
    // it. Entries still queued for a line break are then decoded.
    Scan(true);
    FlushJunk(true);
    while (!lineEntries_.empty()) {
        Decode(lineEntries_.front());
        lineEntries_.pop_front();
    }
}

void Decoder::Finish()
{
    EndOfFile();
    // Stray bytes or half a frame from the device count as an answer, so they are shown before
    // Unanswered runs. The other way round, a sent frame that got them would be reported as
    // unanswered.
    FlushNoise(sent_, Dir::Sent);
    FlushNoise(received_, Dir::Received);
    CutFrames(false);
    ReleaseHeld(false);
    Unanswered();
}

void Decoder::Restart()
{
    EndOfFile();
    pending_.clear();
    offset_ = 0;
    line_ = 1;
    lineStart_ = 0;
    lineCount_ = 0;
    lineTroubled_ = false;
    NewOpen();
}

void Decoder::Idle()
{
    if (!held_.empty()) {
        ReleaseHeld(false);
    }
}

void Decoder::Unanswered()
{
    if (!awaiting_) {
        return;
    }
    awaiting_ = false;
    ++totals_.noAnswer;
    Event ev;
    ev.kind = Kind::NoAnswer;
    ev.dir = Dir::Received;
    ev.attempt = lastAttempt_;
    ev.seen = stamp_;
    // Bypasses Show, which calls this method itself. lastAnswered_ stays false, so the same frame
    // sent again counts as a retry.
    events_.push_back(std::move(ev));
}

std::vector<Event> Decoder::TakeEvents()
{
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

std::vector<Problem> Decoder::TakeProblems()
{
    std::vector<Problem> out;
    out.swap(problems_);
    return out;
}

void Decoder::Scan(bool final)
{
    const size_t n = pending_.size();
    const uint8_t* p = (const uint8_t*)pending_.data();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        const uint64_t at = offset_ + i;
        if (c == '\r' || c == '\n') {
            if (c == '\r') {
                if (i + 1 >= n && !final) {
                    break;  // the LF may come with the next chunk
                }
                // A CR without its LF is junk, but an LF alone passes as a line break.
                if (i + 1 >= n || p[i + 1] != '\n') {
                    Junk(c, at);
                    ++i;
                    continue;
                }
                ++i;
            }
            ++i;
            FlushJunk();
            LineBreak(offset_ + i);
            continue;
        }
        if (c == '*' || c == ' ') {
            // Wait for all four bytes; in the final scan a shorter rest falls through to Junk.
            if (i + 4 > n && !final) {
                break;
            }
            if (i + 4 <= n) {
                const int hi = HexValue(p[i + 1]), lo = HexValue(p[i + 2]);
                if (hi >= 0 && lo >= 0 && p[i + 3] == ' ') {
                    FlushJunk();
                    EntryFound(c == '*' ? Dir::Sent : Dir::Received, (uint8_t)(hi * 16 + lo), at);
                    i += 4;
                    continue;
                }
            }
        }
        // Dropping one byte at a time finds the next entry inside damaged text: in "*0*02 " the
        // first two bytes are junk and "*02 " is decoded.
        Junk(c, at);
        ++i;
    }
    pending_.erase(0, i);
    offset_ += i;
}

void Decoder::Junk(uint8_t byte, uint64_t at)
{
    if (junk_.count == 0) {
        junk_.offset = at;
        junk_.line = line_;
        junk_.column = at - lineStart_ + 1;
        junk_.sample.clear();
    }
    ++junk_.count;
    // Junk may stand where entries were, so LineBreak does not infer an open from this line's
    // count.
    lineTroubled_ = true;
    if (junk_.count <= kJunkSample) {
        static const char kHex[] = "0123456789ABCDEF";
        // Quote and backslash are escaped too, because the sample is printed between quotes.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            junk_.sample += (char)byte;
        } else {
            junk_.sample += "\\x";
            junk_.sample += kHex[byte >> 4];
            junk_.sample += kHex[byte & 0x0F];
        }
    }
}

void Decoder::FlushJunk(bool atEnd)
{
    if (junk_.count == 0) {
        return;
    }
    // Under four leftover bytes that start like an entry, such as a final "*0", mean the trace
    // stopped inside one. A nonzero count guarantees that sample[0] exists.
    const bool cutEntry = atEnd && junk_.count < 4 && (junk_.sample[0] == '*' || junk_.sample[0] == ' ');
    ++totals_.problems;
    if (problems_.size() < kMaxKeptProblems) {
        Problem pr;
        pr.offset = junk_.offset;
        pr.line = junk_.line;
        pr.column = junk_.column;
        pr.what = cutEntry ? "the trace ends inside an entry: \"" + junk_.sample + "\"" : "skipped " + std::to_string(junk_.count) +
                  (junk_.count == 1 ? " byte that is not a trace entry: \"" : " bytes that are not trace entries: \"") +
                  junk_.sample + (junk_.count > kJunkSample ? "\"..." : "\"");
        problems_.push_back(pr);
    }
    junk_.count = 0;
}

void Decoder::LineBreak(uint64_t nextLineStart)
{
    // An open sets the entry count back to 0 and writes no line break: a line
    // of more than 20 whole entries holds an open 20 entries before its end.
    if (lineCount_ > kEntriesPerLine && !lineTroubled_ && !live_) {
        // Of 27 entries on the line, 7 are already decoded and 20 are queued, so the open must be
        // shown before the queue is drained.
        NewOpen();
    }
    while (!lineEntries_.empty()) {
        Decode(lineEntries_.front());
        lineEntries_.pop_front();
    }
    lineCount_ = 0;
    lineTroubled_ = false;
    ++line_;
    lineStart_ = nextLineStart;
}

void Decoder::NewOpen()
{
    FlushNoise(sent_, Dir::Sent);
    FlushNoise(received_, Dir::Received);
    CutFrames(true);
    ReleaseHeld(false);
    Unanswered();
    // The same frame sent after an open is a first try again, not a resend.
    haveLastSent_ = false;
    Event ev;
    ev.kind = Kind::Open;
    ev.line = line_;
    ev.seen = stamp_;
    Show(std::move(ev));
}

void Decoder::EntryFound(Dir dir, uint8_t byte, uint64_t at)
{
    ++totals_.entries;
    ++lineCount_;
    lineEntries_.push_back(Entry{dir, byte, line_, at});
    // The 21st entry pushes out the first, so the last 20 wait until LineBreak knows whether an
    // open precedes them. Live, the limit is 0 and an entry is decoded at once.
    if (lineEntries_.size() > (live_ ? 0 : kEntriesPerLine)) {
        Decode(lineEntries_.front());
        lineEntries_.pop_front();
    }
}

void Decoder::Decode(const Entry& e)
{
    Assembler& a = e.dir == Dir::Sent ? sent_ : received_;
    // Stray bytes of one side end where the other side's bytes begin.
    if (e.dir == Dir::Sent) {
        FlushNoise(received_, Dir::Received);
    } else {
        FlushNoise(sent_, Dir::Sent);
    }
    switch (a.state) {
    case Assembler::Idle:
        if (e.byte == LINK_STX) {
            FlushNoise(a, e.dir);
            a.state = Assembler::InText;
            a.text.clear();
            a.cut = false;
            a.wire = 1;
            a.running = LINK_STX;
            a.line = e.line;
            a.offset = e.offset;
        } else if (e.byte == LINK_ACK || e.byte == LINK_NAK) {
            FlushNoise(a, e.dir);
            Event ev;
            ev.kind = e.byte == LINK_ACK ? Kind::Ack : Kind::Nak;
            ev.dir = e.dir;
            ev.wireBytes = 1;
            ev.line = e.line;
            ev.offset = e.offset;
            Emit(std::move(ev));
        } else {
            if (a.noiseWire == 0) {
                a.noiseLine = e.line;
                a.noiseOffset = e.offset;
            }
            ++a.noiseWire;
            if (a.noise.size() < kMaxKeptNoise) {
                a.noise.push_back(e.byte);
            }
        }
        break;
    case Assembler::InText:
        // ETX is counted and XORed before it ends the text, so the BCC is compared with the XOR of
        // STX through ETX. A 3-byte text gives 1 + 3 + 1 = 5 here, and 6 with the BCC.
        ++a.wire;
        a.running ^= e.byte;
        if (e.byte == LINK_ETX) {
            a.state = Assembler::WaitBcc;
        } else if (a.text.size() < kMaxKeptText) {
            a.text.push_back(e.byte);
        } else {
            // Dropped bytes were still XORed above, so the BCC check works for a cut text.
            a.cut = true;
        }
        break;
    // The byte after ETX is taken as the BCC whatever its value, even if it equals STX or ACK.
    case Assembler::WaitBcc: {
        Event ev;
        ev.kind = Kind::Frame;
        ev.dir = e.dir;
        ev.bytes.swap(a.text);
        ev.textCut = a.cut;
        ev.wireBytes = a.wire + 1;
        ev.bcc = e.byte;
        ev.computed = a.running;
        ev.bccOk = e.byte == a.running;
        ev.line = a.line;
        ev.offset = a.offset;
        a.state = Assembler::Idle;
        Emit(std::move(ev));
        break;
    }
    }
}

void Decoder::FlushNoise(Assembler& a, Dir dir)
{
    if (a.noiseWire == 0) {
        return;
    }
    Event ev;
    ev.kind = Kind::Noise;
    ev.dir = dir;
    ev.bytes.swap(a.noise);
    ev.textCut = a.noiseWire > ev.bytes.size();
    ev.wireBytes = a.noiseWire;
    ev.line = a.noiseLine;
    ev.offset = a.noiseOffset;
    a.noise.clear();
    a.noiseWire = 0;
    Emit(std::move(ev));
}

void Decoder::CutFrames(bool byOpen)
{
    for (Dir dir : {Dir::Sent, Dir::Received}) {
        Assembler& a = dir == Dir::Sent ? sent_ : received_;
        if (a.state == Assembler::Idle) {
            continue;
        }
        Event ev;
        ev.kind = Kind::Partial;
        ev.dir = dir;
        ev.bytes.swap(a.text);
        ev.textCut = a.cut;
        ev.wireBytes = a.wire;
        ev.cutByOpen = byOpen;
        ev.line = a.line;
        ev.offset = a.offset;
        a.state = Assembler::Idle;
        a.text.clear();
        Emit(std::move(ev));
    }
}

void Decoder::Emit(Event ev)
{
    // Stamped before any holding, so a held answer keeps the time it was complete.
    ev.seen = stamp_;
    if (ev.dir == Dir::Received) {
        // The device's answer traced ahead of the frame it answers: hold it
        // until the next sent unit shows whether a frame follows.
        if (!held_.empty() || ((ev.kind == Kind::Ack || ev.kind == Kind::Nak) && !awaiting_)) {
            // Once something is held, later received units of whatever kind queue behind it to
            // keep their order.
            held_.push_back(std::move(ev));
            return;
        }
        Show(std::move(ev));
        return;
    }
    if (!held_.empty()) {
        if (ev.kind == Kind::Frame) {
            // Showing the frame sets awaiting_, and the first held unit then clears it as the
            // answer. In reverse order the frame would be left waiting for an answer already
            // shown.
            Show(std::move(ev));
            ReleaseHeld(true);
            return;
        }
        ReleaseHeld(false);
    }
    Show(std::move(ev));
}

void Decoder::ReleaseHeld(bool early)
{
    std::vector<Event> held;
    held.swap(held_);
    for (Event& ev : held) {
        ev.early = early;
        Show(std::move(ev));
    }
}

void Decoder::Show(Event ev)
{
    DirTotals& t = ev.dir == Dir::Sent ? totals_.sent : totals_.received;
    switch (ev.kind) {
    case Kind::Frame:
        ++t.frames;
        if (!ev.bccOk) {
            ++t.badBcc;
        }
        break;
    case Kind::Ack:
        ++t.acks;
        break;
    case Kind::Nak:
        ++t.naks;
        break;
    case Kind::Noise:
        t.strayBytes += ev.wireBytes;
        break;
    case Kind::Partial:
        ++t.partial;
        break;
    case Kind::Open:
        ++totals_.opens;
        break;
    case Kind::NoAnswer:
        break;
    }
    if (ev.kind != Kind::Open && ev.dir == Dir::Sent && ev.kind == Kind::Frame) {
        // The library sends a frame again only while the device has not
        // acknowledged it; a frame after an ACK starts a new exchange.
        // The frame before it still awaiting an answer: the device said nothing.
        Unanswered();
        // A NAK and then the same text and BCC make try 2 and one retry; after an ACK the same
        // bytes are try 1.
        const bool resend = haveLastSent_ && !lastAnswered_ && lastSent_ == ev.bytes && lastBcc_ == ev.bcc;
        ev.attempt = resend ? lastAttempt_ + 1 : 1;
        if (resend) {
            ++totals_.retries;
        }
        lastSent_ = ev.bytes;
        lastBcc_ = ev.bcc;
        haveLastSent_ = true;
        lastAnswered_ = false;
        lastAttempt_ = ev.attempt;
        awaiting_ = true;
    } else if (ev.kind != Kind::Open && ev.dir == Dir::Received && awaiting_) {
        // The first unit after a frame answers it, whatever it is; only an
        // ACK ends the resending.
        awaiting_ = false;
        lastAnswered_ = ev.kind == Kind::Ack;
        // Counted once per sent frame: a reply of 5 stray bytes adds 1 here and 5 to strayBytes.
        if (ev.kind == Kind::Noise) {
            ++totals_.strayAnswers;
        }
    }
    events_.push_back(std::move(ev));
}

}  // namespace kestrova_trace
