// Following a file as it grows, like tail -F: the library deletes its wire
// trace at each open and starts a new one, so a follower must notice the file
// going away, read what the old one still held, and start again on the new.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kestrova_tools {

class Follower {
public:
    using Consume = std::function<void(const uint8_t*, size_t)>;
    explicit Follower(std::string path) : path_(std::move(path)) {}
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // One look at the file: hands the bytes added since the last look to
    // consume; restart is called first when the file was deleted, replaced or
    // cut short since then and this is the new one (restart's argument: true
    // when the file is there again, false when it has gone). Returns whether
    // anything was read.
    bool Poll(const Consume& consume, const std::function<void(bool)>& restart);
    // Whether the file was there at the last look.
    bool Present() const { return present_; }
    const std::string& Path() const { return path_; }

private:
    bool ReadFrom(FILE* f, const Consume& consume);
    std::string path_;
    FILE* file_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t id_ = 0;  // the file's identity where the system gives one
    bool present_ = false, seen_ = false;
};

// The newest daily log (YYYYMMDD.log) in a folder: its path, or "" when there
// is none. Whether a path is a folder.
std::string NewestDailyLog(const std::string& dir);
bool IsFolder(const std::string& path);

// The time of day now, to the millisecond: "10:15:02.345".
std::string NowStamp();
// The date and time now for file names: "20261223-101502".
std::string NowForFileName();

// --keep DIR: each connection's bytes in a file of their own.
class Keeper {
public:
    // An empty dir keeps nothing.
    explicit Keeper(std::string dir) : dir_(std::move(dir)) {}
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    // Ends the file being written and starts DIR/<stem>-<date>-<time>-<n><ext>.
    // Returns false with error set when it cannot be made.
    bool Start(const std::string& stem, const std::string& ext, std::string& error);
    void Write(const uint8_t* data, size_t size);
    bool Active() const { return !dir_.empty(); }
    const std::string& Current() const { return current_; }

private:
    std::string dir_, current_;
    FILE* file_ = nullptr;
    int count_ = 0;
};

// Sets the flag on Ctrl-C (and SIGTERM): a follower then ends as if its input
// had ended.
void StopOnInterrupt(volatile int* flag);
// Pauses the follower between looks.
void PauseMs(int ms);

}  // namespace kestrova_tools
