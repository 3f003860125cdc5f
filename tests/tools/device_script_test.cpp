// The device simulator's answer steps and script files.
#include "device_script.h"
#include "frame_receiver.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova_sim;

// A block as "R@250 02 58 03 59": R for a reply frame (else -), @ms for a delay.
std::vector<std::string> Blocks(const Step& step)
{
    // One string per block, in sending order, so a step that sends nothing gives an empty vector.
    std::vector<std::string> out;
    for (const Block& b : step.blocks) {
        std::string s = b.isReply ? "R" : "-";
        // A zero delay prints no @ part, which is why the ack+reply-delay:0: case expects a plain
        // "R 02 03 01".
        if (b.delayMs) s += "@" + std::to_string(b.delayMs);
        out.push_back(s + " " + HexBytes(b.bytes));
    }
    return out;
}

struct StepCase {
    const char* step;
    std::vector<std::string> blocks;
};

// Test names carry the step; CTest's test discovery cannot take a backslash.
std::string Printable(const char* step)
{
    std::string s;
    // Both arms of the conditional build a std::string so that they share one type. The step
    // noise:41 passes through unchanged, while each backslash becomes <bs>.
    for (const char* p = step; *p; ++p) s += *p == '\\' ? std::string("<bs>") : std::string(1, *p);
    return s;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as StepCase.
void PrintTo(const StepCase& c, std::ostream* os) { *os << Printable(c.step); }

class StepForms : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepForms, WriteTheGoldenBytes)
{
    Step step;
    std::string error;
    // The assert ends the test on a parse failure, so the blocks of a half-filled step are never
    // compared.
    ASSERT_TRUE(ParseStep(GetParam().step, step, error)) << error;
    EXPECT_EQ(step.source, GetParam().step);
    EXPECT_EQ(Blocks(step), GetParam().blocks);
}

// The last byte of a good reply is the XOR of everything before it, including the leading 02 and
// the closing 03: for ABC, 02^41^42^43^03 = 41, and for empty text 02^03 = 01. The badbcc form
// expects that value plus one, wrapping at a byte: 41 becomes 42, and FF for \xFE becomes 00. A
// truncated frame ends before 03 and is not marked as a reply.
INSTANTIATE_TEST_SUITE_P(
    All, StepForms,
    ::testing::Values(
        StepCase{"ack", {"- 06"}},
        StepCase{"nak", {"- 15"}},
        StepCase{"silence", {}},
        StepCase{"noise:41", {"- 41"}},
        StepCase{"noise:ff00", {"- FF 00"}},
        StepCase{"ack+reply:ABC", {"- 06", "R 02 41 42 43 03 41"}},
        StepCase{"ack+reply:", {"- 06", "R 02 03 01"}},
        StepCase{"ack+reply:01", {"- 06", "R 02 30 31 03 00"}},
        StepCase{"ack+reply:a:b", {"- 06", "R 02 61 3A 62 03 38"}},
        StepCase{"ack+reply:\\x03\\x02\\\\", {"- 06", "R 02 03 02 5C 03 5C"}},
        StepCase{"ack+reply-delay:250:X", {"- 06", "R@250 02 58 03 59"}},
        StepCase{"ack+reply-delay:0:", {"- 06", "R 02 03 01"}},
        StepCase{"ack+badbcc:ABC", {"- 06", "R 02 41 42 43 03 42"}},
        StepCase{"ack+badbcc:\\xFE", {"- 06", "R 02 FE 03 00"}},
        StepCase{"ack+truncated:AB", {"- 06", "- 02 41 42"}},
        StepCase{"ack+noise-then-reply:0615:A", {"- 06", "- 06 15", "R 02 41 03 40"}}));

struct BadStep {
    const char* step;
    const char* reason;
};

void PrintTo(const BadStep& c, std::ostream* os) { *os << Printable(c.step); }

class BadSteps : public ::testing::TestWithParam<BadStep> {};

TEST_P(BadSteps, AreRefusedWithTheReason)
{
    Step step;
    std::string error;
    EXPECT_FALSE(ParseStep(GetParam().step, step, error));
    // The message quotes the step exactly as written, backslashes included, so Printable is not
    // applied here.
    EXPECT_EQ(error, std::string("bad step \"") + GetParam().step + "\": " + GetParam().reason);
}

// A bare colon already counts as an argument, so "ack:" fails where "ack" passes. The delay
// 3600001 is one past the limit, and the twenty-digit one exceeds 64 bits, so it must be reported
// as too large rather than wrap into range.
INSTANTIATE_TEST_SUITE_P(
    All, BadSteps,
    ::testing::Values(
        BadStep{"", "unknown step (see --help for the forms)"},
        BadStep{"ACK", "unknown step (see --help for the forms)"},
        BadStep{"ack+reply-later:1:X", "unknown step (see --help for the forms)"},
        BadStep{"ack:", "takes no argument"},
        BadStep{"silence:5", "takes no argument"},
        BadStep{"noise", "no bytes given (want hex pairs such as 06 or 15FF)"},
        BadStep{"noise:4", "odd number of hex digits in \"4\""},
        BadStep{"noise:0G", "not a hex byte: \"0G\""},
        BadStep{"ack+reply", "needs :TEXT (which may be empty)"},
        BadStep{"ack+reply:\\q", "bad escape in text (want \\xHH or \\\\)"},
        BadStep{"ack+reply:\\x4", "bad escape in text (want \\xHH or \\\\)"},
        BadStep{"ack+reply:A\\", "bad escape in text (want \\xHH or \\\\)"},
        BadStep{"ack+reply-delay:100", "needs :MS:TEXT"},
        BadStep{"ack+reply-delay:-5:X", "delay \"-5\" is not a number of milliseconds"},
        BadStep{"ack+reply-delay::X", "delay \"\" is not a number of milliseconds"},
        BadStep{"ack+reply-delay:3600001:X", "delay \"3600001\" is above 3600000 ms"},
        BadStep{"ack+reply-delay:99999999999999999999:X", "delay \"99999999999999999999\" is above 3600000 ms"},
        BadStep{"ack+noise-then-reply:X", "needs :XX:TEXT"},
        BadStep{"ack+noise-then-reply::X", "no bytes given (want hex pairs such as 06 or 15FF)"}));

// The input mixes CRLF and LF endings and has no newline after its last step. Leading blanks and
// the line ending are dropped, but a trailing space belongs to the reply text. A # starts a
// comment only as the first non-blank character.
TEST(Script, SkipsCommentsAndBlankLinesAndKeepsTextAsWritten)
{
    std::vector<Step> steps;
    std::string error;
    ASSERT_TRUE(ParseScript("# the device's answers\r\n"
                            "\n"
                            "   ack+reply:A B \r\n"
                            "\t# indented comment\n"
                            "nak\n"
                            "ack+reply:#not a comment",
                            steps, error))
        << error;
    // Stops here on a wrong count, since the checks below index the vector.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].source, "ack+reply:A B ");
    EXPECT_EQ(steps[1].source, "nak");
    EXPECT_EQ(steps[2].source, "ack+reply:#not a comment");
}

TEST(Script, NamesTheLineOfABadStep)
{
    std::vector<Step> steps;
    std::string error;
    EXPECT_FALSE(ParseScript("ack\n\n# x\nnoise:zz\nack\n", steps, error));
    EXPECT_EQ(error, "line 4: bad step \"noise:zz\": not a hex byte: \"zz\"");
}

TEST(Script, LastStepRepeatsOrSilenceFollows)
{
    std::vector<Step> steps(2);
    steps[0].source = "first";
    steps[1].source = "last";
    // Frame indexes start at 0. Comparing addresses shows that the result points into the caller's
    // vector, so it is valid only while that vector is alive and not reallocated.
    EXPECT_EQ(StepForFrame(steps, 0, AfterScript::Repeat), &steps[0]);
    EXPECT_EQ(StepForFrame(steps, 1, AfterScript::Silence), &steps[1]);
    EXPECT_EQ(StepForFrame(steps, 2, AfterScript::Repeat), &steps[1]);
    EXPECT_EQ(StepForFrame(steps, 7, AfterScript::Repeat), &steps[1]);
    EXPECT_EQ(StepForFrame(steps, 2, AfterScript::Silence), nullptr);
    // With no steps there is no last one to repeat, so even Repeat gives null.
    EXPECT_EQ(StepForFrame({}, 0, AfterScript::Repeat), nullptr);
}

}  // namespace
