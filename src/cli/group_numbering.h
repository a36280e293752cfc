// The groups of the command line's sample: the group column's distinct spellings made into
// groups (numbers when every spelling is one, else text), and the groups used numbered in
// trend order (the order given, or the numbers ascending).
#pragma once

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
// `at_header` (the file and its header line) and name the column `column_name`.
GroupNumbering number_groups(const std::deque<std::string>& spellings,
                             const std::optional<std::vector<std::string>>& order, const std::string& at_header,
                             const std::string& column_name);

}  // namespace sptrend::cli
