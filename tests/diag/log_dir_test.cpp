// The log directories at an open: purged when present, created when absent, and
// a line in errodir.log and a failed open when they cannot be created.

#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "sim/sim_fixture.h"

namespace {

const char kRoot[] = "c:\\Kestrova";
const char kLogDir[] = "c:\\Kestrova\\Serial";
// The trace lies outside kRoot, so a test can seed it without bringing the root or the log
// directory into being.
const char kTrace[] = "c:\\KestrovaSer\\serial.txt";
const char kSettings[] = "COM1:9600,N,8,1";

// The three ways in which the directories get prepared.
enum class Entry { PrepareLogDir, IniComm, IniComm2 };
const Entry kEntries[] = {Entry::PrepareLogDir, Entry::IniComm, Entry::IniComm2};

const char* EntryName(Entry e)
{
    switch (e) {
    case Entry::PrepareLogDir: return "PrepareLogDir";
    case Entry::IniComm: return "IniComm";
    case Entry::IniComm2: return "IniComm2";
    }
    return "?";
}

// Prepares the directories through the entry point; an open that succeeds stays open.
int Open(Entry e)
{
    switch (e) {
    case Entry::PrepareLogDir: return PrepareLogDir();
    case Entry::IniComm: return IniComm(kSettings);
    case Entry::IniComm2: return IniComm2(kSettings);
    }
    return 0;
}

// Opens and closes again, so that the connection is closed whatever the entry.
void OpenAndClose(Entry e)
{
    // A successful open has to be undone before the next round. PrepareLogDir opens no connection,
    // so there is nothing for EndComm to close in that case.
    EXPECT_EQ(Open(e), 1);
    if (e != Entry::PrepareLogDir) {
        EXPECT_EQ(EndComm(), 1);
    }
}

class LogDirTest : public SimTest {};

// What is on drive C before the open.
enum class Disk { LogDirPresent, LogDirNameIsAFile, RootOnly, Nothing };

struct PrepareCase {
    const char* name;
    Disk disk;
    int creates;   // CreateDirectory calls
    // True when the log directory's name already exists. The purge then removes the wire trace
    // too; a directory that was just created leaves the trace alone.
    bool purged;
};

// Runs each disk state through each entry point, so the three must prepare the directories alike.
// The number of CreateDirectory calls shows which of the two levels was missing: 0, 1 or 2.
TEST_F(LogDirTest, PurgesAPresentLogDirectoryAndCreatesAMissingOne)
{
    const std::vector<PrepareCase> cases = {
        {"log directory present", Disk::LogDirPresent, 0, true},
        {"a file named as the log directory counts as present", Disk::LogDirNameIsAFile, 0, true},
        {"only the root present", Disk::RootOnly, 1, false},
        {"root and log directory absent", Disk::Nothing, 2, false},
    };
    for (const PrepareCase& c : cases) {
        for (Entry e : kEntries) {
            SCOPED_TRACE(std::string(c.name) + ", through " + EntryName(e));
            // The reset is inside the inner loop because the call counts below are exact for one
            // open. It also puts the clock back to 22/12/2026 10:00:00.
            sim::Reset();
            sim::WriteFileBytes(kTrace, " 01 *02 ");
            // Matches the two bytes already in the trace, and is not zero so that the return to
            // column 0 can be seen.
            nTraceCol = 2;
            switch (c.disk) {
            case Disk::LogDirPresent:
                // Counted from 22 December, 7 November is 45 days back and the first day purged;
                // the 8th, at 44 days, must survive.
                sim::WriteFileBytes("c:\\Kestrova\\Serial\\20261107.log", "45 days back\r\n");
                sim::WriteFileBytes("c:\\Kestrova\\Serial\\20261108.log", "44 days back\r\n");
                break;
            // The check is for the name only and does not tell a file from a folder. Nothing is
            // created, and the purge still runs.
            case Disk::LogDirNameIsAFile: sim::WriteFileBytes(kLogDir, ""); break;
            case Disk::RootOnly: sim::MakeDir(kRoot); break;
            case Disk::Nothing: break;
            }

            OpenAndClose(e);

            EXPECT_EQ(sim::Calls(sim::Op::CreateDirectory), c.creates);
            EXPECT_TRUE(sim::FileExists(kRoot));
            EXPECT_TRUE(sim::FileExists(kLogDir));
            // The column restarts whether or not the trace was deleted.
            EXPECT_EQ(nTraceCol, 0);
            if (c.purged) {
                EXPECT_FALSE(sim::FileExists(kTrace));
            } else {
                // A missing directory means no purge at all, so not even the trace is tried.
                EXPECT_EQ(sim::Calls(sim::Op::DeleteFile), 0);
                EXPECT_EQ(sim::ReadFileBytes(kTrace), " 01 *02 ");
            }
            if (c.disk == Disk::LogDirPresent) {
                EXPECT_FALSE(sim::FileExists("c:\\Kestrova\\Serial\\20261107.log"));
                EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\Serial\\20261108.log"), "44 days back\r\n");
            }
            if (e == Entry::PrepareLogDir) {
                // Preparing the directories without a failure writes no log line of its own; the
                // day's file appears only through the open.
                EXPECT_FALSE(sim::FileExists("c:\\Kestrova\\Serial\\20261222.log"));
            } else if (c.disk != Disk::LogDirNameIsAFile) {
                // Left out when the directory's name is a file, since no daily log can exist
                // beneath a file.
                const std::vector<std::string> lines = LogLines();
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines[0], "Entrando em IniComm(COM1:9600,N,8,1)");
            }

            // The trace goes on from the start of a line, in a new file or after what was there.
            const uint8_t byte = 0x41;
            TraceBytes(&byte, 1, 1);
            // The second space before 41 is the new byte's own leading space after the trailing
            // one of the old text. No line break is put between them.
            EXPECT_EQ(sim::ReadFileBytes(kTrace), c.purged ? " 41 " : " 01 *02  41 ");
            EXPECT_EQ(nTraceCol, 1);
            EXPECT_EQ(sim::OpenFiles(), 0);
        }
    }
}

TEST_F(LogDirTest, PurgeMessagesComeBeforeTheEntryLineOfTheOpen)
{
    for (Entry e : {Entry::IniComm, Entry::IniComm2}) {
        SCOPED_TRACE(EntryName(e));
        sim::Reset();
        // Dated 51 days back, the far edge of the purge window, so the purge has to try it.
        sim::WriteFileBytes("c:\\Kestrova\\Serial\\20261101.log", "");
        sim::WriteFileBytes(kTrace, "");
        // Different error codes, 32 and 5, must not change the text of the messages: neither code
        // is printed.
        sim::LockFile("c:\\Kestrova\\Serial\\20261101.log", 32);
        sim::LockFile(kTrace, 5);
        OpenAndClose(e);
        const std::vector<std::string> lines = LogLines();
        // Stops the test before the indexing below when fewer lines were written. More may follow,
        // as the open and the close also log.
        ASSERT_GE(lines.size(), 3u);
        // The escapes are Latin-1 bytes, which keeps the expected text independent of the encoding
        // of the source.
        EXPECT_EQ(lines[0], "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO c:\\Kestrova\\Serial\\20261101.log");
        EXPECT_EQ(lines[1], "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O SERIAL.TXT");
        EXPECT_EQ(lines[2], "Entrando em IniComm(COM1:9600,N,8,1)");
    }
}

// ---- a directory that cannot be created ----------------------------------------

struct DirFailCase {
    const char* name;
    void (*arrange)();
    // The code is printed as a signed 32-bit number: 0x80070005 is 2147942405 unsigned, and less
    // 4294967296 it reads -2147024891.
    const char* errodir;   // one try's line; nullptr when errodir.log does not open
    // Whether the name exists after the try, as a folder or as a file. A file there passes for the
    // root, so the failure comes one step later, at the log directory.
    bool rootPresent;
    int creates;           // CreateDirectory calls of one try
};

// Each failing step has to give 0 from each entry point, before a port is opened or a thread
// started, so that a host can simply try again.
TEST_F(LogDirTest, ADirectoryThatCannotBeCreatedIsReportedAndFailsTheOpenWithNothingOpen)
{
    const std::vector<DirFailCase> cases = {
        {"root creation fails", [] { sim::FailNth(sim::Op::CreateDirectory, 1, 5); },
         "Erro 5 na cria\xE7\xE3o de c:\\KestrovaSer\r\n", false, 1},
        {"log directory creation fails under a present root",
         [] {
             // Folders made by the test are not counted as CreateDirectory calls, so the first
             // counted call is the one for the log directory.
             sim::MakeDir(kRoot);
             sim::FailNth(sim::Op::CreateDirectory, 1, 3);
         },
         "Erro 3 na cria\xE7\xE3o de KestrovaSer\r\n", true, 1},
        {"log directory creation fails after the root was created, code printed signed",
         [] { sim::FailNth(sim::Op::CreateDirectory, 2, 0x80070005u); },
         "Erro -2147024891 na cria\xE7\xE3o de KestrovaSer\r\n", true, 2},
        {"root name taken by a file", [] { sim::WriteFileBytes(kRoot, "not a directory"); },
         "Erro 3 na cria\xE7\xE3o de KestrovaSer\r\n", true, 1},
        {"errodir.log does not open",
         [] {
             sim::FailNth(sim::Op::CreateDirectory, 1, 5);
             // With the report itself failing, the try must still end in 0 and leave errodir.log
             // as it was.
             sim::FailNth(sim::Op::AppendOpen, 1, 5);
         },
         nullptr, false, 1},
    };
    for (const DirFailCase& c : cases) {
        for (Entry e : kEntries) {
            SCOPED_TRACE(std::string(c.name) + ", through " + EntryName(e));
            sim::Reset();
            // The earlier line shows that the report is appended and does not replace the file.
            sim::WriteFileBytes("errodir.log", "earlier line\r\n");
            // Has to follow the reset, which would otherwise clear the faults and files it sets
            // up.
            c.arrange();
            // Any value but 0 would do: a failed try must leave the trace column alone, where a
            // successful one sets it to 0.
            nTraceCol = 7;

            EXPECT_EQ(Open(e), 0);

            EXPECT_EQ(sim::ReadFileBytes("errodir.log"), std::string("earlier line\r\n") + (c.errodir ? c.errodir : ""));
            EXPECT_EQ(sim::FileExists(kRoot), c.rootPresent);
            EXPECT_FALSE(sim::FileExists(kLogDir));
            EXPECT_EQ(sim::Calls(sim::Op::CreateDirectory), c.creates);
            EXPECT_EQ(nTraceCol, 7);
            // Nothing was created and nothing is left open: the host goes on with no connection.
            EXPECT_FALSE(ConnIsOpen());
            EXPECT_EQ(sim::OpenHandles(), 0);
            EXPECT_EQ(sim::OpenFiles(), 0);
            EXPECT_EQ(sim::ThreadsStarted(), 0);
            EXPECT_EQ(sim::Calls(sim::Op::OpenPort), 0);
        }
    }
}

TEST_F(LogDirTest, AHostThatRetriesAddsOneErrodirLinePerTryAndOpensOnceTheFolderCanBeMade)
{
    for (Entry e : {Entry::IniComm, Entry::IniComm2}) {
        SCOPED_TRACE(EntryName(e));
        sim::Reset();
        // Calls are counted across tries. A try that fails on the root makes one call, so faults 1
        // and 2 hit the first two tries, and the third makes calls 3 and 4 unhindered.
        sim::FailNth(sim::Op::CreateDirectory, 1, 5);
        sim::FailNth(sim::Op::CreateDirectory, 2, 5);
        const std::string line = "Erro 5 na cria\xE7\xE3o de c:\\KestrovaSer\r\n";

        EXPECT_EQ(Open(e), 0);
        EXPECT_EQ(sim::ReadFileBytes("errodir.log"), line);
        EXPECT_EQ(Open(e), 0);
        EXPECT_EQ(sim::ReadFileBytes("errodir.log"), line + line);
        // The third try finds the disk writable again: the open goes through as on a first run.
        EXPECT_EQ(Open(e), 1);
        EXPECT_EQ(sim::ReadFileBytes("errodir.log"), line + line);
        // Compares the whole daily log: the failed tries must leave no trace in it, because their
        // only record is errodir.log.
        EXPECT_EQ(LogLines(), (std::vector<std::string>{"Entrando em IniComm(COM1:9600,N,8,1)", "IniComm: espera spin", "IniComm OK"}));
        EXPECT_EQ(EndComm(), 1);
    }
}

}  // namespace
