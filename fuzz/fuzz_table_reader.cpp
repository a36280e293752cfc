// The command-line input: the first byte chooses a separator, an option set and a read
// block size, the rest is the data file; its last sixteen values choose a set of --strata
// options. The table is read whole from memory and again in
// blocks of that size through a stream (the blocks must not change it); the sample is
// prepared row by row as load_sample reads, and in ranges of lines of a few
// bytes on two threads, from memory and from a file read in windows of a few bytes, each
// of which must give the same sample or the same message. Either a DataError in the
// "FILE:" form or a sample whose sizes add up, with groups in 1..G, times ascending with
// events first (within each stratum, whose labels ascend), and the tie layout: the first row
// of a time holds its number of events, every other row 0.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_sample.h"
#include "cli/data_error.h"
#include "cli/table_reader.h"
#include "fuzz_checks.h"

using namespace sptrend::cli;
using sptrend_fuzz::require;

namespace {

// The strata of a column that is there in most inputs, of two columns with a missing value an
// error, and of few strata allowed, so that the strata past them are refused.
SampleOptions strata_option_set(uint8_t choice) {
    SampleOptions options;
    switch (choice % 4) {
        case 0:
            options.strata_columns = {"status"};
            break;
        case 1:
            options.strata_columns = {"group", "time"};
            options.missing = MissingRule::error;
            break;
        case 2:
            options.strata_columns = {"time"};
            options.max_strata = 3;
            break;
        case 3:
            options.strata_columns = {"centre"};
            options.order = std::vector<std::string>{"2", "1"};
            break;
    }
    return options;
}

SampleOptions option_set(uint8_t choice) {
    if (choice >= 240) return strata_option_set(choice);
    SampleOptions options;
    switch (choice % 6) {
        case 0:
            break;
        case 1:
            options.event = "2";
            break;
        case 2:
            options.order = std::vector<std::string>{"b", "a", "1"};
            break;
        case 3:
            options.scores = ScoreRule::values;
            options.missing = MissingRule::error;
            break;
        case 4:
            options.scores = ScoreRule::list;
            options.score_list = {0.0, 1.0, 4.0};
            break;
        case 5:
            options.time_column = "t";
            options.status_column = "t";
            options.event = "x";
            break;
    }
    return options;
}

void check_same_table(const Table& a, const Table& b) {
    require(
        a.header == b.header && a.line == b.line && a.separator == b.separator && a.columns.size() == b.columns.size(),
        "the stream read a different table");
    for (size_t c = 0; c < a.columns.size(); ++c) {
        require(a.columns[c].name == b.columns[c].name && a.columns[c].text == b.columns[c].text &&
                    a.columns[c].ends == b.columns[c].ends,
                "the stream read column " + a.columns[c].name + " differently");
    }
}

void check_same_sample(const PreparedSample& a, const PreparedSample& b) {
    const sptrend::SortedSample& s = a.sample;
    const sptrend::SortedSample& t = b.sample;
    require(s.N == t.N && s.G == t.G && s.group_size == t.group_size && s.group == t.group && s.status == t.status &&
                s.group_events == t.group_events,
            "the rows read one by one gave another sample");
    for (size_t i = 0; i < s.time.size(); ++i) {
        require(std::memcmp(&s.time[i], &t.time[i], sizeof(double)) == 0, "the rows read one by one gave other times");
    }
    require(a.group_labels == b.group_labels && a.group_scores == b.group_scores && a.group_events == b.group_events &&
                a.numeric_groups == b.numeric_groups && a.status_coding == b.status_coding &&
                a.rows_read == b.rows_read && a.rows_used == b.rows_used && a.warnings == b.warnings &&
                a.dropped.missing_time == b.dropped.missing_time &&
                a.dropped.missing_status == b.dropped.missing_status &&
                a.dropped.missing_group == b.dropped.missing_group && a.dropped.missing == b.dropped.missing &&
                a.dropped.not_in_order == b.dropped.not_in_order &&
                a.dropped.missing_stratum == b.dropped.missing_stratum && s.stratum_start == t.stratum_start &&
                a.stratum_labels.all() == b.stratum_labels.all(),
            "the rows read one by one gave another preparation");
}

void check_sample(const PreparedSample& result) {
    const sptrend::SortedSample& s = result.sample;
    const size_t N = static_cast<size_t>(s.N);
    const size_t G = static_cast<size_t>(s.G);
    require(s.N >= 1 && s.G >= 2, "a sample with N < 1 or G < 2");
    require(s.time.size() == N && s.status.size() == N && s.group.size() == N, "columns of a length other than N");
    require(s.group_size.size() == G && result.group_labels.size() == G && result.group_scores.size() == G &&
                result.group_events.size() == G,
            "per-group vectors of a length other than G");
    require(result.rows_used == N && result.rows_read == N + result.dropped.total(), "the row counts do not add up");
    const std::vector<int32_t>& start = s.stratum_start;
    require(start.empty() ||
                (start.size() == result.stratum_labels.size() + 1 && start.front() == 0 && start.back() == s.N &&
                 std::adjacent_find(start.begin(), start.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
                     start.end()),
            "strata that do not cover the rows, or an empty stratum");
    const std::vector<std::string> labels = result.stratum_labels.all();
    require(std::adjacent_find(labels.begin(), labels.end()) == labels.end(), "two strata of one label");
    // The first row of each stratum, where the times start again.
    std::vector<char> first_of_stratum(N, 0);
    for (size_t k = 0; k + 1 < start.size(); ++k) first_of_stratum[static_cast<size_t>(start[k])] = 1;
    std::vector<int32_t> size(G, 0), events(G, 0);
    for (size_t i = 0; i < N; ++i) {
        require(s.group[i] >= 1 && static_cast<size_t>(s.group[i]) <= G, "a group outside 1..G");
        require(s.status[i] == 0.0 || s.status[i] == 1.0, "a status other than 0 or 1");
        require(std::isfinite(s.time[i]) && s.time[i] >= 0.0 && !std::signbit(s.time[i]), "a time not >= +0");
        ++size[static_cast<size_t>(s.group[i] - 1)];
        events[static_cast<size_t>(s.group[i] - 1)] += s.status[i] == 1.0;
        if (i > 0 && !first_of_stratum[i]) {
            require(s.time[i - 1] <= s.time[i], "times not ascending");
            if (s.time[i - 1] == s.time[i]) require(s.status[i - 1] >= s.status[i], "a censoring before an event");
        }
    }
    require(size == s.group_size && events == result.group_events, "group sizes or events do not match the rows");
    for (int32_t n : size) require(n > 0, "an empty group");
    // The tie layout is that of one stratum's rows (the rows of a time run on into the next stratum).
    if (!start.empty()) return;
    for (size_t first = 0; first < N;) {
        size_t end = first;
        double tied = 0.0;
        while (end < N && s.time[end] == s.time[first]) tied += s.status[end++];
        require(sptrend::events_at_time(s, first) == tied, "the first row of a time does not count its events");
        for (size_t i = first + 1; i < end; ++i) {
            require(sptrend::events_at_time(s, i) == 0.0, "a later row of a time counts events");
        }
        first = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const SampleOptions options = option_set(choice);
    ReadOptions read_options;
    read_options.separator = static_cast<Separator>((choice / 6) % 5);
    read_options.columns = sample_columns(options);

    Table table;
    std::string failure;
    try {
        table = read_table_text(text, "in.csv", read_options);
    } catch (const DataError& error) {
        failure = error.what();
        require(failure.rfind("in.csv:", 0) == 0, "a message not in the FILE: form: " + failure);
    }
    std::istringstream stream{std::string(text)};
    try {
        ReadOptions in_blocks = read_options;
        in_blocks.block_size = 1 + (size - 1) % 7;
        const Table again = read_table(stream, "in.csv", in_blocks);
        require(failure.empty(), "the stream read a table the text did not: " + failure);
        check_same_table(table, again);
    } catch (const DataError& error) {
        require(error.what() == failure, "the stream failed differently: " + std::string(error.what()));
    }
    std::string streamed_failure;
    std::optional<PreparedSample> streamed;
    try {
        streamed = load_sample_text(text, "in.csv", read_options.separator, options);
    } catch (const DataError& error) {
        streamed_failure = error.what();
    }
    std::string ranged_failure;
    std::optional<PreparedSample> ranged;
    try {
        ranged = load_sample_text(text, "in.csv", read_options.separator, options, LoadThreads{2, 1 + size % 13});
    } catch (const DataError& error) {
        ranged_failure = error.what();
    }
    require(ranged_failure == streamed_failure, "the rows read in ranges failed differently: " + ranged_failure);
    if (ranged && streamed) check_same_sample(*ranged, *streamed);
    // The same from a file read in windows of a few bytes.
    const int fd = ::memfd_create("in.csv", 0);
    if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        ::lseek(fd, 0, SEEK_SET);
        std::string windowed_failure;
        std::optional<PreparedSample> windowed;
        try {
            windowed =
                load_sample(fd, "in.csv", read_options.separator, options, LoadThreads{2, 1 + size % 5, 1 + size % 23});
        } catch (const DataError& error) {
            windowed_failure = error.what();
        }
        require(windowed_failure == streamed_failure,
                "the rows read in windows failed differently: " + windowed_failure);
        if (windowed && streamed) check_same_sample(*windowed, *streamed);
    }
    if (fd >= 0) ::close(fd);
    // A table with a UTF-16 byte order mark the sample's readers convert whole first, where
    // the table's reader, which may be reading a pipe, refuses it.
    const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
    if (!failure.empty()) {
        require(utf16 || (!streamed && streamed_failure == failure), "the rows read one by one failed differently");
        return 0;
    }
    for (const auto& column : table.columns) require(column.size() == table.rows(), "a column of another length");
    if (streamed) {
        check_sample(*streamed);
    } else {
        require(streamed_failure.rfind("in.csv:", 0) == 0, "a message not in the FILE: form: " + streamed_failure);
    }
    return 0;
}
