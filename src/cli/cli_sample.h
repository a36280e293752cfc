// Prepares the analysis sample from the columns of a data table: parses the time, status
// and group columns, drops rows with missing values, orders the groups, gives them their
// scores, and has the core sort the rows by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cli/table_reader.h"
#include "precise/sorted_sample.h"

namespace sptrend::cli {

enum class ScoreRule {
    equal,   // 0, 1, ..., G - 1 in group order
    values,  // the numeric group values themselves (doses)
    list     // the numbers given, one per group in group order
};

enum class MissingRule { drop, error };

struct SampleOptions {
    std::string time_column = "time";
    std::string status_column = "status";
    std::string group_column = "group";
    std::optional<std::string> event;  // the status value that means an event, or several: "dead,Dead"
    // With --event: the values that mean censored; every value is then one or the other.
    std::optional<std::vector<std::string>> censored;
    std::optional<std::vector<std::string>> order;  // the groups to use, in trend order
    ScoreRule scores = ScoreRule::equal;
    std::vector<double> score_list;  // the scores of ScoreRule::list
    MissingRule missing = MissingRule::drop;
    DecimalMark decimal = DecimalMark::detect;  // of the times and numeric groups
    size_t skip_lines = 0;                      // lines before the header, read past
    // --cut: the numeric groups formed into intervals at these ascending breaks.
    std::optional<std::vector<double>> cut;
    // --strata: the columns whose combinations of values are the strata; none unstratified.
    std::vector<std::string> strata_columns;
    // The most strata a sample may have; more are a data error that names --max-strata.
    int64_t max_strata = 1000000;
};

// How the status column was read.
enum class StatusCoding {
    zero_one,    // 0 = censored, 1 = event (also a column of only 0s or only 1s)
    one_two,     // 1 = censored, 2 = event, R's Surv convention (the values 1 and 2, or only 2)
    logical,     // TRUE/FALSE or T/F in any case, TRUE = event
    event_value  // the --event value is an event, every other value censored
};

// Rows of the file that the sample does not use, and why.
struct DroppedRows {
    size_t missing_time = 0;    // rows with a missing time (a row may count in several columns)
    size_t missing_status = 0;  // rows with a missing status
    size_t missing_group = 0;   // rows with a missing group
    size_t missing = 0;         // rows with at least one missing value
    size_t not_in_order = 0;    // complete rows of a group that the order does not list
    // Rows with a missing value in each --strata column, in the columns' order.
    std::vector<size_t> missing_stratum;
    size_t total() const { return missing + not_in_order; }
};

// A status value's role and rows (rows with a time, a status and a group), as the reports
// list them.
struct StatusValueRole {
    std::string value;
    bool event = false;
    size_t rows = 0;
};

// The labels of a stratified sample's strata in stratum order: "sex=1" for one column, "sex=1,
// ph.ecog=0" for several, as R labels strata. Each is formed from its stratum's values when it
// is asked for: a matched design has a stratum a pair, and the text output names few of them.
class StratumLabels {
public:
    StratumLabels() = default;
    // `keys` holds strata's values (each value after its length in four bytes, in the columns'
    // order); stratum s's are keys[key_of[s]].
    StratumLabels(std::vector<std::string> columns, std::deque<std::string> keys, std::vector<int32_t> key_of);

    size_t size() const { return key_of_.size(); }
    bool empty() const { return key_of_.empty(); }
    std::string operator[](size_t s) const;
    std::vector<std::string> all() const;  // every label, in stratum order

private:
    std::vector<std::string> columns_;
    std::deque<std::string> keys_;
    std::vector<int32_t> key_of_;
};

struct PreparedSample {
    SortedSample sample;                    // sorted by time, events first; groups 1..G
    std::vector<std::string> group_labels;  // group g's label (g - 1) as the file writes it
    std::vector<double> group_scores;       // the score of each group
    std::vector<int32_t> group_events;      // the events of each group
    bool numeric_groups = false;            // every group label is a number
    StatusCoding status_coding = StatusCoding::zero_one;
    std::vector<StatusValueRole> status_values;  // each status value found: the events first
    size_t status_unlisted_rows = 0;             // rows of values past the ones listed (censored)
    size_t rows_read = 0;                        // data rows in the file
    size_t rows_used = 0;                        // rows in the sample (N)
    DroppedRows dropped;
    std::vector<std::string> warnings;  // one line each, not printed here
    std::vector<std::string> notes;     // lines the text output shows among its notes
    // With --strata: each stratum's label, in stratum order (sample.stratum_start), which is the
    // strata's sorted order; empty unstratified.
    StratumLabels stratum_labels;
};

// The names of the columns a table must keep for `options`: time, status and group, then
// the --strata columns.
std::vector<std::string> sample_columns(const SampleOptions& options);

// How many threads may read a file, and the bytes each range of lines holds at least.
// A file is read a window of window_bytes at a time, so that its size never decides the memory.
struct LoadThreads {
    int threads = 1;
    size_t range_bytes = size_t{1} << 16;
    size_t window_bytes = size_t{1} << 26;
};

// Reads the file and prepares its sample: the rows are prepared as they are read, and no
// field is stored. Throws DataError naming the file, line, column and value of the first
// problem. With more
// than one thread a regular file of at least two ranges is read a window at a time and the
// ranges of lines of each window are prepared side by side; the sample and every message
// are the same.
PreparedSample load_sample(int fd, std::string_view source, Separator separator, const SampleOptions& options,
                           const LoadThreads& threads = {});
// The same from bytes in memory.
PreparedSample load_sample_text(std::string_view bytes, std::string_view source, Separator separator,
                                const SampleOptions& options, const LoadThreads& threads = {});

// The reading in ranges of lines alone: the sample as load_sample reads it on threads, or
// nothing when the ranges do not serve (fewer than two ranges, or rows that hold an error or
// more strata than --max-strata allows, which load_sample then reads in one pass to report).
std::optional<PreparedSample> load_sample_in_ranges(int fd, std::string_view source, Separator separator,
                                                    const SampleOptions& options, const LoadThreads& threads);
// The same from bytes in memory.
std::optional<PreparedSample> load_sample_text_in_ranges(std::string_view bytes, std::string_view source,
                                                         Separator separator, const SampleOptions& options,
                                                         const LoadThreads& threads);

// A description of the coding for reports ("1/2 (2 = event)").
std::string status_coding_name(StatusCoding coding, const std::optional<std::string>& event);

// The status line's description: the coding, then each value with its role and rows
// ("\"dead\" = event (44); censored: \"alive\" (40), \"Dead\" (6)").
std::string status_description(StatusCoding coding, const std::vector<StatusValueRole>& roles, size_t unlisted_rows);

}  // namespace sptrend::cli
