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
    EXPECT_EQ(open_("COM2:9600,N,8,1"), 0);
    const int holder = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open_("COM1:9600,N,8,1"), 0);
    ::close(holder);
    EXPECT_EQ(open_("COM1:9600,N,8,1"), 1);
    EXPECT_EQ(close_(), 1);
    EXPECT_EQ(LogTexts(drive_.Path()),
              "Entrando em IniComm(COM2:9600,N,8,1)\r\n"
              "IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev\r\n"
              "Entrando em IniComm(COM1:9600,N,8,1)\r\n"
              "IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev\r\n"
              "Entrando em IniComm(COM1:9600,N,8,1)\r\n"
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
