// End-to-end tests of the input the program rejects at the door: answers and data.txt
// contents that would otherwise read or write outside the arrays, each ending with the
// run-time error report on standard error, exit status 1 and no report file.
#include <gtest/gtest.h>

#include "support/e2e_support.h"

// The end-to-end helpers under a short name.
namespace e2e = sptrend::test_support;

namespace {

using e2e::crlf_lines;
using e2e::read_file;
using e2e::run_time_error;
using e2e::TempDir;
using e2e::write_file;

const std::string prompt_n = "Enter the total # of points";
const std::string prompt_g = "Enter # of groups";
const std::string prompt_1 = "Enter # of point in group          1";
const std::string prompt_2 = "Enter # of point in group          2";

struct RejectedInput {
    const char* name;
    const char* answers;
    std::string data;                // data.txt
    std::vector<std::string> shown;  // the prompt lines on standard output
    const char* heading;             // "F6601: READ(CON)"
    const char* description;
};

// The README example with one line replaced.
std::string example_with(int row, const std::string& line) {
    std::string data;
    const char* rows[] = {"1 1 1 1", "2 0 2 1", "3 1 1 1", "4 1 2 1", "5 0 2 1", "6 1 1 1"};
    for (int i = 1; i <= 6; ++i) data += (i == row ? line : std::string(rows[i - 1])) + "\n";
    return data;
}

void PrintTo(const RejectedInput& c, std::ostream* os) { *os << c.name; }

class E2eInputRejected : public testing::TestWithParam<RejectedInput> {};

TEST_P(E2eInputRejected, EndsWithTheReportExitOneAndNoReportFile) {
    const RejectedInput& c = GetParam();
    TempDir dir;
    write_file(dir.work / "data.txt", c.data);
    const auto result = e2e::run_sptrend(dir.work, c.answers);
    EXPECT_EQ(result.exit_status, 1) << result;
    std::string shown;
    for (const auto& line : c.shown) shown += line + "\r\n";
    // The last prompt's line end is written at exit: no answer and no further prompt.
    EXPECT_EQ(result.out, shown);
    EXPECT_EQ(result.err, run_time_error(c.heading, c.description));
    EXPECT_FALSE(e2e::fs::exists(dir.work / "reslt.txt"));
    EXPECT_EQ(read_file(dir.work / "data.txt"), c.data);  // never written
}

const std::string example(e2e::example_data);
const std::vector<std::string> all_prompts = {prompt_n, prompt_g, prompt_1, prompt_2};

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eInputRejected,
    testing::Values(
        // N and G are checked as soon as they are typed: nothing further is asked.
        RejectedInput{"NZero",
                      "0\n2\n3\n3\n",
                      example,
                      {prompt_n},
                      "F6601: READ(CON)",
                      "count must be at least 1: the total # of points is 0"},
        RejectedInput{"NNegative",
                      "-6\n2\n3\n3\n",
                      example,
                      {prompt_n},
                      "F6601: READ(CON)",
                      "count must be at least 1: the total # of points is -6"},
        RejectedInput{"GZero",
                      "6\n0\n3\n3\n",
                      example,
                      {prompt_n, prompt_g},
                      "F6601: READ(CON)",
                      "count must be at least 1: the # of groups is 0"},
        RejectedInput{"NegativeGroupSize",
                      "6\n2\n-1\n7\n",
                      example,
                      {prompt_n, prompt_g, prompt_1},
                      "F6602: READ(CON)",
                      "group size must not be negative: group 1 has size -1"},
        RejectedInput{"SizesNotAddingUpToN", "6\n2\n3\n2\n", example, all_prompts, "F6603: READ(CON)",
                      "group sizes do not add up to the total # of points: they add up to 5, the total # of "
                      "points is 6"},
        RejectedInput{"GroupAboveG", "6\n2\n3\n3\n", example_with(3, "3 1 3 1"), all_prompts, "F6604: READ(data.txt)",
                      "group number outside the groups: group 3 of observation 3 is outside 1..2"},
        RejectedInput{"GroupZero", "6\n2\n3\n3\n", example_with(2, "2 0 0 1"), all_prompts, "F6604: READ(data.txt)",
                      "group number outside the groups: group 0 of observation 2 is outside 1..2"},
        RejectedInput{"GroupNotAnInteger", "6\n2\n3\n3\n", example_with(2, "2 0 2.0 1"), all_prompts,
                      "F6502: READ(data.txt)", "integer value expected: '2.0' for group of observation 2"},
        // Status is an event indicator: 1 = censored, 2 = dead (as in R's lung data) is
        // refused at the first row, not counted as events; so are any other values.
        RejectedInput{"StatusCodedOneAndTwo", "6\n2\n3\n3\n", "1 2 1 1\n2 1 2 1\n3 2 1 1\n4 2 2 1\n5 1 2 1\n6 2 1 1\n",
                      all_prompts, "F6607: READ(data.txt)",
                      "status other than 0 or 1: status 2 of observation 1 is neither 1 (an event) nor 0 (a "
                      "censoring)"},
        RejectedInput{"StatusHalf", "6\n2\n3\n3\n", example_with(4, "4 0.5 2 1"), all_prompts, "F6607: READ(data.txt)",
                      "status other than 0 or 1: status 0.5 of observation 4 is neither 1 (an event) nor 0 (a "
                      "censoring)"},
        RejectedInput{"StatusMinusOne", "6\n2\n3\n3\n", example_with(1, "1 -1 1 1"), all_prompts,
                      "F6607: READ(data.txt)",
                      "status other than 0 or 1: status -1 of observation 1 is neither 1 (an event) nor 0 (a "
                      "censoring)"},
        // A row with both a bad status and a bad group: the status, its earlier column, is named.
        RejectedInput{"StatusAndGroupBothBad", "6\n2\n3\n3\n", example_with(3, "3 2 3 1"), all_prompts,
                      "F6607: READ(data.txt)",
                      "status other than 0 or 1: status 2 of observation 3 is neither 1 (an event) nor 0 (a "
                      "censoring)"},
        RejectedInput{"SizeDiffersFromData", "6\n2\n3\n3\n", example_with(3, "3 1 2 1"), all_prompts,
                      "F6605: READ(data.txt)",
                      "group size differs from data.txt: group 1 was given size 3, 2 observations of it found"},
        RejectedInput{"NullValueInData", "6\n2\n3\n3\n", example_with(5, "5 0 ,, 2 1"), all_prompts,
                      "F6606: READ(data.txt)",
                      "value left unset: a null value leaves the group of observation 5 unset"},
        RejectedInput{"CommaAtTheStartOfData", "6\n2\n3\n3\n", "," + example, all_prompts, "F6606: READ(data.txt)",
                      "value left unset: a null value leaves the time of observation 1 unset"},
        RejectedInput{"RepeatedNullInData", "6\n2\n3\n3\n", "1 1 1 1\n2 2*\n", all_prompts, "F6606: READ(data.txt)",
                      "value left unset: a null value leaves the status of observation 2 unset"},
        RejectedInput{"SlashInData", "6\n2\n3\n3\n", example_with(6, "6 1 1 /"), all_prompts, "F6606: READ(data.txt)",
                      "value left unset: a slash leaves the ties of observation 6 unset"},
        // A letter typed as N: the prompt's line gets its line end at exit.
        RejectedInput{"LetterAsN",
                      "x\n2\n3\n3\n",
                      example,
                      {prompt_n},
                      "F6502: READ(CON)",
                      "integer value expected: 'x' for the answer"},
        RejectedInput{"NBeyondFourBytes",
                      "2147483648\n",
                      example,
                      {prompt_n},
                      "F6503: READ(CON)",
                      "integer value out of range: '2147483648' for the answer"},
        RejectedInput{"ShortData", "6\n2\n3\n3\n", "1 1 1 1\n2 0 2 1\n3 1 1\n", all_prompts, "F6501: READ(data.txt)",
                      "end of file encountered"}),
    [](const testing::TestParamInfo<RejectedInput>& info) { return std::string(info.param.name); });

TEST(E2eInput, MissingDataFileIsCreatedEmptyAndTheReadFailsAfterTheDialogue) {
    TempDir dir;
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_EQ(result.out, e2e::four_prompts());
    EXPECT_EQ(result.err, run_time_error("F6501: READ(data.txt)", "end of file encountered"));
    EXPECT_EQ(read_file(dir.work / "data.txt"), "");
    EXPECT_FALSE(e2e::fs::exists(dir.work / "reslt.txt"));
}

TEST(E2eInput, HugeNWithShortDataEndsAtTheReadQuickly) {
    // Storage grows with the values read, not with the typed N: two billion observations
    // announced, two found, and the read ends at the end of the file at once.
    TempDir dir;
    write_file(dir.work / "data.txt", "1 1 1 1\n2 0 2 1\n");
    const auto result = e2e::run_sptrend(dir.work, "2000000000\n2\n1000000000\n1000000000\n");
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_EQ(result.out, e2e::four_prompts());
    EXPECT_EQ(result.err, run_time_error("F6501: READ(data.txt)", "end of file encountered"));
    EXPECT_FALSE(e2e::fs::exists(dir.work / "reslt.txt"));
    EXPECT_LT(result.seconds, e2e::scaled_timeout(5.0));
}

TEST(E2eInput, StatusWrittenAsARealIsAccepted) {
    // The status is read as a real: 1.0, 1., 1E0 are 1 and 0.0, .0 are 0.
    TempDir dir;
    write_file(dir.work / "data.txt", "1 1.0 1 1\n2 0.0 2 1\n3 1. 1 1\n4 1E0 2 1\n5 .0 2 1\n6 1.000 1 1\n");
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, e2e::four_prompts() + "Stop - Program terminated.\r\n");
    EXPECT_EQ(result.err, "");
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->substr(0, e2e::example_report_passes().size()), e2e::example_report_passes());
}

TEST(E2eInput, SecondValueOnAnAnswerLineAndEmptyLinesAreSkipped) {
    // "6 2" answers N only; the 2 is dropped, so G comes from the next non-empty line.
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    const auto result = e2e::run_sptrend(dir.work, "6 2\n\n  \n2\n3 9\n3\n");
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, e2e::four_prompts() + "Stop - Program terminated.\r\n");
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->substr(0, e2e::example_report_passes().size()), e2e::example_report_passes());
}

}  // namespace
