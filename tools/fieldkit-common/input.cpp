/*
 * Reads a whole file or standard input in chunks, passing each to a callback while a progress
 * display runs on standard error. ReadInput measures the input first where it can seek, then loops
 * over fread, feeding the running total to Progress::Advance and calling Finish after the last
 * chunk. Progress decides at construction, from the size and the kind of output, whether it will
 * print at all.
 */
#include "input.h"

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define KT_ISATTY _isatty
#define KT_FILENO _fileno
#include <fcntl.h>
#else
#include <unistd.h>
#define KT_ISATTY isatty
#define KT_FILENO fileno
#endif

namespace kestrova_tools {

bool StderrIsTerminal() { return KT_ISATTY(KT_FILENO(stderr)) != 0; }
bool StdinIsTerminal() { return KT_ISATTY(KT_FILENO(stdin)) != 0; }
bool IsTerminal(FILE* stream) { return KT_ISATTY(KT_FILENO(stream)) != 0; }

Progress::Progress(std::string tool, std::string what, uint64_t total, bool terminal)
    : tool_(std::move(tool)), what_(std::move(what)), total_(total), terminal_(terminal),
      active_(terminal ? total > kProgressMinBytes : total > kProgressQuietBytes)
{
}

// Takes the total read so far, not the size of the latest chunk.
void Progress::Advance(uint64_t done)
{
    if (!active_ || total_ == 0) {
        return;
    }
    // Integer division rounds down: 512 KiB of 2 MiB is step 25 on a terminal, while 30 MiB of 100
    // MiB elsewhere is step 3, printed as 30%. An unchanged step prints nothing; lastStep_ starts
    // at -1 so that step 0 still shows.
    const int step = (int)(done * (terminal_ ? 100 : 10) / total_);
    if (step == lastStep_) {
        return;
    }
    lastStep_ = step;
    if (terminal_) {
        std::fprintf(stderr, "\r%s: reading %s: %d%%", tool_.c_str(), what_.c_str(), step);
    } else {
        std::fprintf(stderr, "%s: reading %s: %d%%\n", tool_.c_str(), what_.c_str(), step * 10);
    }
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Finish()
{
    if (shown_ && terminal_) {
        // Overwrites the line with blanks and returns to its start. The 20 covers the 16
        // characters around the two names at 100%.
        std::fprintf(stderr, "\r%*s\r", (int)(tool_.size() + what_.size() + 20), "");
        std::fflush(stderr);
    }
    shown_ = false;
}

bool ReadInput(const std::string& tool, const std::string& path,
               const std::function<void(const uint8_t*, size_t)>& consume, std::string& error)
{
    const bool fromStdin = path == "-";
    FILE* f = stdin;
    if (fromStdin) {
#ifdef _WIN32
        // Text mode would turn CR LF into LF, and the callback would not get the input's exact
        // bytes.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        if (StdinIsTerminal()) {
            std::fprintf(stderr, "%s: reading standard input (end it with Ctrl-D, or Ctrl-Z on Windows)\n",
                         tool.c_str());
        }
    } else {
        f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    uint64_t total = 0;
    // Where seeking fails, as on a pipe, total stays 0: Progress is silent and the reading goes on
    // as usual.
    if (!fromStdin && std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        total = end > 0 ? (uint64_t)end : 0;
        std::fseek(f, 0, SEEK_SET);
    }
    Progress progress(tool, fromStdin ? "standard input" : path, total, StderrIsTerminal());
    std::vector<uint8_t> chunk(1u << 16);
    uint64_t done = 0;
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        if (n > 0) {
            consume(chunk.data(), n);
            done += n;
            progress.Advance(done);
        }
        if (n < chunk.size()) {
            // A short count means either the end or a failure, and ferror tells which. Chunks read
            // before a failure have already gone to consume.
            if (std::ferror(f)) {
                error = "cannot read " + (fromStdin ? std::string("standard input") : path) + ": " +
                        std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    progress.Finish();
    if (!fromStdin) {
        std::fclose(f);
    }
    return ok;
}

}  // namespace kestrova_tools
