/*
 * Turns the distinct spellings of a group column into numbered groups, and estimates whether an
 * analysis of that many groups is affordable. number_groups decides whether the spellings are
 * numbers, find_groups sorts them and merges equal numbers, and then cut_into_intervals or
 * choose_groups assigns the numbers. Indices link the stages: spelling to found group, found group
 * to interval or place in the order, and from there to a number counted from 1, with 0 for a group
 * not used. Unusable input ends in a DataError, while merged spellings and empty intervals only
 * add warnings. The cost check works on counts alone.
 */
#include "cli/group_numbering.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "cli/data_error.h"
#include "cli/process_memory.h"
#include "cli/sample_values.h"

namespace sptrend::cli {

namespace {

// A group found among the spellings: its number (numeric groups) and its label.
struct Found {
    double value;
    // A view into the caller's spelling, so the deque of spellings must outlive each Found.
    std::string_view label;
};

// The groups the spellings name, in ascending order of their numbers (else of their
// labels), and the group of each spelling.
struct FoundGroups {
    std::vector<Found> found;
    std::vector<uint32_t> found_of_spelling;  // an index into found
    std::vector<std::string> labels;          // the groups' labels as a message lists them
};

FoundGroups find_groups(const std::deque<std::string>& spellings, const std::vector<double>& values, bool numeric,
                        const std::string& column, std::vector<std::string>& warnings) {
    std::vector<uint32_t> by_group(spellings.size());
    for (uint32_t s = 0; s < by_group.size(); ++s) by_group[s] = s;
    // Indices are sorted, not the spellings, so that values and spellings stay aligned. Equal
    // numbers fall back to length and then byte order, which puts the future label first: "1.0",
    // "01" and "1" sort as "1", "01", "1.0", and the group is labelled "1".
    std::sort(by_group.begin(), by_group.end(), [&](uint32_t a, uint32_t b) {
        if (numeric && values[a] != values[b]) return values[a] < values[b];
        if (spellings[a].size() != spellings[b].size()) return spellings[a].size() < spellings[b].size();
        return spellings[a] < spellings[b];
    });
    FoundGroups groups;
    std::vector<Found>& found = groups.found;
    groups.found_of_spelling.resize(spellings.size());
    for (uint32_t s : by_group) {
        // Equal numbers are neighbours after the sort, so comparing with the last group found is
        // enough. Text spellings skip this test and each form a group of their own.
        if (!found.empty() && numeric && found.back().value == values[s]) {
            warnings.push_back(column + quoted(spellings[s]) + " and " + quoted(found.back().label) +
                               " are one group, labelled " + quoted(found.back().label));
        } else {
            found.push_back(Found{numeric ? values[s] : 0.0, spellings[s]});
        }
        groups.found_of_spelling[s] = static_cast<uint32_t>(found.size() - 1);
    }
    groups.labels.reserve(found.size());
    for (const auto& f : found) groups.labels.emplace_back(f.label);
    // The sort above puts shorter text first ("b" before "aa"), so the labels are sorted again in
    // plain byte order for messages. For text groups, an index into labels therefore need not
    // match the same index into found.
    if (!numeric) std::sort(groups.labels.begin(), groups.labels.end());
    return groups;
}

// A group's number, written with a decimal point or, with `decimal_comma`, a comma.
bool group_number(std::string_view text, bool decimal_comma, double& value) {
    // The reading with a decimal point is tried first; the comma form counts only when that fails.
    return parse_number(text, value) || (decimal_comma && parse_comma_number(text, value));
}

// The group that `label` of --order names, found.size() for none.
size_t group_named(const std::vector<Found>& found, const std::string& label, bool numeric, bool decimal_comma) {
    size_t f = found.size();
    double value = 0.0;
    if (numeric) {
        if (group_number(label, decimal_comma, value)) {
            for (size_t k = 0; k < found.size(); ++k) {
                // Numeric groups are matched by value, not by text, so "1.0" in the order names
                // the group labelled "1". Values differ between groups, so at most one matches.
                if (found[k].value == value) f = k;
            }
        }
    } else {
        for (size_t k = 0; k < found.size(); ++k) {
            if (found[k].label == label) f = k;
        }
    }
    return f;
}

// The groups used, in trend order (indices into found), and each spelling's group number.
std::vector<uint32_t> choose_groups(const FoundGroups& groups, const std::optional<std::vector<std::string>>& order,
                                    bool numeric, bool decimal_comma, const std::string& where,
                                    std::vector<int32_t>& group_of_spelling) {
    const std::vector<Found>& found = groups.found;
    std::vector<uint32_t> chosen;
    if (order) {
        // Holds each found group's place in the order, counted from 1; 0 means not listed. With
        // groups 10, 20, 30 and the order 30, 10 it ends as 2, 0, 1, and the spellings of 20 get
        // number 0.
        std::vector<int32_t> number_of_found(found.size(), 0);
        for (const auto& label : *order) {
            const size_t f = group_named(found, label, numeric, decimal_comma);
            if (f == found.size()) {
                // The hint about double quotes is added only when some group's label holds a
                // comma, since commas also separate the labels of the list.
                const bool comma = std::any_of(groups.labels.begin(), groups.labels.end(),
                                               [](const std::string& l) { return l.find(',') != std::string::npos; });
                throw DataError(where + "no row is in group " + quoted(label) +
                                ", which --order lists (the groups are " + labels_list(groups.labels) + ")" +
                                (comma ? "; a label that holds a comma is given in double quotes within the list "
                                         "(--order '\"(0,60]\",\"(60,70]\"') or by an --order of its own"
                                       : ""));
            }
            // The test is on the group found, so two spellings of one number, such as "1" and
            // "1.0", also count as listing it twice.
            if (number_of_found[f] != 0) {
                throw DataError(where + "--order lists group " + quoted(found[f].label) + " twice");
            }
            chosen.push_back(static_cast<uint32_t>(f));
            number_of_found[f] = static_cast<int32_t>(chosen.size());
        }
        for (size_t s = 0; s < group_of_spelling.size(); ++s) {
            group_of_spelling[s] = number_of_found[groups.found_of_spelling[s]];
        }
        return chosen;
    }
    // Tested only after the order has been handled: text groups are accepted when an order lists
    // them.
    if (!numeric) {
        throw DataError(where + "the groups are text (" + labels_list(groups.labels) +
                        "), which have no order of their own; use --order to list them in trend order");
    }
    for (uint32_t f = 0; f < found.size(); ++f) chosen.push_back(f);
    for (size_t s = 0; s < group_of_spelling.size(); ++s) {
        // find_groups left the numbers ascending, so the index itself is the trend order and
        // adding 1 gives the group number.
        group_of_spelling[s] = static_cast<int32_t>(groups.found_of_spelling[s]) + 1;
    }
    return chosen;
}

// Why group `f` is one: its spellings when it has several, distinct text that is one
// number ("; "1", "1.0" and "01" are one number, so one group"); empty for a single spelling.
std::string merged_spellings(const std::deque<std::string>& spellings, const std::vector<uint32_t>& found_of_spelling,
                             uint32_t f) {
    std::vector<std::string_view> of_group;
    for (size_t s = 0; s < spellings.size(); ++s) {
        if (found_of_spelling[s] == f) of_group.push_back(spellings[s]);
    }
    if (of_group.size() < 2) return {};
    // The same rule as in find_groups, so the group's label comes first in the list.
    std::sort(of_group.begin(), of_group.end(), [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string text = "; ";
    const size_t listed = std::min(of_group.size(), listed_values);
    for (size_t k = 0; k < listed; ++k) {
        // " and " stands only before the last of all the spellings. A list cut short at
        // listed_values keeps its commas and ends with the total count instead.
        if (k > 0) text += k + 1 == of_group.size() ? " and " : ", ";
        text += quoted(of_group[k]);
    }
    if (listed < of_group.size()) text += ", ... (" + std::to_string(of_group.size()) + " spellings)";
    return text + " are one number, so one group";
}

// The groups formed into the intervals of `breaks` (see number_groups).
GroupNumbering cut_into_intervals(const std::deque<std::string>& spellings, const FoundGroups& groups, bool numeric,
                                  const std::vector<double>& breaks, const std::string& where,
                                  const std::string& column) {
    // Text groups all carry the value 0.0, so without this test they would fall into one interval
    // together.
    if (!numeric) {
        throw DataError(where + "--cut forms intervals of numbers, but the groups are text (" +
                        labels_list(groups.labels) + "); use --order to list them in trend order");
    }
    const std::vector<std::string> labels = cut_labels(breaks);
    // The interval of each found group: the first whose upper break is at or above its value.
    std::vector<size_t> interval_of_found(groups.found.size());
    std::vector<char> used(labels.size(), 0);
    for (size_t f = 0; f < groups.found.size(); ++f) {
        const double value = groups.found[f].value;
        // lower_bound gives the first break not below the value, which makes the intervals closed
        // on the right. With breaks 50 and 60, the value 50 gives 0, "(-Inf,50]"; 50.5 gives 1; 61
        // gives 2, one past the last break, which is the index of the last label.
        interval_of_found[f] =
            static_cast<size_t>(std::lower_bound(breaks.begin(), breaks.end(), value) - breaks.begin());
        used[interval_of_found[f]] = 1;
    }
    // Its numeric flag stays false, so many_groups_warning says nothing about intervals.
    GroupNumbering numbering;
    std::vector<int32_t> number_of_interval(labels.size(), 0);
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!used[i]) {
            numbering.warnings.push_back(column + "--cut: no group value lies in " + quoted(labels[i]) +
                                         ", which is left out");
            continue;
        }
        numbering.labels.push_back(labels[i]);
        // Values and numbers run over the kept intervals only. If the middle one of three is
        // empty, the third gets value 1 and number 2, so no gap is left. The label is pushed
        // first, hence the minus one here and the plain size below.
        numbering.values.push_back(static_cast<double>(numbering.labels.size() - 1));
        number_of_interval[i] = static_cast<int32_t>(numbering.labels.size());
    }
    if (numbering.labels.size() < 2) {
        throw DataError(where + "--cut: every group value lies in " + quoted(numbering.labels.front()) +
                        "; a trend test needs two or more intervals with rows");
    }
    numbering.group_of_spelling.resize(spellings.size());
    for (size_t s = 0; s < spellings.size(); ++s) {
        // Three lookups in a row: spelling to found group, found group to interval, interval to
        // its number among the kept ones.
        numbering.group_of_spelling[s] = number_of_interval[interval_of_found[groups.found_of_spelling[s]]];
    }
    return numbering;
}

}  // namespace

std::vector<std::string> cut_labels(const std::vector<double>& breaks) {
    std::vector<std::string> written;
    // Breaks 1231 and 1232 both read "1.23e+03" with 3 digits, so 4 are used and they read "1231"
    // and "1232". The digits are raised for all breaks together. If 12 digits still do not
    // separate them, the 12-digit texts stand.
    for (int digits = 3; digits <= 12; ++digits) {
        written.clear();
        for (const double b : breaks) {
            char text[40];
            std::snprintf(text, sizeof text, "%.*g", digits, b);
            written.emplace_back(text);
        }
        bool distinct = true;
        // Comparing neighbours is enough because the breaks ascend.
        for (size_t k = 1; k < written.size(); ++k) distinct = distinct && written[k] != written[k - 1];
        if (distinct) break;
    }
    // R writes the infinite ends as "-Inf" and " Inf".
    written.insert(written.begin(), "-Inf");
    written.emplace_back(" Inf");
    std::vector<std::string> labels;
    // With the two infinite ends added, k breaks give k + 1 labels; cut_into_intervals relies on
    // this when it indexes the labels by a lower_bound position.
    for (size_t k = 1; k < written.size(); ++k) labels.push_back("(" + written[k - 1] + "," + written[k] + "]");
    return labels;
}

GroupNumbering number_groups(const std::deque<std::string>& spellings,
                             const std::optional<std::vector<std::string>>& order, const std::string& at_header,
                             const std::string& column_name, bool decimal_comma,
                             const std::optional<std::vector<double>>& cut) {
    const std::string column = "column " + quoted(column_name) + ": ";
    GroupNumbering numbering;
    // Every spelling a number: the groups are numbers, one group per value.
    std::vector<double> values(spellings.size());
    bool numeric = true;
    // One spelling that is not a finite number makes the whole column text: "1", "2" and "high"
    // are three text groups. The loop stops there and leaves later values at 0, which is harmless
    // because they are read only for numeric groups.
    for (size_t s = 0; s < spellings.size() && numeric; ++s) {
        numeric = group_number(spellings[s], decimal_comma, values[s]) && std::isfinite(values[s]);
    }
    numbering.numeric = numeric;
    numbering.group_of_spelling.assign(spellings.size(), 0);
    const FoundGroups groups = find_groups(spellings, values, numeric, column, numbering.warnings);
    const std::string where = at_header + column;
    if (cut) {
        // The intervals are the groups: their labels are text, their values their ranks.
        GroupNumbering intervals = cut_into_intervals(spellings, groups, numeric, *cut, where, column);
        // The intervals come back in a fresh GroupNumbering, so the warnings about merged
        // spellings, gathered earlier, are put in front of its own.
        intervals.warnings.insert(intervals.warnings.begin(), numbering.warnings.begin(), numbering.warnings.end());
        return intervals;
    }
    const std::vector<uint32_t> chosen =
        choose_groups(groups, order, numeric, decimal_comma, where, numbering.group_of_spelling);
    // Reached when the order lists a single group or the column holds only one. merged_spellings
    // then explains why a column with "1" and "1.0" still counts as one group.
    if (chosen.size() < 2) {
        throw DataError(where + "only one group (" + quoted(groups.found[chosen.front()].label) +
                        ") is used; a trend test needs two or more" + (order ? "; list more with --order" : "") +
                        merged_spellings(spellings, groups.found_of_spelling, chosen.front()));
    }
    // Group numbers are int32_t, and this keeps them well inside that range.
    if (chosen.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
        throw DataError(where + "too many groups (" + std::to_string(chosen.size()) + ")");
    }
    for (uint32_t f : chosen) {
        // Copies the label out of its view, so the result does not depend on the spellings'
        // lifetime.
        numbering.labels.emplace_back(groups.found[f].label);
        numbering.values.push_back(groups.found[f].value);
    }
    return numbering;
}

std::optional<std::string> many_groups_warning(const GroupNumbering& numbering, bool scored_by_rank,
                                               const std::string& column_name) {
    const size_t groups = numbering.labels.size();
    // The limit itself passes: 20 groups give no warning, 21 do.
    if (!numbering.numeric || !scored_by_rank || groups <= many_rank_scored_groups) return std::nullopt;
    return "column " + quoted(column_name) + ": " + std::to_string(groups) +
           " numeric groups: each value is a group, scored by its rank (0, 1, 2, ...); for a measured "
           "variable use --scores values to score each group by its value, or --cut B1,B2,... to form "
           "intervals of it";
}

AnalysisCost estimate_analysis_cost(size_t rows, size_t groups, int threads) {
    // Fitted to runs of 100 to 1000 groups of 2 to 1000 rows each on 8 threads: about
    // 750 bytes per pair of groups and 32 per row and group, and 2.3 ns per row and pair
    // of groups on 8 threads (18 ns on one).
    const auto n = static_cast<double>(rows);
    const auto g = static_cast<double>(groups);
    AnalysisCost cost;
    // Computed in double, so large counts cannot overflow an integer. For 10000 rows in 100 groups
    // this is 16e6 + 7.5e6 + 32e6 = 55.5e6 bytes, and on 8 threads the time is 1.8 s / 8, about
    // 0.2 s. A thread count below one is taken as one.
    cost.bytes = 16e6 + 750.0 * g * g + 32.0 * n * g;
    cost.seconds = 18e-9 * n * g * g / std::max(1, threads);
    return cost;
}

namespace {

std::string rounded(double value, const char* unit) {
    char text[48];
    // One decimal below 10 and none from there on: "9.5 GB", but "12 GB".
    std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

std::string bytes_text(double bytes) { return bytes < 1e9 ? rounded(bytes / 1e6, "MB") : rounded(bytes / 1e9, "GB"); }

std::string seconds_text(double seconds) {
    // Each unit is kept until the next one reaches two, so 119 s stays in seconds and 120 s reads
    // "2.0 min".
    if (seconds < 120.0) return rounded(seconds, "s");
    if (seconds < 2.0 * 3600.0) return rounded(seconds / 60.0, "min");
    if (seconds < 2.0 * 86400.0) return rounded(seconds / 3600.0, "h");
    return rounded(seconds / 86400.0, "days");
}

}  // namespace

void check_group_count(const std::string& source, const std::string& column_name, size_t rows, size_t groups,
                       int64_t max_groups, int threads) {
    const AnalysisCost cost = estimate_analysis_cost(rows, groups, threads);
    // A negative max_groups is raised to 0 before the cast; cast as it is, it would become a huge
    // size_t and allow every count.
    if (groups <= static_cast<size_t>(std::max<int64_t>(max_groups, 0))) {
        // Allowed, but not beyond what the process can have: a run that would be killed for
        // its memory (or fail in every scheme) ends before it starts, with the estimate.
        const ProcessMemory memory = process_memory();
        // Only memory is tested for an allowed count; the estimated time does not stop the run.
        if (cost.bytes <= memory.bytes) return;
        throw DataError(source + ": column " + quoted(column_name) + ": the analysis of " + std::to_string(rows) +
                        " rows in " + std::to_string(groups) + " groups would take about " + bytes_text(cost.bytes) +
                        " of memory, more than " + memory.limit + " (" + bytes_text(memory.bytes) +
                        "); choose the groups to compare with --order, or form intervals of a numeric column "
                        "with --cut B1,B2,...");
    }
    throw DataError(source + ": column " + quoted(column_name) + ": " + std::to_string(groups) +
                    " groups, more than --max-groups " + std::to_string(max_groups) + "; the analysis of " +
                    std::to_string(rows) + " rows would take about " + bytes_text(cost.bytes) + " and " +
                    seconds_text(cost.seconds) +
                    ". Is it the column of groups? Choose the groups to compare with --order, form intervals of a "
                    "numeric column with --cut B1,B2,..., or allow more with --max-groups");
}

}  // namespace sptrend::cli
