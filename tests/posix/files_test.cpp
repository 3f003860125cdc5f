// Drive C, the mapping of the library's Windows paths and the file calls over POSIX.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>

#include "platform/posix/posix_internal.h"
#include "posix_test_util.h"

using posix_test::EnvGuard;
using posix_test::IsDir;
using posix_test::TempDir;

namespace {

// A failed mapping comes back as a text with the error code, such as "<failed 3>", so one string
// comparison covers both outcomes and a mismatch prints the code.
std::string Mapped(const char* path)
{
    char out[4096];
    if (!PosixMapPath(path, out, sizeof out)) {
        return "<failed " + std::to_string(PlatGetLastError()) + ">";
    }
    return out;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// SetUp only names root_, two levels below the scratch folder, and creates neither level. The
// first call that maps a drive C path therefore has to make both, which the tests here check or
// rely on.
class DriveC : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.Path() + "/state/drive_c";
        env_.Set("KESTROVA_DRIVE_C", root_.c_str());
    }
    TempDir tmp_;
    EnvGuard env_;
    std::string root_;
};

} // namespace

TEST_F(DriveC, BothDriveLettersAndEveryBackslashMapIntoTheFolder)
{
    // Either case of the letter C, and a leading backslash with no letter, lead into root_. A
    // relative name or another drive keeps its place and has only its backslashes turned, so
    // "D:\x" becomes "D:/x".
    const struct {
        const char* path;
        std::string want;
    } cases[] = {
        {"c:\\Kestrova\\Serial\\20261223.log", root_ + "/Kestrova/Serial/20261223.log"},
        {"C:\\Kestrova", root_ + "/Kestrova"},
        {"c:\\KestrovaSer\\serial.txt", root_ + "/KestrovaSer/serial.txt"},
        {"c:/Kestrova/Serial", root_ + "/Kestrova/Serial"},
        {"\\Kestrova", root_ + "/Kestrova"},
        {"errodir.log", "errodir.log"},
        {"sub\\errodir.log", "sub/errodir.log"},
        {"D:\\x", "D:/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Mapped(c.path), c.want) << c.path;
    }
}

TEST_F(DriveC, IsMadeWithItsParentsOnFirstUseAndNotForARelativeName)
{
    // The order matters: the relative name goes first, while root_ does not exist yet. Any earlier
    // drive C path would have made it and hidden a wrong creation.
    EXPECT_EQ(Mapped("errodir.log"), "errodir.log");
    EXPECT_FALSE(IsDir(root_)) << "a relative name made drive C";
    // The answer is 0 because the Kestrova folder is missing, yet the same call makes root_ itself
    // while it maps the path.
    EXPECT_EQ(PlatPathExists("C:\\Kestrova"), 0);
    EXPECT_TRUE(IsDir(root_));
    ASSERT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    EXPECT_TRUE(IsDir(root_ + "/Kestrova"));
    EXPECT_EQ(PlatPathExists("C:\\Kestrova"), 1);
}

TEST_F(DriveC, IsMadeAgainWhenAnotherFolderIsNamed)
{
    // This first use makes root_. The library must then notice that the variable changed, not go
    // on with the folder it has already made.
    EXPECT_EQ(PlatPathExists("c:\\x"), 0);
    const std::string other = tmp_.Path() + "/other/drive_c";
    env_.Set("KESTROVA_DRIVE_C", other.c_str());
    EXPECT_EQ(PlatPathExists("c:\\x"), 0);
    EXPECT_TRUE(IsDir(other));
}

TEST_F(DriveC, ThatCannotBeMadeFailsEveryCallWithPathNotFound)
{
    // A plain file stands where a parent folder is needed, so creation fails by the kind of the
    // entry and not by permissions, even when the tests run as root.
    const std::string file = tmp_.Path() + "/plain";
    std::ofstream(file) << "x";
    const std::string under = file + "/drive_c";
    env_.Set("KESTROVA_DRIVE_C", under.c_str());
    EXPECT_EQ(PlatPathExists("C:\\Kestrova"), 0);
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(PlatAppendOpen("c:\\Kestrova\\Serial\\x.log"), nullptr);
}

// Each step takes away or spoils the source in use, and the next one must take over:
// XDG_STATE_HOME, then HOME, then the home folder in the user's password entry. The order of the
// steps is the order of precedence.
TEST(DriveCDefault, FollowsTheStateDirectoryThenHome)
{
    EnvGuard env;
    env.Set("KESTROVA_DRIVE_C", nullptr);
    char out[4096];
    env.Set("XDG_STATE_HOME", "/srv/state");
    env.Set("HOME", "/home/op");
    ASSERT_EQ(PosixDriveC(out, sizeof out), 1);
    EXPECT_STREQ(out, "/srv/state/kestrova/drive_c");
    env.Set("XDG_STATE_HOME", "relative/state"); // not absolute: ignored
    ASSERT_EQ(PosixDriveC(out, sizeof out), 1);
    EXPECT_STREQ(out, "/home/op/.local/state/kestrova/drive_c");
    env.Set("XDG_STATE_HOME", nullptr);
    ASSERT_EQ(PosixDriveC(out, sizeof out), 1);
    EXPECT_STREQ(out, "/home/op/.local/state/kestrova/drive_c");
    // An empty KESTROVA_DRIVE_C counts as not set, so the folder under HOME still applies.
    env.Set("KESTROVA_DRIVE_C", "");
    ASSERT_EQ(PosixDriveC(out, sizeof out), 1);
    EXPECT_STREQ(out, "/home/op/.local/state/kestrova/drive_c");
    env.Set("HOME", nullptr);
    ASSERT_EQ(PosixDriveC(out, sizeof out), 1);
    const struct passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(std::string(out), std::string(user->pw_dir) + "/.local/state/kestrova/drive_c");
    // A folder too long to name does not map.
    env.Set("KESTROVA_DRIVE_C", std::string(5000, 'd').c_str());
    // 5000 characters cannot fit the 4096 bytes of out. The call returns 0 instead of a cut path,
    // and a path mapped through that folder fails with code 3.
    EXPECT_EQ(PosixDriveC(out, sizeof out), 0);
    EXPECT_EQ(Mapped("c:\\Kestrova"), "<failed 3>");
}

TEST_F(DriveC, DirectoryAndDeleteGiveTheWin32Codes)
{
    // This call also makes root_, which the plain file written further down needs as its folder.
    ASSERT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ALREADY_EXISTS);
    // Only the last folder of a path is created. A missing parent is an error and is not filled
    // in, unlike the parents of drive C itself.
    EXPECT_EQ(PlatCreateDirectory("c:\\Missing\\Serial"), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_PATH_NOT_FOUND);
    std::ofstream(root_ + "/Plain") << "not a folder\r\n";
    // The library's own case: its root is a plain file ("Erro 3 ...").
    EXPECT_EQ(PlatCreateDirectory("c:\\Plain\\Serial"), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova\\none.log"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_FILE_NOT_FOUND);
    // A folder is refused as access denied and stays in place, which tells it apart from the
    // missing file above.
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    EXPECT_EQ(PlatDeleteFile("c:\\Plain"), 1);
    EXPECT_EQ(PlatPathExists("c:\\Plain"), 0);
}

TEST_F(DriveC, AppendFilesWriteAtTheEndForEveryWriterAndKeepTheBytes)
{
    ASSERT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    PlatHandle a = PlatAppendOpen("c:\\Kestrova\\x.log");
    PlatHandle b = PlatAppendOpen("C:\\Kestrova\\x.log");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The writes alternate between two handles on one file. If each handle kept its own position,
    // b would start at offset 0 and overwrite "one".
    EXPECT_EQ(PlatAppendWrite(a, "one\r\n", 5), 1);
    // The length 8 counts 0xE7 as a single byte. Alone it is not valid UTF-8, so any conversion of
    // the text would show in the comparison below.
    EXPECT_EQ(PlatAppendWrite(b, "dois \xE7\r\n", 8), 1);
    EXPECT_EQ(PlatAppendWrite(a, "three\r\n", 7), 1);
    PlatAppendClose(a);
    PlatAppendClose(b);
    EXPECT_EQ(ReadAll(root_ + "/Kestrova/x.log"), std::string("one\r\ndois \xE7\r\nthree\r\n"));
    EXPECT_EQ(PlatAppendOpen("c:\\Missing\\x.log"), nullptr);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_PATH_NOT_FOUND);
}

// Several errno values share one code: EACCES, EPERM and EBUSY all give 5. ENOENT gives 2 here,
// while the path calls above report a missing parent as path not found, so this table alone does
// not settle what they return.
TEST(Win32Codes, StandForTheErrnoValuesTheLibraryMeets)
{
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {ENOENT, 2},    {ENOTDIR, 3},   {EACCES, 5},   {EPERM, 5},   {EBUSY, 5},      {EEXIST, 183},
        {EBADF, 6},     {ENOTTY, 50},   {EINVAL, 87},  {ENOSPC, 112}, {EROFS, 19},    {EIO, 1117},
        {ENXIO, 1167},  {ENODEV, 1167}, {EMFILE, 4},   {EINTR, 995},  {EDQUOT, 1295}, {EPIPE, 109},
        {EHWPOISON, 31}, // one the platform never meets
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PosixWin32Code(c.err), c.code) << c.err;
    }
}

// Drive C removed while a host runs is made again at its next use, as on the
// first run; the folders under it are then the library's to make again.
TEST_F(DriveC, RemovedWhileRunningIsMadeAgainAtTheNextUse)
{
    ASSERT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    ASSERT_TRUE(posix_test::IsDir(root_ + "/Kestrova"));
    // The single quotes keep spaces in the path together for the shell; the path itself must hold
    // no single quote.
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    // Only the root comes back with this call. The Kestrova folder under it is still missing, so
    // the answer is 0 and the creation below returns 1, not "already exists".
    EXPECT_EQ(PlatPathExists("c:\\Kestrova"), 0);
    EXPECT_TRUE(posix_test::IsDir(root_)) << "drive C made again";
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    PlatHandle f = PlatAppendOpen("c:\\Kestrova\\x.log");
    ASSERT_NE(f, nullptr);
    PlatAppendClose(f);
}
