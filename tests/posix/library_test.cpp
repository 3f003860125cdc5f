// libKestrovaSer.so as a host loads it: by dlopen, through its six exports.
#include <gtest/gtest.h>

#include <dlfcn.h>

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

} // namespace

// The reader thread is stopped by EndComm; a host may unload the library at
// once, so no code of the library may still run on that thread by then.
TEST(Library, UnloadsRightAfterAnOpenAndCloseAgainAndAgain)
{
    Pty pty;
    TempDir drive;
    EnvGuard env;
    ASSERT_FALSE(pty.slavePath().empty());
    env.Set("KESTROVA_COM1", pty.slavePath().c_str());
    env.Set("KESTROVA_DRIVE_C", drive.path().c_str());
    for (int i = 0; i < 100; ++i) {
        void* lib = dlopen(KESTROVA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        TextFn open2 = Find<TextFn>(lib, "IniComm2");
        VoidFn close = Find<VoidFn>(lib, "EndComm");
        ASSERT_NE(open2, nullptr);
        ASSERT_NE(close, nullptr);
        ASSERT_EQ(open2("COM1:9600,N,8,1"), 1) << "round " << i;
        ASSERT_EQ(close(), 1);
        ASSERT_EQ(dlclose(lib), 0);
    }
    EXPECT_TRUE(posix_test::IsDir(drive.path() + "/Kestrova/Serial"));
}

TEST(Library, ExportsNothingButTheSixCalls)
{
    void* lib = dlopen(KESTROVA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"SerialBusy", "IniComm", "IniComm2", "EndComm", "RecComm", "EnvComm"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* name : {"DllEntryPoint", "LogLine", "PlatOpenPort", "nComDev", "CommWatchThread"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}
