// Tests of the command-line sample: status codings, missing values, numeric and text
// groups with an order, scores, the sort and tie layout (and its independence of the rows'
// order), every error with the words that locate and fix it, and three real data sets
// whose counts were taken once with R.
#include "cli/cli_sample.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/data_error.h"
#include "cli/table_reader.h"

namespace sptrend::cli {
namespace {

void expect_same(const PreparedSample& a, const PreparedSample& b) {
    EXPECT_EQ(a.sample.N, b.sample.N);
    EXPECT_EQ(a.sample.G, b.sample.G);
    EXPECT_EQ(a.sample.group_size, b.sample.group_size);
    EXPECT_EQ(a.sample.time, b.sample.time);
    EXPECT_EQ(a.sample.status, b.sample.status);
    EXPECT_EQ(a.sample.group, b.sample.group);
    EXPECT_EQ(a.group_labels, b.group_labels);
    EXPECT_EQ(a.group_scores, b.group_scores);
    EXPECT_EQ(a.group_events, b.group_events);
    EXPECT_EQ(a.numeric_groups, b.numeric_groups);
    EXPECT_EQ(a.status_coding, b.status_coding);
    EXPECT_EQ(a.rows_read, b.rows_read);
    EXPECT_EQ(a.rows_used, b.rows_used);
    EXPECT_EQ(a.dropped.missing_time, b.dropped.missing_time);
    EXPECT_EQ(a.dropped.missing_status, b.dropped.missing_status);
    EXPECT_EQ(a.dropped.missing_group, b.dropped.missing_group);
    EXPECT_EQ(a.dropped.missing, b.dropped.missing);
    EXPECT_EQ(a.dropped.not_in_order, b.dropped.not_in_order);
    EXPECT_EQ(a.warnings, b.warnings);
    EXPECT_EQ(a.notes, b.notes);
    ASSERT_EQ(a.status_values.size(), b.status_values.size());
    for (size_t k = 0; k < a.status_values.size(); ++k) {
        EXPECT_EQ(a.status_values[k].value, b.status_values[k].value);
        EXPECT_EQ(a.status_values[k].event, b.status_values[k].event);
        EXPECT_EQ(a.status_values[k].rows, b.status_values[k].rows);
    }
    EXPECT_EQ(a.status_unlisted_rows, b.status_unlisted_rows);
    EXPECT_EQ(a.sample.stratum_start, b.sample.stratum_start);
    EXPECT_EQ(a.stratum_labels.all(), b.stratum_labels.all());
    EXPECT_EQ(a.dropped.missing_stratum, b.dropped.missing_stratum);
}

// The sample of `text`, read in one pass two ways: from the bytes in memory, and from a
// file in blocks as load_sample reads one. The two must give the same sample or the same
// message, which is thrown again here.
PreparedSample prepare(std::string_view text, const SampleOptions& options = {}) {
    std::optional<PreparedSample> whole, streamed;
    std::string whole_error = "(none)", streamed_error = "(none)";
    try {
        whole = load_sample_text(text, "data.csv", Separator::detect, options);
    } catch (const DataError& error) {
        whole_error = error.what();
    }
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (!file) return whole ? std::move(*whole) : PreparedSample{};
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fflush(file);
    ::lseek(::fileno(file), 0, SEEK_SET);
    try {
        streamed = load_sample(::fileno(file), "data.csv", Separator::detect, options);
    } catch (const DataError& error) {
        streamed_error = error.what();
    }
    EXPECT_EQ(streamed_error, whole_error);
    if (whole && streamed) expect_same(*whole, *streamed);
    // Read in ranges of a few bytes on three threads, from memory and from a file in windows
    // of a few bytes: the same sample or the same message.
    for (size_t range_bytes : {1, 5, 16}) {
        // Windows of a few bytes for a small file; a long one is read in about seven.
        const std::vector<size_t> windows =
            text.size() < 4096 ? std::vector<size_t>{0, 7, 64} : std::vector<size_t>{0, text.size() / 7 + 1};
        for (size_t window_bytes : windows) {
            LoadThreads threads{3, range_bytes, window_bytes};
            std::string ranged_error = "(none)";
            try {
                std::optional<PreparedSample> ranged;
                if (window_bytes == 0) {
                    ranged = load_sample_text(text, "data.csv", Separator::detect, options, threads);
                } else {
                    ::lseek(::fileno(file), 0, SEEK_SET);
                    ranged = load_sample(::fileno(file), "data.csv", Separator::detect, options, threads);
                }
                if (whole) expect_same(*whole, *ranged);
            } catch (const DataError& error) {
                ranged_error = error.what();
            }
            EXPECT_EQ(ranged_error, whole_error)
                << "in ranges of " << range_bytes << " bytes, windows of " << window_bytes;
        }
    }
    std::fclose(file);
    if (!whole) throw DataError(whole_error);
    return std::move(*whole);
}

// The message of the DataError that preparing `text` throws ("" when none).
std::string error_of(std::string_view text, const SampleOptions& options = {}) {
    try {
        prepare(text, options);
    } catch (const DataError& error) {
        return error.what();
    }
    return "";
}

// A file of the given status values, row i at time i + 1, groups alternating 1 and 2, so the
// sorted sample keeps the rows' order.
std::string status_file(const std::vector<std::string>& status) {
    std::string text = "time,status,group\n";
    for (size_t i = 0; i < status.size(); ++i) {
        text += std::to_string(i + 1) + "," + status[i] + "," + std::to_string(1 + i % 2) + "\n";
    }
    return text;
}

struct CodingCase {
    std::vector<std::string> status;
    std::optional<std::string> event;
    StatusCoding coding;
    std::vector<double> events;
};

TEST(CliSample, ReadsEachStatusCoding) {
    const std::vector<CodingCase> cases = {
        {{"0", "1", "1", "0"}, {}, StatusCoding::zero_one, {0, 1, 1, 0}},
        {{"1", "2", "2", "1"}, {}, StatusCoding::one_two, {0, 1, 1, 0}},
        {{"1", "1", "1"}, {}, StatusCoding::zero_one, {1, 1, 1}},
        {{"0", "0"}, {}, StatusCoding::zero_one, {0, 0}},
        {{"2", "2"}, {}, StatusCoding::one_two, {1, 1}},
        {{"1.0", "0.00", "1e0", "+0"}, {}, StatusCoding::zero_one, {1, 0, 1, 0}},
        {{"2.0", "1.", "\"2\""}, {}, StatusCoding::one_two, {1, 0, 1}},
        {{"TRUE", "FALSE", "true", "False"}, {}, StatusCoding::logical, {1, 0, 1, 0}},
        {{"T", "f", "t", "F"}, {}, StatusCoding::logical, {1, 0, 1, 0}},
        {{"0", "1", "2", "2"}, "2", StatusCoding::event_value, {0, 0, 1, 1}},
        {{"0", "2.0", "1", "2"}, "2", StatusCoding::event_value, {0, 1, 0, 1}},
        {{"dead", "alive", "Dead", "dead"}, "dead,Dead", StatusCoding::event_value, {1, 0, 1, 1}},
        {{"1", "2", "3"}, "1", StatusCoding::event_value, {1, 0, 0}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(status_file(test.status));
        SampleOptions options;
        options.event = test.event;
        const PreparedSample result = prepare(status_file(test.status), options);
        EXPECT_EQ(result.status_coding, test.coding);
        EXPECT_EQ(result.sample.status, test.events);
    }
}

struct ErrorCase {
    const char* what;
    std::string text;
    SampleOptions options;
    std::vector<std::string> expected;  // parts of the message
};

SampleOptions with_event(std::string event) {
    SampleOptions options;
    options.event = std::move(event);
    return options;
}

SampleOptions with_order(std::vector<std::string> order) {
    SampleOptions options;
    options.order = std::move(order);
    return options;
}

SampleOptions with_scores(ScoreRule rule, std::vector<double> list = {}) {
    SampleOptions options;
    options.scores = rule;
    options.score_list = std::move(list);
    return options;
}

SampleOptions missing_error() {
    SampleOptions options;
    options.missing = MissingRule::error;
    return options;
}

SampleOptions group_column(std::string name) {
    SampleOptions options;
    options.group_column = std::move(name);
    return options;
}

TEST(CliSample, ReportsEachErrorWhereItIs) {
    const std::string two_groups = "time,status,group\n1,1,a\n2,0,b\n3,1,a\n";
    const std::vector<ErrorCase> cases = {
        {"a status value outside every coding",
         status_file({"1", "2", "3", "1"}),
         {},
         {"data.csv:4: ", "column \"status\": \"3\" is not a status code (found 1, 2, 3;", "use --event"}},
        {"0, 1 and 2 without --event", status_file({"2", "1", "0"}), {}, {"data.csv:4: ", "\"0\"", "found 0, 1, 2"}},
        {"logical mixed with numbers", status_file({"TRUE", "0"}), {}, {"data.csv:3: ", "\"0\"", "--event"}},
        {"text status", status_file({"1", "x"}), {}, {"data.csv:3: ", "\"x\" is not a status code"}},
        {"an event value no row has",
         status_file({"0", "1"}),
         with_event("2"),
         {"data.csv:1: ", "no row has the event value \"2\" (found 0, 1)", "--event"}},
        {"a negative time", "time,status,group\n1,1,1\n-2,1,2\n", {}, {"data.csv:3: ", "\"-2\" is not a time", ">= 0"}},
        {"a time that is text", "time,status,group\n1,1,1\n\n1d,1,2\n", {}, {"data.csv:4: ", "\"1d\" is not a time"}},
        {"an infinite time", "time,status,group\ninf,1,1\n", {}, {"data.csv:2: ", "\"inf\" is not a time", "finite"}},
        {"a time out of range", "time,status,group\n1e999,1,1\n", {}, {"data.csv:2: ", "\"1e999\""}},
        {"a missing column",
         "time,status,ecog\n1,1,1\n",
         {},
         {"data.csv:1: ", "no column \"group\" for the group", "\"time\", \"status\", \"ecog\"", "--group"}},
        {"a missing status column", "time,dead,group\n1,1,1\n", {}, {"no column \"status\"", "--status"}},
        {"the file's own fault before a value's, wherever it stands",
         "time,status,group\n-1,1,1\n2,1\n",
         {},
         {"data.csv:3: ", "2 fields where the header has 3"}},
        {"the file's own fault before a missing column",
         "time,status,ecog\n1,1,1\n2,\"1\n",
         {},
         {"data.csv:3: ", "quoted field", "not closed"}},
        {"a missing value with --missing error",
         "time,status,group\n1,1,1\n2,NA,2\n",
         missing_error(),
         {"data.csv:3: ", "column \"status\"", "missing (\"NA\")", "--missing drop"}},
        {"text groups without an order",
         "time,status,g\n1,1,low\n2,1,high\n3,0,medium\n",
         group_column("g"),
         {"data.csv:1: ", "column \"g\": the groups are text (high, low, medium)", "--order"}},
        {"a listed group with no rows",
         two_groups,
         with_order({"a", "c", "b"}),
         {"data.csv:1: ", "no row is in group \"c\", which --order lists", "(the groups are a, b)"}},
        {"a group listed twice", two_groups, with_order({"a", "b", "a"}), {"--order lists group \"a\" twice"}},
        {"a numeric group listed twice in two spellings",
         "time,status,group\n1,1,1\n2,1,2\n",
         with_order({"1", "2", "1.0"}),
         {"--order lists group \"1\" twice"}},
        {"one group", "time,status,group\n1,1,7\n2,0,7.0\n", {}, {"only one group (\"7\")", "two or more"}},
        {"one group listed", two_groups, with_order({"b"}), {"only one group (\"b\")", "--order"}},
        {"no complete row", "time,status,group\nNA,1,1\n2,.,2\n", {}, {"no row has a time", "2 rows read"}},
        {"dose scores of text groups",
         two_groups,
         [] {
             SampleOptions options = with_order({"a", "b"});
             options.scores = ScoreRule::values;
             return options;
         }(),
         {"--scores values needs numeric groups"}},
        {"a score list of the wrong length",
         "time,status,group\n1,1,1\n2,1,2\n3,1,3\n",
         with_scores(ScoreRule::list, {1, 2}),
         {"data.csv: ", "--scores gives 2 scores for 3 groups (1, 2, 3)"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string message = error_of(test.text, test.options);
        ASSERT_FALSE(message.empty()) << "no error";
        for (const auto& part : test.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST(CliSample, DropsRowsWithMissingValuesAndCountsThemPerColumn) {
    const std::string text =
        "time,status,group,other\n"
        "1,1,1,NA\n"    // used: a missing value in a column not used
        "NA,1,1,x\n"    // time
        ",NA,2,x\n"     // time and status
        "3,.,2,x\n"     // status
        "4,1,NaN,x\n"   // group
        "5,0,\"\",x\n"  // group (quoted empty)
        "6,1,2,x\n";
    const PreparedSample result = prepare(text);
    EXPECT_EQ(result.rows_read, 7u);
    EXPECT_EQ(result.rows_used, 2u);
    EXPECT_EQ(result.dropped.missing_time, 2u);
    EXPECT_EQ(result.dropped.missing_status, 2u);
    EXPECT_EQ(result.dropped.missing_group, 2u);
    EXPECT_EQ(result.dropped.missing, 5u);
    EXPECT_EQ(result.dropped.total(), 5u);
    EXPECT_EQ(result.sample.time, (std::vector<double>{1, 6}));
}

TEST(CliSample, OrdersNumericGroupsByValueAndKeepsTheirSpelling) {
    const std::string text = "time,status,dose\n1,1,10\n2,1,0.5\n3,0,9\n4,1,10.0\n5,1,0.50\n";
    const PreparedSample result = prepare(text, group_column("dose"));
    EXPECT_TRUE(result.numeric_groups);
    EXPECT_EQ(result.group_labels, (std::vector<std::string>{"0.5", "9", "10"}));
    EXPECT_EQ(result.sample.group, (std::vector<int32_t>{3, 1, 2, 3, 1}));
    EXPECT_EQ(result.sample.group_size, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(result.group_events, (std::vector<int32_t>{2, 0, 2}));
    ASSERT_EQ(result.warnings.size(), 2u);
    EXPECT_NE(result.warnings[0].find("\"0.50\" and \"0.5\" are one group"), std::string::npos) << result.warnings[0];
}

TEST(CliSample, OrderSelectsAndOrdersGroups) {
    const std::string text = "time,status,g\n1,1,high\n2,1,low\n3,0,medium\n4,1,none\n5,1,low\n";
    SampleOptions options = with_order({"low", "medium", "high"});
    options.group_column = "g";
    const PreparedSample result = prepare(text, options);
    EXPECT_FALSE(result.numeric_groups);
    EXPECT_EQ(result.group_labels, (std::vector<std::string>{"low", "medium", "high"}));
    EXPECT_EQ(result.sample.group, (std::vector<int32_t>{3, 1, 2, 1}));
    EXPECT_EQ(result.dropped.not_in_order, 1u);
    EXPECT_EQ(result.rows_used, 4u);

    // Numeric groups: the order matches by value, the labels stay as the file writes them.
    const PreparedSample numeric =
        prepare("time,status,group\n1,1,1\n2,1,2.0\n3,1,3\n4,0,2\n", with_order({"2", "1.0"}));
    EXPECT_EQ(numeric.group_labels, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(numeric.sample.group, (std::vector<int32_t>{2, 1, 1}));
    EXPECT_EQ(numeric.dropped.not_in_order, 1u);
}

TEST(CliSample, GivesTheScoresAsAsked) {
    const std::string text = "time,status,dose\n1,1,0.5\n2,1,2\n3,0,1\n";
    struct Case {
        ScoreRule rule;
        std::vector<double> list;
        std::vector<double> scores;
    };
    for (const auto& test : std::vector<Case>{{ScoreRule::equal, {}, {0, 1, 2}},
                                              {ScoreRule::values, {}, {0.5, 1, 2}},
                                              {ScoreRule::list, {-1, 0, 4.5}, {-1, 0, 4.5}}}) {
        SampleOptions options = with_scores(test.rule, test.list);
        options.group_column = "dose";
        EXPECT_EQ(prepare(text, options).group_scores, test.scores);
    }
}

// A hand-laid example of the sort and the tie layout: events before censorings at a time,
// then by group; the number of events on the first row of each time, 0 elsewhere.
TEST(CliSample, SortsByTimeWithEventsFirstAndLaysOutTies) {
    const std::string text =
        "time,status,group\n"
        "3,0,1\n4,1,2\n1,0,1\n1,1,2\n2,0,2\n1,1,1\n3,1,2\n0,1,1\n-0,0,2\n";
    const PreparedSample result = prepare(text);
    const SortedSample& s = result.sample;
    EXPECT_EQ(s.N, 9);
    EXPECT_EQ(s.G, 2);
    EXPECT_EQ(s.time, (std::vector<double>{0, 0, 1, 1, 1, 2, 3, 3, 4}));
    EXPECT_EQ(s.status, (std::vector<double>{1, 0, 1, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(s.group, (std::vector<int32_t>{1, 2, 1, 2, 1, 2, 2, 1, 2}));
    std::vector<double> events;
    for (size_t i = 0; i < s.time.size(); ++i) events.push_back(events_at_time(s, i));
    EXPECT_EQ(events, (std::vector<double>{1, 0, 2, 0, 0, 0, 1, 0, 1}));
    EXPECT_FALSE(std::signbit(s.time[1])) << "-0 kept its sign";
    EXPECT_EQ(s.group_size, (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(result.group_events, (std::vector<int32_t>{2, 3}));
}

// Many rows against a plain sort of (time, censored, group): times with every byte of
// their bits in use and times that tie, more than 128 groups (a key of two bytes), so that
// the radix sort partitions on every byte and finishes buckets large and small; and rows
// enough for the sample to be formed in blocks side by side, with times across their ends.
TEST(CliSample, SortsManyRowsAsAPlainSortDoes) {
    std::mt19937 random(11);
    struct Row {
        double time;
        int censored;
        int32_t group;
    };
    std::vector<Row> rows;
    std::string text = "time,status,group\n";
    constexpr int groups = 300;
    for (int i = 0; i < 200000; ++i) {
        const double time =
            random() % 3 == 0 ? std::ldexp(static_cast<double>(random()), -20) : static_cast<double>(random() % 50);
        const int status = static_cast<int>(random() % 2);
        const int32_t group = 1 + static_cast<int32_t>(random() % groups);
        rows.push_back(Row{time, 1 - status, group});
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g,%d,%d\n", time, status, group);
        text += buffer;
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.time != b.time) return a.time < b.time;
        if (a.censored != b.censored) return a.censored < b.censored;
        return a.group < b.group;
    });
    const SortedSample s = prepare(text).sample;
    ASSERT_EQ(s.N, static_cast<int32_t>(rows.size()));
    ASSERT_EQ(s.G, groups);
    size_t wrong = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        wrong += s.time[i] != rows[i].time || s.status[i] != 1.0 - rows[i].censored || s.group[i] != rows[i].group;
    }
    EXPECT_EQ(wrong, 0u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool first = i == 0 || s.time[i - 1] != s.time[i];
        double events = 0.0;
        for (size_t j = i; first && j < rows.size() && s.time[j] == s.time[i]; ++j) events += s.status[j];
        if (events_at_time(s, i) != events) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "rows with a wrong tie count";
}

// Shuffled rows give the identical sample, bit for bit, whatever the spellings of equal
// values (a time 0 and -0, a group 2 and 2.0) and however the ties fall.
TEST(CliSample, TheRowsOrderDoesNotChangeTheSample) {
    std::vector<std::string> rows;
    std::mt19937 random(7);
    const char* times[] = {"0", "-0", "1", "1.0", "2.5", "4", "4e0", "10"};
    const char* groups[] = {"1", "2", "2.0", "3", "10"};
    for (int i = 0; i < 60; ++i) {
        rows.push_back(std::string(times[random() % 8]) + "," + std::to_string(random() % 2) + "," +
                       groups[random() % 5] + "\n");
    }
    auto sample_of = [](const std::vector<std::string>& lines) {
        std::string text = "time,status,group\n";
        for (const auto& line : lines) text += line;
        return prepare(text);
    };
    const PreparedSample reference = sample_of(rows);
    EXPECT_EQ(reference.group_labels, (std::vector<std::string>{"1", "2", "3", "10"}));
    for (int trial = 0; trial < 5; ++trial) {
        std::shuffle(rows.begin(), rows.end(), random);
        const PreparedSample result = sample_of(rows);
        EXPECT_EQ(result.group_labels, reference.group_labels);
        EXPECT_EQ(result.sample.time, reference.sample.time);
        for (double t : result.sample.time) EXPECT_FALSE(std::signbit(t));
        EXPECT_EQ(result.sample.status, reference.sample.status);
        EXPECT_EQ(result.sample.group, reference.sample.group);
        EXPECT_EQ(result.sample.group_size, reference.sample.group_size);
        EXPECT_EQ(result.group_events, reference.group_events);
        EXPECT_EQ(result.warnings, reference.warnings);
    }
}

// The real data sets, read the way the command line reads them (from a descriptor); the
// counts come from R's table() and tapply() on the rows read.csv gives.
TEST(CliSample, RealDataSets) {
    struct Case {
        const char* file;
        SampleOptions options;
        size_t read, used;
        DroppedRows dropped;
        std::vector<std::string> labels;
        std::vector<int32_t> sizes, events;
        StatusCoding coding;
    };
    auto options = [](std::string group, std::optional<std::string> event,
                      std::optional<std::vector<std::string>> order) {
        SampleOptions o;
        o.group_column = std::move(group);
        o.event = std::move(event);
        o.order = std::move(order);
        return o;
    };
    const std::vector<Case> cases = {
        {"lung.csv",
         options("ph.ecog", {}, {}),
         228,
         227,
         {0, 0, 1, 1, 0, {}},
         {"0", "1", "2", "3"},
         {63, 113, 50, 1},
         {37, 82, 44, 1},
         StatusCoding::one_two},
        {"veteran.csv",
         options("celltype", {}, std::vector<std::string>{"squamous", "smallcell", "adeno", "large"}),
         137,
         137,
         {},
         {"squamous", "smallcell", "adeno", "large"},
         {35, 48, 27, 27},
         {31, 45, 26, 26},
         StatusCoding::zero_one},
        {"pbc.csv",
         options("stage", "2", {}),
         418,
         412,
         {0, 0, 6, 6, 0, {}},
         {"1", "2", "3", "4"},
         {21, 92, 155, 144},
         {2, 23, 48, 84},
         StatusCoding::event_value},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        const std::string path = std::string(SPTREND_SOURCE_DIR) + "/examples/" + test.file;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        const PreparedSample result = load_sample(fd, test.file, Separator::detect, test.options);
        ::close(fd);
        EXPECT_EQ(result.rows_read, test.read);
        EXPECT_EQ(result.rows_used, test.used);
        EXPECT_EQ(result.dropped.missing_group, test.dropped.missing_group);
        EXPECT_EQ(result.dropped.total(), test.dropped.total());
        EXPECT_EQ(result.group_labels, test.labels);
        EXPECT_EQ(result.sample.group_size, test.sizes);
        EXPECT_EQ(result.group_events, test.events);
        EXPECT_EQ(result.status_coding, test.coding);
        EXPECT_EQ(result.sample.N, static_cast<int32_t>(test.used));
        EXPECT_TRUE(std::is_sorted(result.sample.time.begin(), result.sample.time.end()));

        // Read whole and in ranges of lines on four threads, the file gives the same sample.
        for (size_t window : {size_t{4096}, size_t{1} << 26}) {
            const LoadThreads threads{4, 1024, window};
            const int again = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(again, 0) << path;
            const std::optional<PreparedSample> ranged =
                load_sample_in_ranges(again, test.file, Separator::detect, test.options, threads);
            ::close(again);
            ASSERT_TRUE(ranged.has_value()) << "the ranges did not serve for " << test.file;
            expect_same(*ranged, result);
        }
    }
    // pbc's status without --event: 0, 1 and 2 fit no coding, read in one pass or in ranges.
    const std::string path = std::string(SPTREND_SOURCE_DIR) + "/examples/pbc.csv";
    for (int threads : {1, 4}) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        try {
            load_sample(fd, "pbc.csv", Separator::detect, options("stage", {}, {}), LoadThreads{threads, 1024, 4096});
            ADD_FAILURE() << "pbc's status read without --event";
        } catch (const DataError& error) {
            EXPECT_NE(std::string(error.what())
                          .find("pbc.csv:3: column \"status\": \"0\" is not a status code (found 0, 1, 2;"),
                      std::string::npos)
                << error.what();
        }
        ::close(fd);
    }
}

// A sample large enough for the rows to be sorted side by side, with a first pass of its
// own over the leading byte: the same sample on four threads as on one, and sorted. Times
// in quarters with many ties (one time on 20000 rows, across several pieces of rows), both
// statuses, six groups, and a few rows with a missing value, which close up the ranges'
// rooms.
TEST(CliSample, ALargeSampleSortedSideBySideIsTheSampleOfOneThread) {
    std::mt19937_64 random(3);
    std::string text = "time,status,group\n";
    for (int i = 0; i < 150000; ++i) {
        const bool missing = random() % 1000 == 0;
        const double time = i % 7 == 0 && i < 140000 ? 2500.25 : static_cast<double>(random() % 40000) / 4.0;
        text += missing ? std::string("NA") : std::to_string(time);
        text += random() % 3 == 0 ? ",0," : ",1,";
        text += std::to_string(1 + random() % 6) + "\n";
    }
    const PreparedSample one = load_sample_text(text, "data.csv", Separator::detect, {}, LoadThreads{1});
    const std::optional<PreparedSample> ranged =
        load_sample_text_in_ranges(text, "data.csv", Separator::detect, {}, LoadThreads{4, size_t{1} << 16});
    ASSERT_TRUE(ranged.has_value()) << "the ranges did not serve";
    const PreparedSample& four = *ranged;
    EXPECT_GT(one.dropped.missing, 0u);
    expect_same(four, one);
    EXPECT_TRUE(std::is_sorted(one.sample.time.begin(), one.sample.time.end()));
    for (size_t i = 1; i < one.sample.time.size(); ++i) {
        // Within a time, events come first.
        if (one.sample.time[i] == one.sample.time[i - 1]) {
            ASSERT_LE(one.sample.status[i], one.sample.status[i - 1]) << i;
        }
    }
    // The first row of a time holds its events, every other row 0.
    const auto& s = four.sample;
    for (size_t first = 0, last = 0; first < s.time.size(); first = last) {
        double events = 0.0;
        for (last = first; last < s.time.size() && s.time[last] == s.time[first]; ++last) events += s.status[last];
        ASSERT_EQ(events_at_time(s, first), events) << first;
        for (size_t i = first + 1; i < last; ++i) ASSERT_EQ(events_at_time(s, i), 0.0) << i;
    }
}

// A stratum is its value's text: texts that read as one integer ("1", "01", "1.0", "+1") are
// strata of their own, whether the value is a plain integer or not, and plain integers met
// again (here in a later row) are the stratum they were.
TEST(CliSample, IntegerStrataAreTheirText) {
    SampleOptions options;
    options.group_column = "arm";
    options.strata_columns = {"pair"};
    const std::string text =
        "time,status,arm,pair\n1,1,0,1\n2,1,1,01\n3,1,0,1.0\n4,0,1,+1\n5,1,0,2097152\n6,1,1,0\n7,1,1,1\n"
        "8,0,0,2097152\n9,1,1,0\n";
    const PreparedSample prepared = load_sample_text(text, "data.csv", Separator::detect, options);
    EXPECT_EQ(prepared.stratum_labels.all(),
              (std::vector<std::string>{"pair=0", "pair=+1", "pair=01", "pair=1", "pair=1.0", "pair=2097152"}));
    EXPECT_EQ(prepared.sample.stratum_start, (std::vector<int32_t>{0, 2, 3, 4, 6, 7, 9}));
    options.max_strata = 5;
    EXPECT_THROW(load_sample_text(text, "data.csv", Separator::detect, options), DataError);
}

// With --strata each stratum's rows are together, in the strata's sorted order, each sorted by
// time on its own; a row without a stratum value is dropped and counted; and the order of the
// rows in the file changes nothing.
TEST(CliSample, StrataHoldTheirRowsSortedWhateverTheRowsOrder) {
    const std::vector<std::string> rows = {"5,1,0,b", "6,0,1,b", "2,1,0,10", "3,1,1,10", "4,0,0,NA",
                                           "7,1,1,9", "8,1,0,9", "9,1,0,a",  "1,0,1,a",  "11,1,0,a"};
    SampleOptions options;
    options.group_column = "arm";
    options.strata_columns = {"centre"};
    auto load = [&options](const std::vector<std::string>& lines) {
        std::string text = "time,status,arm,centre\n";
        for (const std::string& line : lines) text += line + "\n";
        return load_sample_text(text, "data.csv", Separator::detect, options);
    };
    const PreparedSample prepared = load(rows);
    EXPECT_EQ(prepared.stratum_labels.all(),
              (std::vector<std::string>{"centre=9", "centre=10", "centre=a", "centre=b"}));
    EXPECT_EQ(prepared.sample.stratum_start, (std::vector<int32_t>{0, 2, 4, 7, 9}));
    EXPECT_EQ(prepared.dropped.missing_stratum, std::vector<size_t>{1});
    EXPECT_EQ(prepared.rows_used, 9u);
    const std::vector<double> times(prepared.sample.time.begin(), prepared.sample.time.end());
    EXPECT_EQ(times, (std::vector<double>{7, 8, 2, 3, 1, 9, 11, 5, 6}));
    const std::vector<int32_t> groups(prepared.sample.group.begin(), prepared.sample.group.end());
    EXPECT_EQ(groups, (std::vector<int32_t>{2, 1, 1, 2, 2, 1, 1, 1, 2}));

    std::vector<std::string> reversed(rows.rbegin(), rows.rend());
    const PreparedSample other = load(reversed);
    EXPECT_EQ(other.stratum_labels.all(), prepared.stratum_labels.all());
    EXPECT_EQ(other.sample.stratum_start, prepared.sample.stratum_start);
    EXPECT_EQ(std::vector<double>(other.sample.time.begin(), other.sample.time.end()), times);
    EXPECT_EQ(std::vector<int32_t>(other.sample.group.begin(), other.sample.group.end()), groups);
    EXPECT_EQ(std::vector<double>(other.sample.status.begin(), other.sample.status.end()),
              std::vector<double>(prepared.sample.status.begin(), prepared.sample.status.end()));
}

// A stratified file read in ranges of lines gives the single pass's sample: each range numbers
// the strata it meets on its own, and the joined builder numbers them again in the file's order
// of first appearance before they take their sorted order. Two --strata columns whose values
// recur across the ranges, missing values in each, a group left out by --order (its rows'
// strata, met only there, are none), and the errors the ranges leave to the single pass:
// --missing error on a stratum column, and more strata than --max-strata, met in a late range.
TEST(CliSample, StrataReadInRangesAreTheStrataOfOnePass) {
    std::mt19937_64 random(24);
    std::string text = "time,status,group,centre,sex\n";
    for (int i = 0; i < 3000; ++i) {
        const int group = 1 + static_cast<int>(random() % 4);
        text += std::to_string(1 + random() % 300) + (random() % 10 < 7 ? ",1," : ",0,") + std::to_string(group) + ",";
        // Centre 11 only in rows of group 4, which --order leaves out.
        text += random() % 50 == 0 ? std::string("NA") : group == 4 && i % 5 == 0 ? "11" : std::to_string(1 + i % 10);
        text += random() % 40 == 0 ? ",\n" : random() % 2 == 0 ? ",f\n" : ",m\n";
    }
    SampleOptions options;
    options.strata_columns = {"centre", "sex"};
    const PreparedSample whole = prepare(text, options);
    EXPECT_EQ(whole.stratum_labels.size(), 22u);
    EXPECT_EQ(whole.stratum_labels[0], "centre=1, sex=f");
    EXPECT_EQ(whole.stratum_labels[whole.stratum_labels.size() - 1], "centre=11, sex=m");
    EXPECT_GT(whole.dropped.missing_stratum[0], 0u);
    EXPECT_GT(whole.dropped.missing_stratum[1], 0u);
    for (const LoadThreads threads : {LoadThreads{2, 64}, LoadThreads{4, 1024}}) {
        const std::optional<PreparedSample> ranged =
            load_sample_text_in_ranges(text, "data.csv", Separator::detect, options, threads);
        ASSERT_TRUE(ranged.has_value()) << "the ranges did not serve";
        expect_same(*ranged, whole);
    }

    SampleOptions ordered = options;
    ordered.order = std::vector<std::string>{"3", "1", "2"};
    const PreparedSample three = prepare(text, ordered);
    EXPECT_EQ(three.stratum_labels.size(), 20u);
    EXPECT_GT(three.dropped.not_in_order, 0u);
    const std::optional<PreparedSample> ranged =
        load_sample_text_in_ranges(text, "data.csv", Separator::detect, ordered, LoadThreads{4, 256});
    ASSERT_TRUE(ranged.has_value());
    expect_same(*ranged, three);

    SampleOptions strict = options;
    strict.missing = MissingRule::error;
    EXPECT_NE(error_of(text, strict).find(": the value is missing"), std::string::npos);
    // 20 strata are met by line 21; the 22nd, centre=11, first on a later line.
    SampleOptions few = options;
    few.max_strata = 21;
    const std::string message = error_of(text, few);
    EXPECT_NE(message.find("more than 21 strata (--max-strata 21)"), std::string::npos) << message;
    EXPECT_EQ(message.find("data.csv:2: "), std::string::npos) << message;
    EXPECT_FALSE(load_sample_text_in_ranges(text, "data.csv", Separator::detect, few, LoadThreads{4, 256}));
    few.max_strata = 22;
    EXPECT_EQ(error_of(text, few), "");
}

// Strata of one column, whose values of up to eight bytes a builder finds by their bytes: values
// of every length from one byte to past eight, many of them, so that they meet in the builder's
// places for them, give the same strata read in ranges as in one pass, and as the values'
// order says. A value that reads as NaN sorts as text, after the numbers.
TEST(CliSample, StrataOfOneColumnOfValuesLongAndShort) {
    std::mt19937_64 random(7);
    std::string text = "time,status,group,site\n";
    std::vector<std::string> values = {"nan", "-0", "0", "a", "1e300", "centre-long-name"};
    for (int k = 0; k < 300; ++k)
        values.push_back(std::string(1 + k % 11, static_cast<char>('b' + k % 20)) + std::to_string(k));
    for (int i = 0; i < 4000; ++i) {
        text += std::to_string(1 + random() % 500) + (random() % 3 ? ",1," : ",0,") + std::to_string(1 + random() % 3) +
                "," + values[random() % values.size()] + "\n";
    }
    SampleOptions options;
    options.strata_columns = {"site"};
    const PreparedSample whole = prepare(text, options);
    const std::vector<std::string> labels = whole.stratum_labels.all();
    ASSERT_EQ(labels.size(), values.size());
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 5),
              (std::vector<std::string>{"site=-0", "site=0", "site=1e300", "site=a", "site=b0"}));
    // After the three numbers, the text in byte order, "nan" among it.
    EXPECT_TRUE(std::is_sorted(labels.begin() + 3, labels.end()));
    EXPECT_TRUE(std::binary_search(labels.begin() + 3, labels.end(), "site=nan"));
    const std::optional<PreparedSample> ranged =
        load_sample_text_in_ranges(text, "data.csv", Separator::detect, options, LoadThreads{4, 512});
    ASSERT_TRUE(ranged.has_value());
    expect_same(*ranged, whole);
}

}  // namespace
}  // namespace sptrend::cli
