// The frame writer over every outcome of a write: result, log lines, trace
// entries, and whether the port's error state was cleared.

#include "transport_helpers.h"

using transport_test::OpenLineTest;

namespace {

// The frame of the text ABCDE.
const sim::Bytes kFrame = {0x02, 0x41, 0x42, 0x43, 0x44, 0x45, 0x03, 0x40};
// A sent byte is traced as an asterisk, two upper-case hex digits and a space, so the eight bytes
// give 32 characters.
const char kFrameSent[] = "*02 *41 *42 *43 *44 *45 *03 *40 ";

// The meaning of value depends on mode: for the short writes it is the number of bytes reported as
// sent, for FailAtOnce the error number that appears in the log line.
struct WriteCase {
    const char* name;
    sim::WriteMode mode;
    uint32_t value;
    sim::Bytes block;
    int result;
    std::vector<std::string> log;   // lines WriteComm adds
    std::string trace;
    int clearCommErrors;
};

// Cases show by name in test listings.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteCommTest : public OpenLineTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteCommTest, ResultLogAndTraceFollowTheOutcome)
{
    OpenLine();
    const WriteCase& c = GetParam();
    // Both baselines are taken after the line is open, so whatever opening it logs or clears is
    // left out of the comparison.
    const size_t linesBefore = LogLines().size();
    const int clearsBefore = sim::Calls(sim::Op::ClearCommError);
    sim::QueueWriteOutcome(c.mode, c.value);

    EXPECT_EQ(c.result, WriteComm(c.block.data(), static_cast<int32_t>(c.block.size())));

    const std::vector<std::string> lines = LogLines();
    // Fatal, because with fewer lines than before the iterator range below would start past the
    // end.
    ASSERT_GE(lines.size(), linesBefore);
    EXPECT_EQ(c.log, std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()));
    EXPECT_EQ(c.trace, Trace());
    EXPECT_EQ(c.clearCommErrors, sim::Calls(sim::Op::ClearCommError) - clearsBefore);
    EXPECT_EQ(std::vector<sim::Bytes>{c.block}, sim::WriteBlocks()) << "one attempt, never a retry";
}

using sim::WriteMode;
// The reported count matters only for a write that finishes after pending: 3 of 8 bytes then gives
// 0 and a log line, while an immediate success reporting 3 or 100 still gives 1. A short write is
// traced in full and clears nothing. A failed write or wait leaves no trace and clears the port's
// error state once. The space after \xF3 also ends the hex escape, which would otherwise take in a
// following hex digit.
INSTANTIATE_TEST_SUITE_P(
    Writer, WriteCommTest,
    ::testing::Values(
        WriteCase{"AtOnce", WriteMode::AtOnce, 0, kFrame, 1, {}, kFrameSent, 0},
        WriteCase{"AtOnceReportingFewer", WriteMode::AtOnce, 3, kFrame, 1, {}, kFrameSent, 0},
        WriteCase{"AtOnceReportingMore", WriteMode::AtOnce, 100, kFrame, 1, {}, kFrameSent, 0},
        WriteCase{"AckAtOnce", WriteMode::AtOnce, 0, {0x06}, 1, {}, "*06 ", 0},
        WriteCase{"Pending", WriteMode::Pending, 0, kFrame, 1, {}, kFrameSent, 0},
        WriteCase{"PendingIncomplete", WriteMode::PendingIncomplete, 4, kFrame, 1, {}, kFrameSent, 0},
        WriteCase{"NakPending", WriteMode::Pending, 0, {0x15}, 1, {}, "*15 ", 0},
        WriteCase{"PendingShort", WriteMode::PendingShort, 3, kFrame, 0,
                  {"WriteFile ERRO: S\xF3 enviou 3 bytes de 8"}, kFrameSent, 0},
        WriteCase{"PendingNothingSent", WriteMode::PendingShort, 0, kFrame, 0,
                  {"WriteFile ERRO: S\xF3 enviou 0 bytes de 8"}, kFrameSent, 0},
        WriteCase{"FailsAtOnce", WriteMode::FailAtOnce, 31, kFrame, 0, {"Erro 31 em WriteFile"}, "", 1},
        WriteCase{"AckFailsAtOnce", WriteMode::FailAtOnce, 1117, {0x06}, 0, {"Erro 1117 em WriteFile"}, "", 1},
        WriteCase{"WaitFails", WriteMode::PendingWaitFails, 1460, kFrame, 0, {"Erro em WriteFile"}, "", 1}),
    transport_test::ByName());

class WriterTraceTest : public OpenLineTest {};

// Blocks written one after another share the trace's line count.
TEST_F(WriterTraceTest, BlocksContinueTheTraceLine)
{
    OpenLine();
    ASSERT_EQ(1, WriteComm(kFrame.data(), 8));
    ASSERT_EQ(1, WriteComm(kFrame.data(), 8));
    const uint8_t ack = 0x06;
    ASSERT_EQ(1, WriteComm(&ack, 1));
    ASSERT_EQ(1, WriteComm(kFrame.data(), 8));
    // Lines break after 20 entries. Two frames and the ack make 17, so three bytes of the last
    // frame complete the line and its other five follow the break.
    EXPECT_EQ(std::string(kFrameSent) + kFrameSent + "*06 *02 *41 *42 \r\n*43 *44 *45 *03 *40 ", Trace());
}

}  // namespace
