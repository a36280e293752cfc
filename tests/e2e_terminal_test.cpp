// End-to-end tests of the dialogue at a terminal: the binary runs on a pseudo-terminal
// with the terminal's usual settings, answers are typed after each prompt appears, and
// the screen is compared with carriage returns removed (the terminal turns the
// program's CR LF into CR CR LF and echoes a typed line end as CR LF).
#include <gtest/gtest.h>

#include "support/e2e_support.h"

// The end-to-end helpers under a short name.
namespace e2e = sptrend::test_support;

namespace {

using e2e::PtySession;
using e2e::read_file;
using e2e::run_time_error;
using e2e::TempDir;
using e2e::write_file;

// Waits for the prompt and the line end that the program writes before reading (at a
// terminal the answer goes on the next line), then types the answer.
void answer(PtySession& session, const std::string& prompt, const std::string& typed) {
    ASSERT_TRUE(session.expect_screen_end(prompt + "\n")) << "screen so far:\n" << session.normalised_screen();
    session.type(typed + "\n");
}

TEST(E2eTerminal, EachPromptAndAnswerStandOnTheirOwnLines) {
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    PtySession session(dir.work);
    answer(session, "Enter the total # of points", "6");
    answer(session, "Enter # of groups", "2");
    answer(session, "Enter # of point in group          1", "3");
    answer(session, "Enter # of point in group          2", "3");
    const auto result = session.finish();
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(session.normalised_screen(),
              "Enter the total # of points\n6\n"
              "Enter # of groups\n2\n"
              "Enter # of point in group          1\n3\n"
              "Enter # of point in group          2\n3\n"
              "Stop - Program terminated.\n");
    EXPECT_EQ(result.err, "");
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report.has_value());
    const std::string passes = e2e::example_report_passes();
    EXPECT_EQ(report->substr(0, passes.size()), passes);
    EXPECT_TRUE(e2e::is_elapsed_record(report->substr(passes.size())));
}

// The bare name typed at a terminal in a folder without data.txt: one line on standard
// error says how to see the command-line usage, and the console program runs as ever (its
// messages are those of the same answers piped in, where no such line is written).
TEST(E2eTerminal, WithoutDataFileOneLinePointsToTheCommandLineUsage) {
    const std::string hint = "sptrend: for the command-line usage, run: sptrend --help\n";
    TempDir dir;
    PtySession session(dir.work);
    answer(session, "Enter the total # of points", "6");
    answer(session, "Enter # of groups", "2");
    answer(session, "Enter # of point in group          1", "3");
    answer(session, "Enter # of point in group          2", "3");
    const auto at_terminal = session.finish();
    const auto piped = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(piped.err.find("--help"), std::string::npos) << piped;
    EXPECT_EQ(at_terminal.exit_status, piped.exit_status) << at_terminal;
    EXPECT_EQ(at_terminal.err, hint + piped.err) << at_terminal;
    EXPECT_FALSE(e2e::fs::exists(dir.work / "reslt.txt"));
}

// At a terminal an answer line may hold 130 characters; one more is a read error.
struct TypedLine {
    const char* name;
    std::string line;
    bool accepted;
};

void PrintTo(const TypedLine& c, std::ostream* os) { *os << c.name; }

class E2eTerminalLineLength : public testing::TestWithParam<TypedLine> {};

TEST_P(E2eTerminalLineLength, LongestAnswerLineIs130Characters) {
    const TypedLine& c = GetParam();
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    PtySession session(dir.work);
    answer(session, "Enter the total # of points", c.line);
    if (c.accepted) {
        answer(session, "Enter # of groups", "2");
        answer(session, "Enter # of point in group          1", "3");
        answer(session, "Enter # of point in group          2", "3");
    }
    const auto result = session.finish();
    if (c.accepted) {
        EXPECT_EQ(result.exit_status, 0) << result;
        EXPECT_TRUE(session.normalised_screen().ends_with("Stop - Program terminated.\n"));
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.exit_status, 1) << result;
        // The prompt's line was still open when the read failed: one more line end.
        EXPECT_EQ(session.normalised_screen(), "Enter the total # of points\n" + c.line + "\n\n");
        EXPECT_EQ(result.err, run_time_error("F6508: READ(CON)",
                                             "input line longer than 130 characters: " + std::to_string(c.line.size()) +
                                                 " characters typed"));
        EXPECT_FALSE(e2e::fs::exists(dir.work / "reslt.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, E2eTerminalLineLength,
                         testing::Values(TypedLine{"Of130", "6" + std::string(129, ' '), true},
                                         TypedLine{"Of131", "6" + std::string(130, ' '), false},
                                         TypedLine{"Of200Digits", std::string(200, '1'), false}),
                         [](const testing::TestParamInfo<TypedLine>& info) { return std::string(info.param.name); });

}  // namespace
