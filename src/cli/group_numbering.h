// The groups of the command line's sample: the group column's distinct spellings made into
// groups (numbers when every spelling is one, else text), and the groups used numbered in
// trend order (the order given, or the numbers ascending).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace sptrend::cli {

struct GroupNumbering {
    bool numeric = false;                    // every spelling is a finite number
    std::vector<std::string> labels;         // the groups used, in trend order
    std::vector<double> values;              // their numbers (0 for text groups)
    std::vector<int32_t> group_of_spelling;  // each spelling's group, 1..G, or 0 for a group not used
    std::vector<std::string> warnings;       // one line each: spellings that are one group
};

// The numbering of the groups that `spellings` name, in the order `order` lists them when
// given. A group's label is its shortest spelling (the first in byte order among equals), so
// that it does not depend on which row comes first. Throws DataError: the messages begin with
// `at_header` (the file and its header line) and name the column `column_name`. With
// `decimal_comma` a number may be written with a decimal comma ("0,5"), in the spellings
// and in the order.
//
// With `cut` (ascending finite breaks b1 < ... < bk, --cut) the numeric groups are formed
// into the intervals (-Inf,b1], (b1,b2], ..., (bk,Inf), labelled as R's cut() labels them,
// in that order and valued 0, 1, ...; an interval without a group is dropped, with a
// warning. `order` is then not given.
GroupNumbering number_groups(const std::deque<std::string>& spellings,
                             const std::optional<std::vector<std::string>>& order, const std::string& at_header,
                             const std::string& column_name, bool decimal_comma = false,
                             const std::optional<std::vector<double>>& cut = std::nullopt);

// The labels R's cut() gives the intervals that the ascending finite `breaks` make with
// -Inf and Inf: "(-Inf,50]", "(50,60]", "(60, Inf]"; each break written with 3 significant
// digits, or more (up to 12) until neighbouring breaks read differently.
std::vector<std::string> cut_labels(const std::vector<double>& breaks);

// More numeric groups than this, scored by their ranks, look like a continuous variable
// taken for the groups.
inline constexpr size_t many_rank_scored_groups = 20;

// The warning for a numeric group column of more than many_rank_scored_groups groups that
// are scored by rank (--scores equal): each value is then a group of its own, the trend
// runs over the values' ranks, and `--scores values` takes the values themselves. Nothing
// for fewer groups, text groups or other scores.
std::optional<std::string> many_groups_warning(const GroupNumbering& numbering, bool scored_by_rank,
                                               const std::string& column_name);

// What an analysis of `rows` rows in `groups` groups on `threads` threads costs, about:
// its memory grows with the square of the groups and its time with the rows times that
// square (measured on the analysis as it is).
struct AnalysisCost {
    double bytes = 0.0;
    double seconds = 0.0;
};
AnalysisCost estimate_analysis_cost(size_t rows, size_t groups, int threads);

// Refuses more groups than `max_groups` (--max-groups) before the analysis: a group
// column named by mistake (an id, a continuous covariate) would make thousands of groups
// and run for hours. The DataError gives the count, the estimated cost and the way out;
// it begins with `source` and names the column `column_name`.
void check_group_count(const std::string& source, const std::string& column_name, size_t rows, size_t groups,
                       int64_t max_groups, int threads);

}  // namespace sptrend::cli
