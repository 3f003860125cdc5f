// Reading a tool's input (a file or standard input) in chunks, with a clear
// message for a file that cannot be read and a progress line on long inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kestrova_tools {

// Reads path ("-" for standard input) in chunks and hands each to consume.
// Returns false with error set ("cannot open serial.txt: No such file or
// directory") when the input cannot be opened or read. tool names the
// program in the progress line and in the note printed when it waits on a
// terminal for standard input.
bool ReadInput(const std::string& tool, const std::string& path,
               const std::function<void(const uint8_t*, size_t)>& consume, std::string& error);

// Progress on standard error: a line rewritten in place on a terminal for
// inputs of more than kProgressMinBytes; on a file or pipe a plain line at each
// tenth, only for inputs of more than kProgressQuietBytes. Silent otherwise.
class Progress {
public:
    static constexpr uint64_t kProgressMinBytes = 1u << 20;
    static constexpr uint64_t kProgressQuietBytes = 64u << 20;

    Progress(std::string tool, std::string what, uint64_t total, bool terminal);
    void Advance(uint64_t done);
    void Finish();
    // Whether it prints anything at all (for the tests).
    bool Active() const { return active_; }

private:
    std::string tool_, what_;
    uint64_t total_;
    bool terminal_, active_, shown_ = false;
    int lastStep_ = -1;
};

// Whether standard error (or input, or the stream) is a terminal.
bool StderrIsTerminal();
bool StdinIsTerminal();
bool IsTerminal(FILE* stream);

}  // namespace kestrova_tools

// KESTROVA_TOOL_PARSE, the command line every field tool shares.
#include "tool_cli.h"
