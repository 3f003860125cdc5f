// Retention of the daily logs: the purge deletes the logs dated 45 to 51 days
// back and the wire trace, and reports what it cannot delete in today's log.

#include <string>
#include <vector>

#include "diag/diag.h"
#include "sim/sim_fixture.h"

namespace {

const char kTrace[] = "c:\\KestrovaSer\\serial.txt";

std::string LogOf(const std::string& yyyymmdd) { return "c:\\Kestrova\\Serial\\" + yyyymmdd + ".log"; }

class PurgeTest : public SimTest {};

struct Candidate {
    const char* date;   // YYYYMMDD
    // Only names the log in a failure message; the purge works from the date in the file name.
    int daysBack;
    bool deleted;
};

struct RetentionCase {
    const char* name;
    int year, month, day, hour, minute, second;
    std::vector<Candidate> logs;
};

// Each case places logs on both sides of the window's two edges, 44 and 45, 51 and 52. From 10
// February 2027, 10 days reach 31 January, 31 more reach 31 December and 4 more 27 December: 45 in
// all. From 15 March 2028 the count passes 29 February and ends on 30 January.
TEST_F(PurgeTest, DeletesExactlyTheLogsOf45To51DaysBack)
{
    const std::vector<RetentionCase> cases = {
        {"within one year",
         2026, 12, 22, 10, 0, 0,
         {{"20261222", 0, false}, {"20261108", 44, false}, {"20261107", 45, true}, {"20261106", 46, true},
          {"20261105", 47, true}, {"20261104", 48, true}, {"20261103", 49, true}, {"20261102", 50, true},
          {"20261101", 51, true}, {"20261031", 52, false}, {"20261001", 82, false}}},
        {"across a month and a year, at midnight",
         2027, 2, 10, 0, 0, 0,
         {{"20270210", 0, false}, {"20261228", 44, false}, {"20261227", 45, true}, {"20261224", 48, true},
          {"20261221", 51, true}, {"20261220", 52, false}}},
        {"across a leap day, in the last second of the day",
         2028, 3, 15, 23, 59, 59,
         {{"20280315", 0, false}, {"20280131", 44, false}, {"20280130", 45, true}, {"20280127", 48, true},
          {"20280124", 51, true}, {"20280123", 52, false}}},
    };
    for (const RetentionCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        // Follows the reset, which sets the clock back to its default date.
        sim::SetLocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        for (const Candidate& log : c.logs) {
            sim::WriteFileBytes(LogOf(log.date), "kept\r\n");
        }
        PurgeOldLogs();
        for (const Candidate& log : c.logs) {
            SCOPED_TRACE(std::string(log.date) + ", " + std::to_string(log.daysBack) + " days back");
            EXPECT_EQ(sim::FileExists(LogOf(log.date)), !log.deleted);
            if (!log.deleted) {
                // Today's log among them: nothing was reported.
                EXPECT_EQ(sim::ReadFileBytes(LogOf(log.date)), "kept\r\n");
            }
        }
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

// Seen from 3 January 2027, the window runs from 19 November back to 13 November. A locked file
// must cost one message and not stop the files after it.
TEST_F(PurgeTest, ReportsEachFileThatCannotBeDeletedAndGoesOn)
{
    sim::SetLocalTime(2027, 1, 3, 8, 30, 0);
    const std::vector<Candidate> logs = {
        {"20261119", 45, false}, {"20261118", 46, true}, {"20261117", 47, true}, {"20261116", 48, false},
        {"20261115", 49, true},  {"20261114", 50, true}, {"20261113", 51, true},
    };
    for (const Candidate& log : logs) {
        sim::WriteFileBytes(LogOf(log.date), "");
    }
    sim::WriteFileBytes(kTrace, " 06 ");
    // Locks the first file of the window and one in the middle, so that there are deletable files
    // after each failure.
    sim::LockFile(LogOf("20261119"), 32);
    sim::LockFile(LogOf("20261116"), 5);
    sim::LockFile(kTrace, 32);

    PurgeOldLogs();

    for (const Candidate& log : logs) {
        SCOPED_TRACE(log.date);
        EXPECT_EQ(sim::FileExists(LogOf(log.date)), !log.deleted);
    }
    // The locked trace must keep its bytes: it is not emptied in place of being deleted.
    EXPECT_EQ(sim::ReadFileBytes(kTrace), " 06 ");
    // Today's log did not exist, so the first message creates it. The order is fixed: the dated
    // logs from the newest to the oldest, then the trace.
    EXPECT_EQ(RawLog(2027, 1, 3),
              "03/01/2027, 08:30:00 => ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO "
              "c:\\Kestrova\\Serial\\20261119.log\r\n"
              "03/01/2027, 08:30:00 => ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO "
              "c:\\Kestrova\\Serial\\20261116.log\r\n"
              "03/01/2027, 08:30:00 => ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O SERIAL.TXT\r\n");
    EXPECT_EQ(sim::OpenFiles(), 0);
}

}  // namespace
