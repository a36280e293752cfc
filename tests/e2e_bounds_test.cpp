// End-to-end tests of the command-line mode's bounds on what an input may cost: a first
// line without a line end, group columns of too many groups, a memory budget beyond the
// machine's, and values from the file quoted in messages escaped and shortened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments, double timeout_seconds = 30.0) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.timeout_seconds = timeout_seconds;
    return run_sptrend(dir.work, options);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr size_t mebibyte = size_t{1} << 20;

// A header line of exactly `bytes` bytes before its line end, naming time, status and
// group and a long last column, and two groups of rows under it.
std::string file_with_header_of(size_t bytes) {
    const std::string names = "time,status,group,";
    std::string text = names + std::string(bytes - names.size(), 'x') + "\n";
    for (int i = 1; i <= 8; ++i)
        text += std::to_string(i) + "," + std::to_string(i % 2) + "," + std::to_string(i % 2) + ",z\n";
    return text;
}

const std::string too_long = ":1: the header line is longer than 1 MiB";

// A first line that never ends (/dev/zero) or ends too late is refused once it has grown
// past the longest header line, on one thread and on several, with a message of its own
// size; one just within the bound is read.
TEST(E2eBounds, AHeaderLineEndsTheReadAtItsBound) {
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        TempDir dir;
        const RunResult endless = run_cli(dir, {"--threads", threads, "/dev/zero"}, 10.0);
        ASSERT_FALSE(endless.timed_out) << endless;
        EXPECT_EQ(endless.exit_status, 1) << endless;
        EXPECT_EQ(endless.err, "/dev/zero" + too_long +
                                   "; the first line that is not blank names the columns, and ends in a line end\n");

        write_file(dir.work / "line.csv", std::string(3 * mebibyte, 'a'));
        const RunResult line = run_cli(dir, {"--threads", threads, "line.csv"});
        EXPECT_EQ(line.exit_status, 1) << line;
        EXPECT_TRUE(contains(line.err, "line.csv" + too_long)) << line.err;

        // Blank lines before the header count for its line number, not for its length.
        write_file(dir.work / "at_limit.csv", "\n \n" + file_with_header_of(mebibyte));
        const RunResult at_limit = run_cli(dir, {"--threads", threads, "at_limit.csv"});
        EXPECT_EQ(at_limit.exit_status, 0) << at_limit.err;
        EXPECT_TRUE(contains(at_limit.out, "rows: 8 read, 8 used")) << at_limit.out;

        write_file(dir.work / "over.csv", "\n \n" + file_with_header_of(mebibyte + 1));
        const RunResult over = run_cli(dir, {"--threads", threads, "over.csv"});
        EXPECT_EQ(over.exit_status, 1) << over;
        EXPECT_TRUE(contains(over.err, "over.csv:3: the header line is longer than 1 MiB")) << over.err;
    }
}

struct QuotingCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> arguments;
    std::vector<std::string> words;  // in the message, as written
};

// Values from the file stand in messages with their control bytes escaped and, when long,
// cut after 60 characters with their size; the message never holds a NUL byte.
TEST(E2eBounds, MessagesQuoteFileValuesEscapedAndShortened) {
    const std::string rows = "1,1,1\n2,0,2\n3,1,1\n";
    const std::vector<QuotingCase> cases = {
        {"a NUL byte in a column name",
         std::string("ti\0me,status,group\n", 19) + rows,
         {},
         {"there is no column \"time\"", "(the columns are \"ti\\0me\", \"status\", \"group\")"}},
        {"a megabyte time",
         "time,status,group\n" + std::string(mebibyte, '9') + "x,1,1\n2,0,2\n",
         {},
         {"data.csv:2: column \"time\": \"" + std::string(60, '9') + "...\" (1048577 bytes) is not a time"}},
        {"control bytes in text groups",
         "time,status,group\n1,1,a\x01\n2,0,b\x7f\n",
         {},
         {"the groups are text (a\\x01, b\\x7f)"}},
        {"a tab inside a status value", "time,status,group\n1,x\ty,1\n2,1,2\n", {}, {"(found 1, x\\x09y;"}},
        {"a NUL byte after a quoted field",
         std::string("time,status,group\n1,1,\"a\"\0,\n", 27),
         {},
         {"data.csv:2: a quoted field is followed by '\\0'"}},
        {"a long label in --order's message",
         "time,status,group\n1,1," + std::string(100, 'g') + "\n2,0,h\n",
         {"--order", "h,k"},
         {"(the groups are " + std::string(60, 'g') + "... (100 bytes), h)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.work / "data.csv", c.bytes);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("data.csv");
        const RunResult result = run_cli(dir, arguments);
        EXPECT_EQ(result.exit_status, 1) << result;
        EXPECT_EQ(result.err.find('\0'), std::string::npos);
        EXPECT_LT(result.err.size(), 400u);
        for (const auto& word : c.words) EXPECT_TRUE(contains(result.err, word)) << word << "\n" << result.err;
    }
}

// Spellings of one number are one group: a warning names each pair, and when that leaves
// a single group the message says why.
TEST(E2eBounds, SpellingsOfOneNumberAreOneGroupAndSaySo) {
    TempDir dir;
    write_file(dir.work / "one.csv", "time,status,group\n1,1,1.0\n2,0,1\n3,1,01\n");
    const RunResult one = run_cli(dir, {"one.csv"});
    EXPECT_EQ(one.exit_status, 1) << one;
    EXPECT_EQ(one.err,
              "one.csv:1: column \"group\": only one group (\"1\") is used; a trend test needs two or more; "
              "\"1\", \"01\" and \"1.0\" are one number, so one group\n");

    write_file(dir.work / "two.csv", "time,status,group\n1,1,1.0\n2,0,1\n3,1,2\n4,0,2\n");
    const RunResult two = run_cli(dir, {"two.csv"});
    EXPECT_EQ(two.exit_status, 0) << two;
    EXPECT_EQ(two.err, "sptrend: warning: column \"group\": \"1.0\" and \"1\" are one group, labelled \"1\"\n");
}

// `groups` groups of `per_group` rows each, numbered 1, 2, ...
std::string file_of_groups(int groups, int per_group) {
    std::string text = "time,status,group,id\n";
    int row = 0;
    for (int g = 1; g <= groups; ++g) {
        for (int k = 0; k < per_group; ++k, ++row) {
            text += std::to_string(1 + row % 97) + "," + std::to_string(row % 3 == 0 ? 0 : 1) + "," +
                    std::to_string(g) + "," + std::to_string(row) + "\n";
        }
    }
    return text;
}

// More groups than --max-groups (200 unless given) are refused before the analysis, at
// once, with their count, the cost they would have and the way out; up to the bound the
// run is as before, and --order or a higher bound lets the groups through.
TEST(E2eBounds, TooManyGroupsAreRefusedBeforeTheAnalysis) {
    TempDir dir;
    write_file(dir.work / "groups.csv", file_of_groups(201, 2));
    write_file(dir.work / "ids.csv", file_of_groups(2, 3000));

    const RunResult over = run_cli(dir, {"groups.csv"});
    EXPECT_EQ(over.exit_status, 1) << over;
    EXPECT_EQ(over.out, "");
    for (const std::string word : {"groups.csv: column \"group\": 201 groups, more than --max-groups 200",
                                   "the analysis of 402 rows would take about ", " MB and ", " s.", "--order"}) {
        EXPECT_TRUE(contains(over.err, word)) << word << "\n" << over.err;
    }
    EXPECT_FALSE(contains(over.err, "--cut"));

    // A column of ids named as the groups: 6000 groups, refused within a moment.
    const RunResult ids = run_cli(dir, {"--group", "id", "--max-groups", "5000", "ids.csv"}, 20.0);
    ASSERT_FALSE(ids.timed_out);
    EXPECT_EQ(ids.exit_status, 1) << ids;
    EXPECT_TRUE(contains(ids.err, "column \"id\": 6000 groups, more than --max-groups 5000")) << ids.err;

    const RunResult allowed = run_cli(dir, {"--max-groups", "201", "groups.csv"});
    EXPECT_EQ(allowed.exit_status, 0) << allowed;
    EXPECT_TRUE(contains(allowed.out, "rows: 402 read, 402 used")) << allowed.out;
    const RunResult chosen = run_cli(dir, {"--order", "1,2,3", "groups.csv"});
    EXPECT_EQ(chosen.exit_status, 0) << chosen;

    write_file(dir.work / "two_hundred.csv", file_of_groups(200, 2));
    EXPECT_EQ(run_cli(dir, {"two_hundred.csv"}).exit_status, 0);

    const RunResult help = run_cli(dir, {"--help"});
    EXPECT_TRUE(contains(help.out, "--max-groups")) << help.out;
    EXPECT_TRUE(contains(help.out, "default 200")) << help.out;
    EXPECT_EQ(run_cli(dir, {"--max-groups", "1", "groups.csv"}).exit_status, 2);
}

// Groups let through by --max-groups are still held to the memory the process can have: ten
// thousand groups of two rows would need tens of GB (a G by G covariance per block of rows
// and scheme), and the run ends at once with the estimate rather than being killed for its
// memory, or failing in every scheme, after a minute.
TEST(E2eBounds, GroupsAllowedBeyondTheMachinesMemoryAreRefused) {
    const double physical =
        static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGE_SIZE));
    if (physical > 64e9) GTEST_SKIP() << "this machine has the memory for it";
    TempDir dir;
    write_file(dir.work / "ids.csv", file_of_groups(10000, 2));
    const RunResult run = run_cli(dir, {"--max-groups", "20000", "ids.csv"}, 20.0);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run;
    EXPECT_EQ(run.out, "");
    for (const std::string word :
         {"ids.csv: column \"group\": the analysis of 20000 rows in 10000 groups would take about ",
          " GB of memory, more than ", "--order"}) {
        EXPECT_TRUE(contains(run.err, word)) << word << "\n" << run.err;
    }
}

// --exact-memory takes a number of GiB above 0, and says so in those words for anything
// else; a budget beyond the memory the process can have is lowered to it, with a warning.
TEST(E2eBounds, ExactMemoryIsANumberWithinTheMachine) {
    TempDir dir;
    write_file(dir.work / "data.csv", file_of_groups(3, 4));
    for (const char* text : {"nan", "inf", "0", "-1", "1e400", "2GiB"}) {
        SCOPED_TRACE(text);
        const RunResult result = run_cli(dir, {"--exact", "--exact-memory", text, "data.csv"});
        EXPECT_EQ(result.exit_status, 2) << result;
        EXPECT_EQ(result.err, "sptrend: --exact-memory: \"" + std::string(text) +
                                  "\" is not a memory budget; expected a number of GiB above 0, such as 2 or 0.5\n"
                                  "Run 'sptrend --help' for the options.\n");
    }
    const RunResult within = run_cli(dir, {"--exact", "--exact-memory", "0.5", "data.csv"});
    EXPECT_EQ(within.exit_status, 0) << within;
    EXPECT_EQ(within.err, "");

    const RunResult beyond = run_cli(dir, {"--exact", "--exact-memory", "1e12", "data.csv"});
    EXPECT_EQ(beyond.exit_status, 0) << beyond;
    EXPECT_TRUE(contains(beyond.err, "sptrend: warning: --exact-memory 1e+12 GiB is more than the ")) << beyond.err;
    EXPECT_TRUE(contains(beyond.err, " GiB this process can have (")) << beyond.err;
    EXPECT_TRUE(contains(beyond.err, "); the budget is ")) << beyond.err;
    // The exact values are those of a budget within the machine.
    EXPECT_EQ(beyond.out, within.out);
}

}  // namespace
}  // namespace sptrend::test_support
