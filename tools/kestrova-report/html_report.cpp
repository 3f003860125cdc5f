/*
 * Turns a day's log, and the wire trace if one is given, into a single HTML page. Build reads the
 * log through ReadLog, twice when there is a trace: the first pass finds the last open, the second
 * counts, groups and writes the table rows. The trace is then cut into diagrams by counting sent
 * frames against the tries in the log. Rows and diagrams wait in temporary files, because the
 * totals at the top of the page are known only after the whole log is read. The output is opened
 * last and the pieces are copied into it in order.
 */
#include "html_report.h"

#include "html_parts.h"
#include "input.h"
#include "log_parse.h"
#include "log_report.h"
#include "trace_decoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrova_report {

namespace {

// Placed inside the page, whose content policy lets no outside style sheet load. The class names
// are shared with TimelineSvg, SequenceSvg and the table rows in Build, so a rename has to be made
// on both sides.
const char kStyle[] = R"CSS(
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222;max-width:1200px}
h1{font-size:1.4em;margin:0 0 .3em} h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
.big{font-size:1.3em;font-weight:bold} .good{color:#176f2c} .bad{color:#b00020}
ul.kinds{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.5em}
ul.kinds li{border:1px solid #ccc;border-radius:4px;padding:.2em .6em}
ul.kinds li.some{border-color:#b00020;color:#b00020;font-weight:bold}
svg.timeline{width:100%;height:90px;display:block}
svg.timeline rect.ok{fill:#4a8f5a} svg.timeline rect.fail{fill:#d0021b}
table{border-collapse:collapse;width:100%;font-size:.9em}
th,td{border-bottom:1px solid #e4e4e4;padding:.2em .4em;text-align:left;vertical-align:top}
tr.failed td.result{color:#b00020;font-weight:bold} tr.ok td.result{color:#176f2c}
tr.open td,tr.close td{background:#f3f3f8}
td.text{font-family:ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}
.group{border-left:4px solid #b00020;padding:.3em .8em;margin:.8em 0;background:#fdf5f5}
svg.seq{font-family:ui-monospace,monospace;font-size:12px;display:block;margin:.4em 0 1.2em}
svg.seq line{stroke:#333} svg.seq polygon{fill:#333}
svg.seq g.ack line{stroke:#176f2c} svg.seq g.ack polygon,svg.seq g.ack text{fill:#176f2c}
svg.seq g.bad line{stroke:#d0021b} svg.seq g.bad polygon,svg.seq g.bad text{fill:#d0021b}
.note{color:#666;font-size:.9em}
)CSS";

// What the page tells of one failure kind: how often, the first and last time, and the first call
// that showed it as the example.
struct Group {
    uint64_t count = 0;
    std::string first, last, example;
};

// Reads a log through kestrova-log's report; each call comes to onRecord.
bool ReadLog(const Options& opts, const std::function<void(const kestrova_log::CallRecord&)>& onRecord,
             std::string& error)
{
    // The report's own text goes to an empty function; only the records handed to the sink are
    // wanted.
    kestrova_log::Report report([](const std::string&) {});
    report.SetRecordSink(onRecord);
    report.BeginFile(opts.log);
    kestrova_log::LineSplitter splitter;
    std::vector<kestrova_log::LineSplitter::Line> lines;
    // A block of input can end in the middle of a line. The splitter lives outside the callback,
    // so that the beginning of a line is still there when the next block brings its end.
    const bool ok = kestrova_tools::ReadInput(
        opts.tool, opts.log,
        [&](const uint8_t* data, size_t size) {
            lines.clear();
            splitter.Feed(data, size, lines);
            for (const auto& l : lines) {
                report.Line(l.text, l.cut);
            }
        },
        error);
    kestrova_log::LineSplitter::Line last;
    // A log that does not end with a line break leaves one line over. It has to reach the report
    // before Finish closes it.
    if (splitter.Finish(last)) {
        report.Line(last.text, last.cut);
    }
    report.Finish();
    return ok;
}

// Takes the hours and minutes from the front of a time: "13:45:10" gives 13 * 60 + 45 = 825. The
// result indexes the 1440 minutes, so a text that is too short or out of range gives -1, which the
// caller must test for.
int MinuteOf(const std::string& time)
{
    if (time.size() < 5) {
        return -1;
    }
    const int h = (time[0] - '0') * 10 + (time[1] - '0'), m = (time[3] - '0') * 10 + (time[4] - '0');
    return h >= 0 && h < 24 && m >= 0 && m < 60 ? h * 60 + m : -1;
}

// The number of tries, then what went wrong with them: three tries of which two met a NAK read "3
// (NAK x 2)".
std::string TriesText(const kestrova_log::CallRecord& r)
{
    std::string s = std::to_string(r.tries);
    if (!r.tryFailures.empty()) {
        s += " (";
        for (size_t i = 0; i < r.tryFailures.size(); ++i) {
            s += (i ? ", " : "") + r.tryFailures[i].first + " x " + std::to_string(r.tryFailures[i].second);
        }
        s += ")";
    }
    return s;
}

// The failure kinds one call counts for.
void KindsOf(const kestrova_log::CallRecord& r, uint64_t kinds[(int)FailureKind::Count])
{
    // A record can stand for several equal calls, so each amount is multiplied by the count: 4
    // calls with two NAKs each add 8. One record may add to several kinds, and amounts are added
    // to what the array holds, so the caller passes it zeroed.
    const uint64_t n = r.count;
    for (const auto& f : r.tryFailures) {
        kinds[(int)(f.first == "NAK" ? FailureKind::Nak : FailureKind::NoAck)] += n * (uint64_t)f.second;
    }
    if (r.staleBytes > 0) kinds[(int)FailureKind::StaleBytes] += n;
    // A negative overrunErrors means that none was reported; zero already counts as a port error.
    const bool portError = r.overrunErrors >= 0 || !r.writeErrors.empty();
    if (portError) kinds[(int)FailureKind::PortErrors] += n;
    // The counts above hold for calls that succeeded too, so retries and stale bytes show up even
    // on a day without a failed call. Below, a failed call adds its final reason.
    if (!r.failed) return;
    const std::string& c = r.reasonClass;
    // Tested before the reason, so a failed open is counted as that whatever its cause. A "no ACK"
    // failure adds nothing in this chain, because its tries were counted from tryFailures above.
    if (r.call == "open") kinds[(int)FailureKind::OpenFailed] += n;
    else if (c == "reply BCC wrong") kinds[(int)FailureKind::BadBcc] += n;
    else if (c == "DSR off") kinds[(int)FailureKind::DsrOff] += n;
    else if (c == "no reply") kinds[(int)FailureKind::TimeOut] += n;
    else if (c == "frame not written" || c == "ACK not written") {
        // A failed write that was also listed among the write errors has been counted already;
        // this keeps it from counting twice.
        if (!portError) kinds[(int)FailureKind::PortErrors] += n;
    } else if (c != "no ACK") kinds[(int)FailureKind::Other] += n;
}

// A thin writer over a file it does not own: Build opens and closes it. Put reports no error;
// Build asks the stream once at the end.
class Page {
public:
    explicit Page(FILE* f) : f_(f) {}
    void Put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f_); }
    bool CopyFrom(const std::string& path)
    {
        FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) return false;
        // Copied in blocks of 64 KB, so a day with a great many rows never has to fit in memory.
        std::vector<char> buf(1u << 16);
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
            std::fwrite(buf.data(), 1, n, f_);
        }
        std::fclose(in);
        return true;
    }

private:
    FILE* f_;
};

FILE* OpenOut(const std::string& path, std::string& error)
{
    // Binary mode keeps Windows from changing the line ends. On failure the caller gets null and a
    // finished message in error.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    return f;
}

}  // namespace

std::string DefaultOutput(const std::string& log)
{
    const size_t slash = log.find_last_of("/\\");
    const size_t dot = log.find_last_of('.');
    // A dot counts as the start of an extension only after the last slash: "logs/day.log" gives
    // "logs/day.html", but "logs.d/day" gives "logs.d/day.html".
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? log.substr(0, dot) : log;
    return stem + ".html";
}

bool Build(const Options& opts, Stats& stats, std::string& error)
{
    stats = Stats();
    // First look (with a trace only): which open is the last, since the trace
    // holds only what came after it. Every open deletes the trace before it
    // checks its settings, so a refused one counts too; one refused because a
    // connection is open leaves the trace alone.
    uint64_t lastOpen = 0, ordinal = 0;
    if (!opts.trace.empty()) {
        if (!ReadLog(opts, [&](const kestrova_log::CallRecord& r) {
                ++ordinal;
                // Ordinals number the records, not the calls folded into them. The second pass
                // counts the same way, so the two can be compared. With no open in the log
                // lastOpen stays 0 and every exchange lies after it.
                if (r.call == "open" && r.reasonClass != "open: already open") lastOpen = ordinal;
            }, error)) {
            return false;
        }
    }

    // Named after the output, so they lie beside it. Each return from here on has to remove the
    // ones already made.
    const std::string rowsPath = opts.out + ".rows.tmp", tracePath = opts.out + ".trace.tmp";
    FILE* rows = OpenOut(rowsPath, error);
    if (rows == nullptr) return false;
    std::string date;
    std::vector<Minute> minutes(1440);
    uint64_t kinds[(int)FailureKind::Count] = {};
    Group groups[(int)FailureKind::Count];
    uint64_t opensOk = 0, opensFailed = 0, exchangesOk = 0, notListed = 0;
    // The exchanges of the last connection, for the trace: the frames each sent.
    struct Linked {
        // frames is how many sent frames the trace should hold for this record; row is its
        // ordinal, which ties the table row and the diagram together.
        uint64_t frames, row;
    };
    std::vector<Linked> linked;
    ordinal = 0;
    auto onRecord = [&](const kestrova_log::CallRecord& r) {
        ++ordinal;
        stats.calls += r.count;
        // The first record that carries a date names the day.
        if (date.empty() && !r.date.empty()) date = r.date;
        const bool exchange = r.call == "exchange";
        if (exchange) {
            stats.exchanges += r.count;
            (r.failed ? stats.exchangesFailed : exchangesOk) += r.count;
        }
        if (r.call == "open") (r.failed ? opensFailed : opensOk) += r.count;
        if (r.call == "close") stats.closes += r.count;
        if (r.failed) stats.failures += r.count;
        // A fresh array per record, so that its share can be added both to the totals and to the
        // groups. kinds[i] and groups[i].count therefore stay equal.
        uint64_t k[(int)FailureKind::Count] = {};
        KindsOf(r, k);
        for (int i = 0; i < (int)FailureKind::Count; ++i) {
            if (k[i] == 0) continue;
            kinds[i] += k[i];
            Group& g = groups[i];
            if (g.count == 0) {
                g.first = r.time;
                g.example = r.call + (r.arg.empty() ? std::string() : " \"" + r.arg + "\"") +
                            (r.failed && !r.reason.empty() ? ": " + r.reason : std::string());
            }
            g.count += k[i];
            // Overwritten by each record in turn, so the last one in the log stays.
            g.last = r.lastTime;
        }
        const int minute = MinuteOf(r.time);
        if (minute >= 0 && (exchange || r.failed)) {
            // A folded record puts its whole count into the minute it began in.
            if (exchange) minutes[minute].exchanges += (uint32_t)r.count;
            if (r.failed) minutes[minute].failures += (uint32_t)r.count;
        }
        const uint64_t row = ordinal;
        bool link = false;
        // An exchange without a try sent no frame, so the trace has nothing to match it with;
        // linking it would shift the diagrams that follow. This comes before the row limit, so
        // unlisted exchanges keep their place in the count.
        if (!opts.trace.empty() && ordinal > lastOpen && exchange && r.tries > 0 &&
            linked.size() < opts.maxDiagrams) {
            // Three folded calls of two tries each expect 6 frames and share one diagram.
            linked.push_back(Linked{(uint64_t)r.tries * r.count, row});
            link = true;
        }
        // Past the bound only failures are listed, as many again: they are
        // what the page is read for.
        if (stats.rows >= opts.maxRows && (!r.failed || stats.rows >= 2 * opts.maxRows)) {
            ++notListed;
            return;
        }
        // With maxRows at 1000, successful calls stop being listed once 1000 rows are written, and
        // failures once 2000 are.
        ++stats.rows;
        // The row's id is "c" and its ordinal, the diagram's is "t" and the same number; each
        // links to the other. The reason is shown for failed calls only.
        std::string line = "<tr id=\"c" + std::to_string(row) + "\" class=\"" + r.call + (r.failed ? " failed" : " ok") +
                           "\"><td>" + Html(r.time) + (r.count > 1 ? " &ndash; " + Html(r.lastTime) : "") + "</td><td>" +
                           Html(r.call) + (r.count > 1 ? " &times; " + std::to_string(r.count) : "") +
                           "</td><td class=\"text cmd\">" + Html(r.arg) +
                           (r.port.empty() ? "" : " (" + Html(r.port + " = " + r.device) + (r.dsrAlwaysOn ? ", DSR always on" : "") + ")") +
                           (r.waitMode.empty() ? "" : " waits " + Html(r.waitMode)) + "</td><td>" +
                           (exchange ? Html(TriesText(r)) : "") + "</td><td class=\"result\">" + Html(r.result) +
                           (r.reason.empty() || !r.failed ? "" : ": " + Html(r.reason)) + "</td><td class=\"text reply\">" +
                           (r.hasReply ? Html(r.reply) : "") + "</td><td>" +
                           (link ? "<a href=\"#t" + std::to_string(row) + "\">trace</a>" : "") + "</td></tr>\n";
        std::fwrite(line.data(), 1, line.size(), rows);
    };
    const bool logOk = ReadLog(opts, onRecord, error);
    // Closed before anything else is done with it: the rows must be on disk before they are
    // copied, and Windows does not remove a file that is open.
    std::fclose(rows);
    if (!logOk) {
        std::remove(rowsPath.c_str());
        return false;
    }
    stats.opens = opensOk + opensFailed;

    // The trace: each exchange's frames and answers as a diagram.
    bool traceOk = true;
    uint64_t traceFrames = 0, logFrames = 0;
    for (const Linked& l : linked) logFrames += l.frames;
    if (!opts.trace.empty()) {
        FILE* tf = OpenOut(tracePath, error);
        if (tf == nullptr) {
            std::remove(rowsPath.c_str());
            return false;
        }
        kestrova_trace::Decoder decoder;
        size_t cur = 0;          // exchange now drawn (linked.size(): after the last)
        uint64_t framesIn = 0;   // frames of it seen
        bool started = false;
        std::vector<kestrova_trace::Event> units;
        uint64_t more = 0;
        // Writes the units gathered so far under the heading that fits the current position. It
        // reads started and cur, so it has to run before either of them changes.
        auto flush = [&]() {
            if (units.empty() && more == 0) return;
            std::string head;
            if (!started) {
                head = "<h3 id=\"tbefore\">Before the first exchange</h3>";
            } else if (cur < linked.size()) {
                head = "<h3 id=\"t" + std::to_string(linked[cur].row) + "\"><a href=\"#c" +
                       std::to_string(linked[cur].row) + "\">Exchange " + std::to_string(cur + 1) +
                       " of the last connection</a></h3>";
            } else {
                head = "<h3>After the exchanges in the log</h3>";
            }
            const std::string svg = head + SequenceSvg(units, more) + "\n";
            std::fwrite(svg.data(), 1, svg.size(), tf);
            ++stats.diagrams;
            units.clear();
            more = 0;
        };
        auto take = [&]() {
            for (auto& ev : decoder.TakeEvents()) {
                ++stats.traceUnits;
                // Only a frame sent by the host can begin the next exchange; answers and stray
                // bytes stay with the one being drawn.
                if (ev.kind == kestrova_trace::Kind::Frame && ev.dir == kestrova_trace::Dir::Sent) {
                    ++traceFrames;
                    if (!started) {
                        flush();
                        started = true;
                    } else if (cur < linked.size() && framesIn >= linked[cur].frames) {
                        flush();
                        ++cur;
                        framesIn = 0;
                    }
                    ++framesIn;
                }
                // Past the limit units are only counted, for the line that says how many more
                // there are. The frame was counted before this test, so a long exchange still ends
                // at the right place.
                if (units.size() < opts.maxUnitsPerDiagram) {
                    units.push_back(std::move(ev));
                } else {
                    ++more;
                }
            }
            // The result is dropped, as the page does not show the decoder's problems.
            decoder.TakeProblems();
        };
        traceOk = kestrova_tools::ReadInput(
            opts.tool, opts.trace,
            [&](const uint8_t* data, size_t size) {
                decoder.Feed(data, size);
                take();
            },
            error);
        // Finish comes first, then take for the events it may release, and flush last, since
        // nothing else writes the final diagram.
        decoder.Finish();
        take();
        flush();
        std::fclose(tf);
        if (!traceOk) {
            std::remove(rowsPath.c_str());
            std::remove(tracePath.c_str());
            return false;
        }
    }

    // Opening the file empties it, so this waits until the log and the trace are read: a failure
    // before this point leaves an earlier page as it was.
    FILE* out = OpenOut(opts.out, error);
    if (out == nullptr) {
        std::remove(rowsPath.c_str());
        std::remove(tracePath.c_str());
        return false;
    }
    Page page(out);
    const std::string title = "KestrovaSer day " + (date.empty() ? std::string("(no dated line)") : date);
    // The policy allows inline styles and data images and nothing else, so no script runs and
    // nothing is fetched. Whatever is added to the page has to be contained in it.
    page.Put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">"
             "<title>" + Html(title) + "</title><style>" + kStyle + "</style></head><body>\n");
    // Failures of any call count, so one refused open turns the verdict red although each exchange
    // went well.
    const bool good = stats.failures == 0;
    page.Put("<section id=\"verdict\" data-exchanges=\"" + std::to_string(stats.exchanges) + "\" data-failed=\"" +
             std::to_string(stats.exchangesFailed) + "\" data-failures=\"" + std::to_string(stats.failures) + "\">\n<h1>" +
             Html(title) + "</h1>\n<p class=\"note\">From " + Html(opts.log) +
             (opts.trace.empty() ? std::string() : " and the trace " + Html(opts.trace)) + ".</p>\n<p class=\"big " +
             (good ? "good" : "bad") + "\">" + std::to_string(stats.exchanges) + " exchanges: " +
             std::to_string(exchangesOk) + " ok, " + std::to_string(stats.exchangesFailed) + " failed</p>\n<p>Opens " +
             std::to_string(stats.opens) + " (" + std::to_string(opensOk) + " ok, " + std::to_string(opensFailed) +
             " failed), closes " + std::to_string(stats.closes) + ".</p>\n<ul class=\"kinds\">");
    // Kinds at zero are listed too, without the highlight. They count single tries and side
    // effects, so their sum can differ from the number of failed calls.
    for (int i = 0; i < (int)FailureKind::Count; ++i) {
        page.Put(std::string("<li data-kind=\"") + FailureName((FailureKind)i) + "\"" + (kinds[i] ? " class=\"some\"" : "") +
                 ">" + FailureName((FailureKind)i) + ": " + std::to_string(kinds[i]) + "</li>");
    }
    page.Put("</ul>\n<h2>The day, minute by minute</h2>\n" + TimelineSvg(minutes) +
             "\n<p class=\"note\">Green: exchanges per minute; red marks: minutes with a failure.</p>\n</section>\n");

    page.Put("<section id=\"errors\"><h2>Failures, grouped</h2>\n");
    bool any = false;
    for (int i = 0; i < (int)FailureKind::Count; ++i) {
        if (kinds[i] == 0) continue;
        any = true;
        const Group& g = groups[i];
        page.Put(std::string("<div class=\"group\" data-kind=\"") + FailureName((FailureKind)i) + "\"><b>" +
                 FailureName((FailureKind)i) + "</b>: " + std::to_string(g.count) + ", from " + Html(g.first) + " to " +
                 Html(g.last) + (g.example.empty() ? "" : " (e.g. " + Html(g.example) + ")") + "<p>" +
                 FailureMeaning((FailureKind)i) + "</p><p><b>Check:</b> " + FailureCheck((FailureKind)i) + "</p></div>\n");
    }
    if (!any) page.Put("<p class=\"good\">None.</p>\n");
    page.Put("</section>\n<section id=\"calls\"><h2>Calls</h2>\n<table><thead><tr><th>time</th><th>call</th><th>command</th>"
             "<th>tries</th><th>result</th><th>reply</th><th></th></tr></thead><tbody>\n");
    page.CopyFrom(rowsPath);
    page.Put("</tbody></table>\n");
    // notListed goes up only once the row limit is reached, so a shorter day shows no such note.
    if (notListed > 0) {
        page.Put("<p class=\"note\">" + std::to_string(notListed) + " more calls not listed (past the first " +
                 std::to_string(opts.maxRows) + " calls only failures are); kestrova-log shows them all.</p>\n");
    }
    page.Put("</section>\n");
    if (!opts.trace.empty()) {
        page.Put("<section id=\"trace\"><h2>The wire trace of the last connection</h2>\n");
        // The diagrams are matched to the log by frame counts alone. A different total means that
        // headings may stand over the wrong units, so the page says so and still shows them.
        if (traceFrames != logFrames) {
            page.Put("<p class=\"note\" id=\"mismatch\">The trace holds " + std::to_string(traceFrames) +
                     " frames sent, the log's last connection " + std::to_string(logFrames) +
                     ": the trace may be of another connection, and the exchanges may not line up.</p>\n");
        }
        page.CopyFrom(tracePath);
        page.Put("</section>\n");
    }
    page.Put("</body></html>\n");
    // The stream remembers a failed write, so one test here stands in for a test in each Put. It
    // must come before fclose, after which the stream cannot be asked.
    const bool written = std::ferror(out) == 0;
    std::fclose(out);
    // Removed whether or not the page was written; without a trace the second file does not exist
    // and the call has no effect.
    std::remove(rowsPath.c_str());
    std::remove(tracePath.c_str());
    if (!written) {
        error = "cannot write " + opts.out;
        return false;
    }
    return true;
}

}  // namespace kestrova_report
