// The values of the sample's fields as text: numbers as the data file writes them, the
// spellings of a missing value, and the lists of values that the messages show.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/messages.h"

namespace sptrend::cli {

// The text of a missing value: NA, an empty field, "." or NaN. Inline: it runs for three
// fields of every row.
inline bool is_missing_value(std::string_view field) {
    // By length first: most fields are short numbers.
    switch (field.size()) {
        case 0:
            return true;
        case 1:
            return field[0] == '.';
        case 2:
            return field[0] == 'N' && field[1] == 'A';
        case 3:
            return field == "NaN";
        default:
            return false;
    }
}

// At most this many distinct values are listed in a message.
inline constexpr size_t listed_values = 12;

// A number as the data file writes it: the whole field, in the syntax of std::from_chars
// (decimal or scientific) with an optional leading '+'. Infinities and NaN are numbers
// here; the callers decide whether they accept them.
inline bool parse_number(std::string_view field, double& value) {
    if (field.size() > 1 && field[0] == '+' && field[1] != '-') field.remove_prefix(1);
    if (field.empty()) return false;
    const char* end = field.data() + field.size();
    const auto result = std::from_chars(field.data(), end, value, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == end;
}

// A number written with a decimal comma ("46,23", "-1,5e3"): the field as parse_number
// reads it with its comma read as a point. A field with a point, or with more than one
// comma, is none.
bool parse_comma_number(std::string_view field, double& value);

// a == b in ASCII letters of any case; b is in upper case.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Distinct values of a column, kept for a message: numbers first in ascending order, then
// text in byte order; at most `listed_values` of them, with a count of the rest.
class DistinctValues {
public:
    void add(std::string_view value) {
        if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
        if (values_.size() < listed_values)
            values_.emplace_back(value);
        else
            more_ = true;
    }
    // Adds the values of `later`, seen after these, in the order they were seen.
    void add_all(const DistinctValues& later) {
        for (const auto& value : later.values_) add(value);
        more_ = more_ || later.more_;
    }
    // The values as a message lists them.
    std::string list() const;

private:
    std::vector<std::string> values_;
    bool more_ = false;
};

// The group labels as a message lists them: at most `listed_values`, then their count.
std::string labels_list(const std::vector<std::string>& labels);

}  // namespace sptrend::cli
