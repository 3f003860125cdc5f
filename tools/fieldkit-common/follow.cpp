/*
 * Reads a growing file by repeated looks, handing on only the bytes added since the last one, and
 * writes received bytes to numbered files. Poll compares what stat reports with the state kept in
 * Follower, tells the caller through restart when the file went or began anew, and leaves the
 * reading to ReadFrom, which advances offset_. On Windows each look reopens the file and seeks to
 * offset_; elsewhere the file stays open between looks and its identity shows a replacement.
 * Keeper needs a successful Start before Write has anywhere to put bytes.
 */
#include "follow.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace kestrova_tools {

namespace {

// A signal handler takes no pointer of the caller's, so the flag is reached through this global;
// one flag at a time can be registered.
volatile int* gStopFlag = nullptr;

extern "C" void OnInterrupt(int)
{
    if (gStopFlag != nullptr) {
        *gStopFlag = 1;
    }
}

// What one look at the path found; size and id stay 0 when present is false.
struct FileState {
    bool present = false;
    uint64_t size = 0, id = 0;
};

FileState Look(const std::string& path)
{
    FileState s;
    struct stat st;
    // A folder, pipe or device counts as absent, just like a path that stat cannot reach.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG) {
        s.present = true;
        s.size = (uint64_t)st.st_size;
#ifndef _WIN32
        // Device and inode together, so a new file under the same name is told from the old one
        // even when it is no shorter.
        s.id = ((uint64_t)st.st_dev << 40) ^ (uint64_t)st.st_ino;
#endif
    }
    return s;
}

std::tm LocalNow(long& millis)
{
    const auto now = std::chrono::system_clock::now();
    // Both results come from one clock reading, so the milliseconds belong to the second in the
    // tm: 1700000002345 ms since the epoch leaves 345.
    millis = (long)(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace

Follower::~Follower()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// Expects f to stand at offset_ already, and moves offset_ on by what it hands over. A full chunk
// means there may be more: 70000 bytes arrive as 65536 and then 4464, and the short count ends the
// loop.
bool Follower::ReadFrom(FILE* f, const Consume& consume)
{
    std::vector<uint8_t> chunk(1u << 16);
    bool any = false;
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        if (n > 0) {
            consume(chunk.data(), n);
            offset_ += n;
            any = true;
        }
        if (n < chunk.size()) {
            // Clears the end-of-file mark, which could otherwise keep a later fread on the same
            // open file from seeing bytes appended since.
            std::clearerr(f);
            return any;
        }
    }
}

bool Follower::Poll(const Consume& consume, const std::function<void(bool)>& restart)
{
    const FileState now = Look(path_);
    bool any = false;
#ifdef _WIN32
    // Holding the file open between looks would stop the library deleting it
    // at the next open: each look opens, reads and closes.
    if (!now.present) {
        if (present_) {
            present_ = false;
            restart(false);
        }
        return false;
    }
    // A size below offset_ means the file was cut or started anew, so the old position is
    // worthless. seen_ keeps the very first sighting from being reported as a restart.
    if (!present_ || now.size < offset_) {
        if (seen_) {
            restart(true);
        }
        offset_ = 0;
    }
    present_ = seen_ = true;
    if (now.size == offset_) {
        return false;
    }
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    if (_fseeki64(f, (long long)offset_, SEEK_SET) == 0) {
        any = ReadFrom(f, consume);
    }
    std::fclose(f);
    return any;
#else
    // The open file stays readable after it is deleted: what the library
    // wrote before the deletion is read to its end first.
    if (file_ != nullptr && (!now.present || now.id != id_)) {
        // Drains the old file before any restart call, so its last bytes still count as part of
        // the old content. A replaced file skips restart(false) and gets only the restart(true)
        // below.
        any = ReadFrom(file_, consume);
        std::fclose(file_);
        file_ = nullptr;
        present_ = false;
        if (!now.present) {
            restart(false);
        }
    }
    if (file_ == nullptr && now.present) {
        file_ = std::fopen(path_.c_str(), "rb");
        // seen_ is left as it was, so the next look that manages to open the file still reports
        // the restart.
        if (file_ == nullptr) {
            return any;
        }
        if (seen_) {
            restart(true);
        }
        id_ = now.id;
        offset_ = 0;
        present_ = seen_ = true;
    } else if (file_ != nullptr && now.size < offset_) {
        // Cut short in place: read it again from its start.
        restart(true);
        std::fseek(file_, 0, SEEK_SET);
        offset_ = 0;
    }
    if (file_ != nullptr) {
        any = ReadFrom(file_, consume) || any;
    }
    return any;
#endif
}

std::string NewestDailyLog(const std::string& dir)
{
    std::error_code ec;
    std::string best;
    // The error_code forms keep a missing or unreadable folder from throwing; the loop ends and
    // the best name so far, perhaps none, is the result.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool daily = name.size() == 12 && name.compare(8, 4, ".log") == 0;
        for (size_t i = 0; daily && i < 8; ++i) {
            daily = name[i] >= '0' && name[i] <= '9';
        }
        // Eight digits of fixed width sort as text in date order: "20261223.log" is greater than
        // "20261130.log", and any name beats the empty start.
        if (daily && name > best) {
            best = name;
        }
    }
    return best.empty() ? best : (std::filesystem::path(dir) / best).string();
}

bool IsFolder(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string NowStamp()
{
    long ms = 0;
    const std::tm tm = LocalNow(ms);
    char s[32];
    std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return s;
}

std::string NowForFileName()
{
    long ms = 0;
    const std::tm tm = LocalNow(ms);
    char s[32];
    std::snprintf(s, sizeof s, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return s;
}

Keeper::~Keeper()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool Keeper::Start(const std::string& stem, const std::string& ext, std::string& error)
{
    // Keeping nothing counts as success; file_ stays null and Write then drops its bytes.
    if (dir_.empty()) {
        return true;
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // Counts attempts, failed ones too, so two files begun by this Keeper within the same second
    // still get different names, ending in -1 and -2.
    ++count_;
    current_ = dir_ + "/" + stem + "-" + NowForFileName() + "-" + std::to_string(count_) + ext;
    file_ = std::fopen(current_.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot write " + current_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Keeper::Write(const uint8_t* data, size_t size)
{
    if (file_ != nullptr && size > 0) {
        std::fwrite(data, 1, size, file_);
        // Flushed at each write, so the bytes reach the file without waiting for a full buffer or
        // for the next Start.
        std::fflush(file_);
    }
}

void StopOnInterrupt(volatile int* flag)
{
    // Set before the handlers are installed, so the first signal already finds it. The flag must
    // outlive them, as nothing here takes the pointer back.
    gStopFlag = flag;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kestrova_tools
