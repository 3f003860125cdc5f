// GoogleTest fixture over the simulated platform: a fresh platform per test, and
// readers of the diagnostic files the library writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/sim.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Reset(); }

    void TearDown() override
    {
        // The virtual clock gave up waiting for the reader: the library left bytes
        // in the port's queue with an awake reader that did not take them.
        EXPECT_EQ(sim::GateTimeouts(), 0) << "the simulated clock stalled waiting for the reader thread";
        sim::Cleanup();
    }

    // "c:\Kestrova\Serial\YYYYMMDD.log" of a date.
    static std::string LogPath(int year, int month, int day)
    {
        char name[64];
        std::snprintf(name, sizeof name, "c:\\Kestrova\\Serial\\%04d%02d%02d.log", year, month, day);
        return name;
    }

    // The bytes of the daily log of a date ("" when absent).
    static std::string RawLog(int year, int month, int day) { return sim::ReadFileBytes(LogPath(year, month, day)); }

    // The lines of the daily log of a date, split on CR LF, each without its
    // "DD/MM/YYYY, HH:MM:SS => " prefix (a line that lacks the prefix is kept
    // whole, so that a malformed line shows). A last line without CR LF is kept.
    static std::vector<std::string> LogLines(int year, int month, int day)
    {
        return SplitLogLines(RawLog(year, month, day));
    }

    // The lines of the daily log of the simulated clock's default day, 2026-12-22.
    static std::vector<std::string> LogLines() { return LogLines(2026, 12, 22); }

    // The bytes of the wire trace "c:\KestrovaSer\serial.txt" ("" when absent).
    static std::string Trace() { return sim::ReadFileBytes("c:\\KestrovaSer\\serial.txt"); }

    static std::vector<std::string> SplitLogLines(const std::string& raw)
    {
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t end = raw.find("\r\n", pos);
            const bool last = end == std::string::npos;
            if (last) {
                end = raw.size();
            }
            lines.push_back(StripPrefix(raw.substr(pos, end - pos)));
            pos = last ? end : end + 2;
        }
        return lines;
    }

    static std::string StripPrefix(const std::string& line)
    {
        // "22/12/2026, 10:00:00 => "
        static const char shape[] = "99/99/9999, 99:99:99 => ";
        const size_t n = sizeof shape - 1;
        if (line.size() < n) {
            return line;
        }
        for (size_t i = 0; i < n; ++i) {
            const char c = line[i];
            if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) {
                return line;
            }
        }
        return line.substr(n);
    }
};
