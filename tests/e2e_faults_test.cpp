// End-to-end tests of faults from the system (files that cannot be opened, read or
// written, standard streams closed or at their end), of malformed and extreme files,
// and of the two layout warnings. Every case must reach one of the defined ends: the
// normal end, a library or saddlepoint stop, or a run-time or math error report with
// exit status 1; never a crash, a hang, an infinity or NaN in the report, or a partial
// line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/e2e_support.h"

// The end-to-end helpers under a short name.
namespace e2e = sptrend::test_support;

namespace {

using e2e::crlf_lines;
using e2e::four_prompts;
using e2e::read_file;
using e2e::run_time_error;
using e2e::Stdout;
using e2e::TempDir;
using e2e::write_file;
namespace fs = e2e::fs;

const std::string stop_message = "Stop - Program terminated.\r\n";

bool running_as_root() { return ::geteuid() == 0; }

// What a run-time error report says about a write to /proc/version, which no one may
// write (root included): either the open is refused or the write is, depending on the
// kernel. The system's own answer is the expected reason.
std::string proc_version_refusal() {
    int fd = ::open("/proc/version", O_WRONLY);
    if (fd < 0) {
        return run_time_error("F6101: OPEN(reslt.txt)", std::string("cannot open file: ") + std::strerror(errno));
    }
    ssize_t n = ::write(fd, " \r\n", 3);
    int error = errno;
    ::close(fd);
    if (n < 0) {
        return run_time_error("F6102: WRITE(reslt.txt)", std::string("cannot write to file: ") + std::strerror(error));
    }
    return "/proc/version accepted a write";
}

struct SystemFault {
    const char* name;
    std::function<void(const TempDir&)> set_up;
    const char* answers;
    Stdout stdout_kind;
    std::string expected_out;
    std::function<std::string()> expected_err;
    // What reslt.txt reads as afterwards (following a link); nothing when it is not a
    // readable regular file.
    std::function<std::optional<std::string>()> expected_report;
    bool needs_non_root = false;  // permissions must apply: run as "nobody" under root
};

const std::string old_report = crlf_lines({" an earlier run's report"});

void with_example_data(const TempDir& dir) { write_file(dir.work / "data.txt", e2e::example_data); }

std::function<std::string()> error_is(const char* heading, const char* description) {
    return [=] { return run_time_error(heading, description); };
}

std::optional<std::string> no_report() { return std::nullopt; }

void PrintTo(const SystemFault& c, std::ostream* os) { *os << c.name; }

class E2eFaultsSystem : public testing::TestWithParam<SystemFault> {};

TEST_P(E2eFaultsSystem, EndsWithTheReasonAndExitOne) {
    const SystemFault& c = GetParam();
    if (c.stdout_kind == Stdout::closed && e2e::under_wrapper()) {
        GTEST_SKIP() << "the wrapper reopens the closed standard output";
    }
    TempDir dir;
    c.set_up(dir);
    e2e::RunOptions options;
    if (c.needs_non_root && running_as_root()) {
        std::string why_not;
        options.run_as = e2e::hand_over_to_unprivileged_user(dir, why_not);
        if (!options.run_as) GTEST_SKIP() << why_not;
    }
    options.input = c.answers;
    options.stdout_kind = c.stdout_kind;
    const auto result = e2e::run_sptrend(dir.work, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << result;
    if (c.stdout_kind == Stdout::pipe) {
        EXPECT_EQ(result.out, c.expected_out);
    }
    EXPECT_EQ(result.err, c.expected_err());
    EXPECT_EQ(read_file(dir.work / "reslt.txt"), c.expected_report());
}

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eFaultsSystem,
    testing::Values(
        // data.txt is opened before the first prompt.
        SystemFault{"DataIsADirectory", [](const TempDir& d) { fs::create_directory(d.work / "data.txt"); },
                    "6\n2\n3\n3\n", Stdout::pipe, "",
                    error_is("F6101: OPEN(data.txt)", "cannot open file: Is a directory"), no_report},
        SystemFault{"DataIsASymlinkLoop", [](const TempDir& d) { fs::create_symlink("data.txt", d.work / "data.txt"); },
                    "6\n2\n3\n3\n", Stdout::pipe, "",
                    error_is("F6101: OPEN(data.txt)", "cannot open file: Too many levels of symbolic links"),
                    no_report},
        SystemFault{"DataLinksIntoAMissingDirectory",
                    [](const TempDir& d) { fs::create_symlink("missing/data.txt", d.work / "data.txt"); },
                    "6\n2\n3\n3\n", Stdout::pipe, "",
                    error_is("F6101: OPEN(data.txt)", "cannot open file: No such file or directory"), no_report},
        // A file of NUL bytes without end: its first value never ends, and the read stops
        // once it is longer than any value.
        SystemFault{
            "DataLinksToDevZero", [](const TempDir& d) { fs::create_symlink("/dev/zero", d.work / "data.txt"); },
            "6\n2\n3\n3\n", Stdout::pipe, four_prompts(),
            error_is("F6103: READ(data.txt)", "cannot read file: a value longer than 4096 characters"), no_report},
        SystemFault{"DataUnreadable",
                    [](const TempDir& d) {
                        with_example_data(d);
                        fs::permissions(d.work / "data.txt", fs::perms::none);
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, "",
                    error_is("F6101: OPEN(data.txt)", "cannot open file: Permission denied"), no_report, true},
        SystemFault{"WorkingDirectoryNotWritable",
                    [](const TempDir& d) { fs::permissions(d.work, fs::perms::owner_read | fs::perms::owner_exec); },
                    "6\n2\n3\n3\n", Stdout::pipe, "",
                    error_is("F6101: OPEN(data.txt)", "cannot open file: Permission denied"), no_report, true},
        // reslt.txt is opened after the dialogue and the read.
        SystemFault{"WorkingDirectoryNotWritableForTheReport",
                    [](const TempDir& d) {
                        with_example_data(d);
                        fs::permissions(d.work, fs::perms::owner_read | fs::perms::owner_exec);
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, four_prompts(),
                    error_is("F6101: OPEN(reslt.txt)", "cannot open file: Permission denied"), no_report, true},
        SystemFault{"ReportReadOnly",
                    [](const TempDir& d) {
                        with_example_data(d);
                        write_file(d.work / "reslt.txt", old_report);
                        fs::permissions(d.work / "reslt.txt", fs::perms::owner_read | fs::perms::group_read);
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, four_prompts(),
                    error_is("F6101: OPEN(reslt.txt)", "cannot open file: Permission denied"),
                    [] { return std::optional<std::string>(old_report); }, true},
        SystemFault{"ReportLinksToProcVersion",
                    [](const TempDir& d) {
                        with_example_data(d);
                        fs::create_symlink("/proc/version", d.work / "reslt.txt");
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, four_prompts(), proc_version_refusal,
                    [] { return read_file("/proc/version"); }},
        SystemFault{"ReportIsADirectory",
                    [](const TempDir& d) {
                        with_example_data(d);
                        fs::create_directory(d.work / "reslt.txt");
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, four_prompts(),
                    error_is("F6101: OPEN(reslt.txt)", "cannot open file: Is a directory"), no_report},
        SystemFault{"ReportOnAFullDisk",
                    [](const TempDir& d) {
                        with_example_data(d);
                        fs::create_symlink("/dev/full", d.work / "reslt.txt");
                    },
                    "6\n2\n3\n3\n", Stdout::pipe, four_prompts(),
                    error_is("F6102: WRITE(reslt.txt)", "cannot write to file: No space left on device"), no_report},
        // The console: the first prompt cannot be shown.
        SystemFault{"StdoutClosed", with_example_data, "6\n2\n3\n3\n", Stdout::closed, "",
                    error_is("F6102: WRITE(CON)", "cannot write to file: Bad file descriptor"), no_report},
        SystemFault{"StdoutBrokenPipe", with_example_data, "6\n2\n3\n3\n", Stdout::broken_pipe, "",
                    error_is("F6102: WRITE(CON)", "cannot write to file: Broken pipe"), no_report},
        // Standard input ends at each of the prompts in turn.
        SystemFault{"StdinEndsAtN", with_example_data, "", Stdout::pipe, crlf_lines({"Enter the total # of points"}),
                    error_is("F6501: READ(CON)", "end of file encountered"), no_report},
        SystemFault{"StdinEndsAtG", with_example_data, "6\n", Stdout::pipe,
                    crlf_lines({"Enter the total # of points", "Enter # of groups"}),
                    error_is("F6501: READ(CON)", "end of file encountered"), no_report},
        SystemFault{
            "StdinEndsAtFirstSize", with_example_data, "6\n2\n", Stdout::pipe,
            crlf_lines({"Enter the total # of points", "Enter # of groups", "Enter # of point in group          1"}),
            error_is("F6501: READ(CON)", "end of file encountered"), no_report},
        SystemFault{"StdinEndsAtSecondSize", with_example_data, "6\n2\n3", Stdout::pipe, four_prompts(),
                    error_is("F6501: READ(CON)", "end of file encountered"), no_report}),
    [](const testing::TestParamInfo<SystemFault>& info) { return std::string(info.param.name); });

// A report whose every line ends in CR LF and holds no infinity or NaN.
void expect_whole_finite_lines(const std::string& report) {
    EXPECT_TRUE(report.empty() || report.ends_with("\r\n")) << "partial last line";
    std::string lower;
    for (char c : report) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("nan"), std::string::npos) << report;
    EXPECT_EQ(lower.find("inf"), std::string::npos) << report;
}

struct MalformedFile {
    const char* name;
    std::function<std::string()> answers;
    std::function<std::string()> data;
    int exit_status;
    std::string expected_err;                    // exact but for "<n>", any number
    std::string expected_out;                    // exact
    std::optional<std::string> expected_report;  // exact, the elapsed record excluded; nothing: no file
    double timeout_seconds = 30.0;
    // The report's numbers are not checked, only that it is complete: five passes and
    // the elapsed-time record.
    bool any_complete_report = false;
};

std::function<std::string()> text(std::string value) {
    return [value] { return value; };
}

std::string example_answers() { return std::string(e2e::example_answers); }

// The README example's rows with other times, statuses or ties.
std::string example_rows(const std::vector<std::string>& time, const std::vector<std::string>& status = {},
                         const std::vector<std::string>& ties = {}) {
    const char* base_status[] = {"1", "0", "1", "1", "0", "1"};
    const char* group[] = {"1", "2", "1", "2", "2", "1"};
    std::string data;
    for (size_t i = 0; i < 6; ++i) {
        data += time[i] + " " + (status.empty() ? base_status[i] : status[i]) + " " + group[i] + " " +
                (ties.empty() ? "1" : ties[i]) + "\n";
    }
    return data;
}

const std::vector<std::string> default_times = {"1", "2", "3", "4", "5", "6"};

// Whether `text` is `pattern`, where each "<n>" of the pattern stands for one or more
// digits (the machine's memory in a message).
bool matches(std::string_view text, std::string_view pattern) {
    const size_t hole = pattern.find("<n>");
    if (hole == std::string_view::npos) return text == pattern;
    if (!text.starts_with(pattern.substr(0, hole))) return false;
    size_t digits = hole;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits > hole && matches(text.substr(digits), pattern.substr(hole + 3));
}

const std::string count_warning_on_1 = std::string(
    "warning: observation 1 (time 1): the event count of this time is not in the ties column of its first row, "
    "an event row, with 0 on its other rows\r\n");

void PrintTo(const MalformedFile& c, std::ostream* os) { *os << c.name; }

class E2eFaultsMalformed : public testing::TestWithParam<MalformedFile> {};

TEST_P(E2eFaultsMalformed, EndsInADefinedEnd) {
    const MalformedFile& c = GetParam();
    TempDir dir;
    write_file(dir.work / "data.txt", c.data());
    e2e::RunOptions options;
    options.input = c.answers();
    options.timeout_seconds = c.timeout_seconds;
    const auto result = e2e::run_sptrend(dir.work, options);
    ASSERT_FALSE(result.timed_out) << result;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, c.exit_status) << result;
    EXPECT_TRUE(matches(result.err, c.expected_err)) << result.err;
    EXPECT_EQ(result.out, c.expected_out);
    const auto report = read_file(dir.work / "reslt.txt");
    if (!c.expected_report) {
        EXPECT_FALSE(fs::exists(dir.work / "reslt.txt"));
        return;
    }
    ASSERT_TRUE(report.has_value());
    expect_whole_finite_lines(*report);
    if (c.any_complete_report) {
        EXPECT_EQ(std::count(report->begin(), report->end(), '\n'), 26) << *report;
        const size_t last = report->rfind("Elapsed Time =");
        ASSERT_NE(last, std::string::npos);
        EXPECT_TRUE(e2e::is_elapsed_record(report->substr(last)));
    } else if (c.exit_status == 0 && result.out.ends_with(stop_message)) {
        ASSERT_GE(report->size(), c.expected_report->size());
        EXPECT_EQ(report->substr(0, c.expected_report->size()), *c.expected_report);
        EXPECT_TRUE(e2e::is_elapsed_record(report->substr(c.expected_report->size())));
    } else {
        EXPECT_EQ(*report, *c.expected_report);
    }
}

// N = G = 100000, one observation per group.
std::string hundred_thousand_groups_answers() {
    std::string answers = "100000\n100000\n";
    for (int g = 0; g < 100000; ++g) answers += "1\n";
    return answers;
}
std::string hundred_thousand_groups_data() {
    std::string data;
    for (int i = 1; i <= 100000; ++i) data += std::to_string(i) + " 1 " + std::to_string(i) + " 1\n";
    return data;
}

std::string prompts_to_group(int last) {
    std::string out = crlf_lines({"Enter the total # of points", "Enter # of groups"});
    for (int g = 1; g <= last; ++g) {
        std::string number = std::to_string(g);
        out += "Enter # of point in group" + std::string(11 - number.size(), ' ') + number + "\r\n";
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eFaultsMalformed,
    testing::Values(
        // A 10 MB line: blanks around the values, one huge number, or junk.
        MalformedFile{"TenMegabyteLineOfBlanks", example_answers,
                      [] {
                          return std::string(5000000, ' ') + "1 1 1 1  2 0 2 1  3 1 1 1  4 1 2 1  5 0 2 1  6 1 1 1" +
                                 std::string(5000000, '\t') + "\n";
                      },
                      0, "", four_prompts() + stop_message, e2e::example_report_passes()},
        // A value may be as long as 4096 characters; a longer run of characters without a
        // separator is a damaged file, however long it goes on.
        MalformedFile{"LongestNumber", example_answers, [] { return std::string(4096, '7') + "\n"; }, 1,
                      run_time_error("F6505: READ(data.txt)", "real value too large: '" + std::string(40, '7') +
                                                                  "...' for time of observation 1"),
                      four_prompts(), std::nullopt},
        MalformedFile{"NumberOneCharacterTooLong", example_answers, [] { return std::string(4097, '7') + "\n"; }, 1,
                      run_time_error("F6103: READ(data.txt)", "cannot read file: a value longer than 4096 characters"),
                      four_prompts(), std::nullopt},
        MalformedFile{"TenMegabyteNumber", example_answers, [] { return std::string(10000000, '7') + "\n"; }, 1,
                      run_time_error("F6103: READ(data.txt)", "cannot read file: a value longer than 4096 characters"),
                      four_prompts(), std::nullopt},
        MalformedFile{"TenMegabyteJunkAfterTheFirstValues", example_answers,
                      [] { return "1 1 1 1  2 0 2 1  3 " + std::string(10000000, 'x'); }, 1,
                      run_time_error("F6103: READ(data.txt)", "cannot read file: a value longer than 4096 characters"),
                      four_prompts(), std::nullopt},
        MalformedFile{"OnlyBlanksTabsAndLineEnds", example_answers, text(" \t \n\n\t\r\n   \n"), 1,
                      run_time_error("F6501: READ(data.txt)", "end of file encountered"), four_prompts(), std::nullopt},
        MalformedFile{"OnlyCommas", example_answers, text(" , ,\n,"), 1,
                      run_time_error("F6606: READ(data.txt)",
                                     "value left unset: a null value leaves the time of observation 1 unset"),
                      four_prompts(), std::nullopt},
        // Times are only compared: any ascending times give the example's report.
        MalformedFile{"TimesNearTheLargestReals", example_answers,
                      [] {
                          return example_rows({"-1e308", "-1.5e300", "0", "1e300", "1e307", "1.7976931348623157e308"});
                      },
                      0, "", four_prompts() + stop_message, e2e::example_report_passes()},
        MalformedFile{"SubnormalTimes", example_answers,
                      [] {
                          return example_rows({"4.9e-324", "1e-320", "2.5e-310", "1e-300", "1e-200", "1e-100"});
                      },
                      0, "", four_prompts() + stop_message, e2e::example_report_passes()},
        MalformedFile{
            "TimeBeyondTheLargestReal", example_answers,
            [] {
                return example_rows({"1", "2", "3", "4", "5", "1.8e308"});
            },
            1, run_time_error("F6505: READ(data.txt)", "real value too large: '1.8e308' for time of observation 6"),
            four_prompts(), std::nullopt},
        // A status is an event indicator: a subnormal one, an event that would count for
        // almost nothing, is refused at the door like any value other than 0 and 1.
        MalformedFile{"SubnormalStatus", example_answers,
                      [] {
                          return example_rows(default_times, {"1e-320", "0", "1", "1", "0", "1"});
                      },
                      1,
                      run_time_error("F6607: READ(data.txt)",
                                     "status other than 0 or 1: status 1e-320 of observation 1 is neither 1 (an "
                                     "event) nor 0 (a censoring)"),
                      four_prompts(), std::nullopt},
        MalformedFile{"NegativeTies", example_answers,
                      [] {
                          return example_rows(default_times, {}, {"-5", "1", "1", "1", "1", "1"});
                      },
                      1, count_warning_on_1 + (e2e::math_error("M6101", "sqrt: DOMAIN error")), four_prompts(),
                      crlf_lines({" using Lrk   n=  6   Statistic= -2.3333", ""})},
        MalformedFile{"HugeStatus", example_answers,
                      [] {
                          return example_rows(default_times, {"1e300", "0", "1", "1", "0", "1"});
                      },
                      1,
                      run_time_error("F6607: READ(data.txt)",
                                     "status other than 0 or 1: status 1e+300 of observation 1 is neither 1 (an "
                                     "event) nor 0 (a censoring)"),
                      four_prompts(), std::nullopt},
        // 10^5 groups: the G-by-G tables of the passes would need far more than the
        // machine's memory, and the run is refused before they are allocated.
        MalformedFile{"HundredThousandGroups", hundred_thousand_groups_answers, hundred_thousand_groups_data, 1,
                      run_time_error("F6104: ALLOCATE(run-sized arrays)",
                                     "not enough memory: <n> MiB needed, at most <n> MiB available"),
                      prompts_to_group(100000), std::nullopt, 60.0},
        // N and G at the 4-byte limit: the read or the dialogue ends at its input's end.
        MalformedFile{"NAtTheFourByteLimit", text("2147483647\n1\n2147483647\n"), text("1 1 1 1\n2 0 1 1\n"), 1,
                      run_time_error("F6501: READ(data.txt)", "end of file encountered"), prompts_to_group(1),
                      std::nullopt},
        MalformedFile{"GAtTheFourByteLimit", text("2\n2147483647\n1\n1\n"), text("1 1 1 1\n2 0 2 1\n"), 1,
                      run_time_error("F6501: READ(CON)", "end of file encountered"), prompts_to_group(3),
                      std::nullopt}),
    [](const testing::TestParamInfo<MalformedFile>& info) { return std::string(info.param.name); });

TEST(E2eFaults, RowsOutOfTimeOrderAreWarnedAboutAndChangeNothingElse) {
    // Row 5 is censored; moved to time 0.5 it is out of order, but a censored row's own
    // risk set enters no weight, score or variance, so the report is the example's.
    TempDir dir;
    write_file(dir.work / "data.txt", example_rows({"1", "2", "3", "4", "0.5", "6"}));
    const auto result = e2e::run_sptrend(dir.work, example_answers());
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts() + stop_message);
    EXPECT_EQ(result.err,
              "warning: observation 5 (time 0.5) comes after a later time: data.txt is not in ascending order of "
              "time, so each risk set counts the earlier rows only\r\n");
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report.has_value());
    const std::string passes = e2e::example_report_passes();
    EXPECT_EQ(report->substr(0, passes.size()), passes);
    EXPECT_TRUE(e2e::is_elapsed_record(report->substr(passes.size())));
}

TEST(E2eFaults, EventCountNotOnTheFirstRowOfItsTimeIsWarnedAbout) {
    // Three tied deaths at time 4, each with ties 1 instead of 3, 0, 0: the run goes on
    // to its normal end with the warning on standard error only.
    TempDir dir;
    write_file(dir.work / "data.txt", example_rows({"1", "2", "4", "4", "4", "6"}, {"1", "0", "1", "1", "1", "1"}));
    const auto result = e2e::run_sptrend(dir.work, example_answers());
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts() + stop_message);
    EXPECT_EQ(result.err,
              "warning: observation 3 (time 4): the event count of this time is not in the ties column of its first "
              "row, an event row, with 0 on its other rows\r\n");
    const auto report = read_file(dir.work / "reslt.txt");
    ASSERT_TRUE(report.has_value());
    const std::string passes = crlf_lines({" using Lrk   n=  6   Statistic=  -.2500",
                                           "",
                                           "P_value using cont. Skovgaard approximation=   .22784183",
                                           "P_value using the Normal approximation=   .3981267251839628",
                                           "",
                                           " using Gwl   n=  6   Statistic=   .1680",
                                           "",
                                           "P_value using cont. Skovgaard approximation=   .50684243",
                                           "P_value using the Normal approximation=   .3968327029613594",
                                           "",
                                           " using Ghn   n=  6   Statistic=   .0000",
                                           "",
                                           "P_value using cont. Skovgaard approximation=   .35780850",
                                           "P_value using the Normal approximation=   .5000000000000000",
                                           "",
                                           " using Twr   n=  6   Statistic=  -.2753",
                                           "",
                                           "P_value using cont. Skovgaard approximation=   .28786723",
                                           "P_value using the Normal approximation=   .4468917353146505",
                                           "",
                                           " using Hrf   n=  6   Statistic=  -.1250",
                                           "",
                                           "P_value using cont. Skovgaard approximation=   .28129350",
                                           "P_value using the Normal approximation=   .4417398003082781",
                                           ""});
    EXPECT_EQ(report->substr(0, passes.size()), passes);
    EXPECT_TRUE(e2e::is_elapsed_record(report->substr(passes.size())));
}

}  // namespace
