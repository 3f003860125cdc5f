// The wire trace (serial.txt) decoded into the conversation it records.
//
// The trace is a stream of 4-character entries, "*XX " for a byte the library
// wrote and " XX " for a byte it read, with CR LF after every 20th entry since
// the last open. The decoder splits the entries by direction and rebuilds each
// side's frames the way a receiver does (STX, text up to the first ETX, then
// the BCC byte), names each ACK, NAK and stray byte, and knows the trace's own
// ways:
//   - the reader traces each byte as it reads it, the writer a block once its
//     write has completed, so the device's answer can stand ahead of the frame
//     it answers: a received ACK or NAK that comes while no sent frame awaits an
//     answer is held back and shown behind the next sent frame (marked early);
//   - an open resets the line count without a line break, so a line of more
//     than 20 entries holds a new open 20 entries before its end: the frames
//     in progress there are cut;
//   - a frame may be cut by the end of the trace;
//   - a sent frame that the device answers with nothing at all (the next unit
//     is another sent frame, a new open or the end of the trace) is followed by
//     a NoAnswer unit;
//   - anything that is not an entry (a bad entry, a cut line, binary junk) is
//     reported with its position and skipped; decoding goes on with the next
//     entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kestrova_trace {

enum class Dir { Sent, Received };
enum class Kind { Frame, Ack, Nak, Noise, Partial, Open, NoAnswer };

struct Event {
    Kind kind = Kind::Noise;
    Dir dir = Dir::Sent;
    std::vector<uint8_t> bytes;  // Frame, Partial: the text bytes; Noise: the stray bytes
    size_t wireBytes = 0;        // every wire byte of the unit (STX, ETX and BCC included)
    bool textCut = false;        // the text was longer than kMaxKeptText and is cut
    bool bccOk = false;          // Frame
    uint8_t bcc = 0;             // Frame: received
    uint8_t computed = 0;        // Frame: computed from STX through ETX
    int attempt = 0;             // sent Frame: 1, or 2.. when it resends an unanswered frame; NoAnswer: its try
    bool early = false;          // received: traced ahead of the sent frame it answers
    bool cutByOpen = false;      // Partial: cut by a new open (else by the end of the trace)
    size_t line = 0;             // trace line of the unit's first entry (Open: of the open)
    uint64_t offset = 0;         // byte offset of the unit's first entry in the trace file
    std::string seen;            // when following: the time the unit was complete ("10:15:02.345")
};

struct Problem {
    uint64_t offset = 0;  // byte offset in the trace, from 0
    uint64_t line = 0;    // from 1
    uint64_t column = 0;  // byte in the line, from 1
    std::string what;
};

struct DirTotals {
    uint64_t frames = 0, badBcc = 0, acks = 0, naks = 0, strayBytes = 0, partial = 0;
};

struct Totals {
    DirTotals sent, received;
    uint64_t retries = 0, opens = 0, problems = 0, entries = 0;
    uint64_t noAnswer = 0;      // sent frames the device did not answer at all
    uint64_t strayAnswers = 0;  // sent frames answered by stray bytes instead of ACK or NAK
    // What went wrong on the line: NAKs from the device, frames with a bad BCC
    // either way, sends with no answer or a stray one, and frames cut short.
    uint64_t Failures() const
    {
        return received.naks + sent.badBcc + received.badBcc + noAnswer + strayAnswers + sent.partial +
               received.partial;
    }
};

class Decoder {
public:
    // Text kept per frame; the count of wire bytes goes on past it.
    static constexpr size_t kMaxKeptText = 1u << 16;
    // Problems kept until taken (each is counted in Totals all the same).
    static constexpr size_t kMaxKeptProblems = 1000;

    void Feed(const uint8_t* data, size_t size);
    // The end of the trace: pending frames become partial, held answers are shown.
    void Finish();
    // Following a trace as it grows: units are shown as soon as they are whole
    // (no open is inferred from a long line: Restart is told of each new
    // file), and each is stamped with the time given here.
    void SetLive(bool live) { live_ = live; }
    void SetStamp(const std::string& now) { stamp_ = now; }
    // The trace file was deleted and a new one begun (a new open): what was in
    // progress is cut, and positions count from the new file's start.
    void Restart();
    // Nothing new for a while: answers held back for a frame that has not
    // come are shown.
    void Idle();

    // Events and problems found so far, oldest first; taking them empties them.
    std::vector<Event> TakeEvents();
    std::vector<Problem> TakeProblems();
    const Totals& Summary() const { return totals_; }

private:
    struct Entry {
        Dir dir;
        uint8_t byte;
        uint64_t line;
        uint64_t offset;
    };
    struct Assembler {
        enum State { Idle, InText, WaitBcc } state = Idle;
        std::vector<uint8_t> text;
        size_t wire = 0;
        bool cut = false;
        uint8_t running = 0;
        uint64_t line = 0, offset = 0;
        std::vector<uint8_t> noise;
        size_t noiseWire = 0;
        uint64_t noiseLine = 0, noiseOffset = 0;
    };

    void Scan(bool final);
    // The file's last bytes: a cut entry reported, the line's entries decoded.
    void EndOfFile();
    void Junk(uint8_t byte, uint64_t at);
    void FlushJunk(bool atEnd = false);
    void LineBreak(uint64_t nextLineStart);
    void NewOpen();
    void EntryFound(Dir dir, uint8_t byte, uint64_t at);
    void Unanswered();
    void Decode(const Entry& e);
    void FlushNoise(Assembler& a, Dir dir);
    void CutFrames(bool byOpen);
    void Emit(Event ev);
    void Show(Event ev);
    void ReleaseHeld(bool early);

    // Scanner
    std::string pending_;
    uint64_t offset_ = 0;  // offset of pending_[0]
    uint64_t line_ = 1;
    uint64_t lineStart_ = 0;
    struct {
        uint64_t count = 0, offset = 0, line = 0, column = 0;
        std::string sample;
    } junk_;
    // Entries of the current line not yet decoded (at most 20: an open inferred at
    // the line's end lies 20 entries before it).
    std::deque<Entry> lineEntries_;
    uint64_t lineCount_ = 0;
    bool lineTroubled_ = false;

    Assembler sent_, received_;
    // Ordering and retries
    bool awaiting_ = false;  // a sent frame awaits the device's answer
    std::vector<Event> held_;
    std::vector<uint8_t> lastSent_;
    uint8_t lastBcc_ = 0;
    bool haveLastSent_ = false, lastAnswered_ = false;
    int lastAttempt_ = 0;

    bool live_ = false;
    std::string stamp_;

    std::vector<Event> events_;
    std::vector<Problem> problems_;
    Totals totals_;
};

// The text as the daily log renders it (FrameToText: letters, digits, '=', '>'
// and '.' as themselves, every other byte as <XX>), "..." behind a cut text.
std::string RenderText(const std::vector<uint8_t>& bytes, bool cut = false);

// Every wire byte of the unit that is kept: STX, text, ETX and BCC of a frame,
// STX and text of a partial one, the byte of an ACK or NAK, the stray bytes.
std::vector<uint8_t> WireBytes(const Event& ev);

}  // namespace kestrova_trace
