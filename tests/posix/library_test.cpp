// libKestrovaSer.so as a host loads it: by dlopen, through its six exports.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "posix_test_util.h"

using posix_test::EnvGuard;
using posix_test::Pty;
using posix_test::TempDir;

namespace {

typedef int (*TextFn)(const char*);
typedef int (*VoidFn)(void);

template <typename Fn>
Fn Find(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    Fn fn = nullptr;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

// The texts of the day's log in folder, the date prefixes cut off, one per line.
std::string LogTexts(const std::string& drive)
{
    const std::string cmd = "cat '" + drive + "'/Kestrova/Serial/*.log 2>/dev/null | cut -c25-";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// The library loaded by dlopen, with COM1 on a pseudo-terminal and drive C
// in a scratch folder.
class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty_.slavePath().empty());
        env_.Set("KESTROVA_COM1", pty_.slavePath().c_str());
        env_.Set("KESTROVA_DRIVE_C", drive_.Path().c_str());
        Load();
    }
    void TearDown() override
    {
        if (lib_ != nullptr) {
            dlclose(lib_);
        }
    }
    void Load()
    {
        lib_ = dlopen(KESTROVA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        open_ = Find<TextFn>(lib_, "IniComm");
        open2_ = Find<TextFn>(lib_, "IniComm2");
        close_ = Find<VoidFn>(lib_, "EndComm");
        ASSERT_NE(open_, nullptr);
        ASSERT_NE(open2_, nullptr);
        ASSERT_NE(close_, nullptr);
    }
    Pty pty_;
    TempDir drive_;
    EnvGuard env_;
    void* lib_ = nullptr;
    TextFn open_ = nullptr;
    TextFn open2_ = nullptr;
    VoidFn close_ = nullptr;
};

} // namespace

// A port that does not exist and one that another program holds both fail
// the open with the message the DLL writes, and the port is free again after.
TEST_F(Library, AMissingOrHeldPortFailsTheOpenWithTheDllsMessage)
{
    env_.Set("KESTROVA_COM2", "/dev/kestrova-no-such-tty");
    env_.Set("KESTROVA_WAITS", nullptr);   // Linux waits quietly by default
    EXPECT_EQ(open_("COM2:9600,N,8,1"), 0);
    const int holder = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_("COM1:9600,N,8,1"), 0);
    ::close(holder);
    EXPECT_EQ(open_("COM1:9600,N,8,1"), 1);
    EXPECT_EQ(close_(), 1);
    // Each open names the device its port stands for before it opens it.
    const std::string com1 = "IniComm: porta COM1 = " + pty_.slavePath() + "\r\n";
    EXPECT_EQ(LogTexts(drive_.Path()),
              "Entrando em IniComm(COM2:9600,N,8,1)\r\n"
              "IniComm: espera quiet\r\n"
              "IniComm: porta COM2 = /dev/kestrova-no-such-tty\r\n"
              "IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev\r\n"
              "Entrando em IniComm(COM1:9600,N,8,1)\r\n"
              "IniComm: espera quiet\r\n" +
                  com1 +
                  "IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev\r\n"
                  "Entrando em IniComm(COM1:9600,N,8,1)\r\n"
                  "IniComm: espera quiet\r\n" +
                  com1 +
                  "IniComm OK\r\n"
              "Entrando em EndComm()\r\n"
              "EndComm() : OK\r\n");
}

// The reader thread is stopped by EndComm; a host may unload the library at
// once, so no code of the library may still run on that thread by then.
TEST_F(Library, UnloadsRightAfterAnOpenAndCloseAgainAndAgain)
{
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(open2_("COM1:9600,N,8,1"), 1) << "round " << i;
        ASSERT_EQ(close_(), 1);
        ASSERT_EQ(dlclose(lib_), 0);
        lib_ = nullptr;
        Load();
    }
    EXPECT_TRUE(posix_test::IsDir(drive_.Path() + "/Kestrova/Serial"));
}

TEST_F(Library, ExportsNothingButTheSixCalls)
{
    for (const char* name : {"SerialBusy", "IniComm", "IniComm2", "EndComm", "RecComm", "EnvComm"}) {
        EXPECT_NE(dlsym(lib_, name), nullptr) << name;
    }
    for (const char* name : {"DllEntryPoint", "LogLine", "PlatOpenPort", "nComDev", "CommWatchThread"}) {
        EXPECT_EQ(dlsym(lib_, name), nullptr) << name;
    }
}

// The lines of the day's log between the entry line `first` and the closing
// line `last` of one call: how many there are and whether each starts with `prefix`.
namespace {

struct Between {
    int lines = 0;
    bool allMatch = true;
    bool closed = false;
};

Between LinesBetween(const std::string& log, const std::string& first, const std::string& last,
                     const std::string& prefix)
{
    Between b;
    bool inside = false;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        if (!inside) {
            inside = line == first;
        } else if (line == last) {
            b.closed = true;
            break;
        } else {
            ++b.lines;
            b.allMatch = b.allMatch && line.compare(0, prefix.size(), prefix) == 0;
        }
    }
    return b;
}

} // namespace

// With no port open every status read fails. Each failure is logged, and the
// next read waits until the millisecond tick has moved on, so a wait of s
// seconds logs about 1000 s lines however fast the machine polls (without the
// pause it logged over a quarter of a million lines a second).
TEST_F(Library, FailedStatusReadsLogAtMostOneLinePerTick)
{
    typedef int (*BusyFn)(int);
    const BusyFn busy = Find<BusyFn>(lib_, "SerialBusy");
    const TextFn send = Find<TextFn>(lib_, "EnvComm");
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(send, nullptr);
    ASSERT_EQ(open_("COM1:9600,N,8,1"), 1);  // makes the log folder
    ASSERT_EQ(close_(), 1);

    EXPECT_EQ(busy(2), 0);
    EXPECT_EQ(send("A"), 0);

    struct Wait {
        const char* entry;
        const char* closing;
        const char* failure;
        int most;   // the wait's ticks, and room to spare
    };
    const Wait waits[] = {
        {"Entrando SerialBusy, TimeOut = 2", "TimeOut em SerialBusy",
         "SerialBusy Erro: Erro no GetCommModemStatus ! Erro = ", 2200},
        {"EnvComm(A)", "EnvComm Erro: Time out do DSR! modemStatus = 0",
         "Envcomm Erro: Erro no GetCommModemStatus ! Erro = ", 1100},
    };
    const std::string log = LogTexts(drive_.Path());
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.entry);
        const Between b = LinesBetween(log, w.entry, w.closing, w.failure);
        EXPECT_TRUE(b.closed);
        EXPECT_TRUE(b.allMatch);
        EXPECT_GE(b.lines, 1);
        EXPECT_LE(b.lines, w.most);
        std::printf("%s: %d failed polls logged\n", w.entry, b.lines);
    }
}
