// The status column's classification: what each status field says, which codings of the
// whole column the values seen so far allow, and whether a row is an event under the coding
// chosen. The per-row parts are inline, as they run for every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/cli_sample.h"
#include "cli/sample_values.h"

namespace sptrend::cli {

// What a status field says, before the coding of the whole column is known.
enum class StatusClass : uint8_t { zero, one, two, true_value, false_value, other, event, not_event };

// Which codings the status values seen so far still allow.
struct StatusValuesSeen {
    bool zero = false, one = false, two = false, true_value = false, false_value = false, other = false;

    void add(StatusClass c) {
        switch (c) {
            case StatusClass::zero:
                zero = true;
                break;
            case StatusClass::one:
                one = true;
                break;
            case StatusClass::two:
                two = true;
                break;
            case StatusClass::true_value:
                true_value = true;
                break;
            case StatusClass::false_value:
                false_value = true;
                break;
            default:
                other = true;
                break;
        }
    }
    void add_all(const StatusValuesSeen& o) {
        zero = zero || o.zero;
        one = one || o.one;
        two = two || o.two;
        true_value = true_value || o.true_value;
        false_value = false_value || o.false_value;
        other = other || o.other;
    }
    // Some coding reads every value: 0/1, 1/2 or the logical one, never a mixture. A set of
    // values that is readable stays so without any of them.
    bool readable() const {
        const bool numeric = zero || one || two;
        const bool logical = true_value || false_value;
        if (other || (numeric && logical)) return false;
        return !(zero && two);
    }
    StatusCoding coding() const {
        if (true_value || false_value) return StatusCoding::logical;
        // Only 1s read as 0/1 (every row an event): a file of events alone is more often
        // written 0/1 than 1/2 with no censored row, and R's Surv reads it the same way.
        // The values 1 and 2, or 2 alone, read as R's convention.
        if (two) return StatusCoding::one_two;
        return StatusCoding::zero_one;
    }
};

// The event values that --event names: one value, or several separated by commas (two
// spellings of one event, "dead,Dead"). A value that is a number also matches the fields of
// the same number ("2" matches "2.0").
struct EventValues {
    std::vector<std::string> text;
    std::vector<char> numeric;    // whether text[k] is a number
    std::vector<double> numbers;  // its number
    explicit EventValues(const std::string& option);
    bool matches(std::string_view field) const {
        double value = 0.0;
        bool parsed = false, numeric_field = false;
        for (size_t k = 0; k < text.size(); ++k) {
            if (field == text[k]) return true;
            if (!numeric[k]) continue;
            if (!parsed) {
                numeric_field = parse_number(field, value);
                parsed = true;
            }
            if (numeric_field && value == numbers[k]) return true;
        }
        return false;
    }
};

// The class of one status field; with --event (`events`) the field is an event value or
// not, else one of the codes the codings read.
inline StatusClass classify_status(std::string_view field, const EventValues* events) {
    if (events) return events->matches(field) ? StatusClass::event : StatusClass::not_event;
    if (field.size() == 1 && field[0] >= '0' && field[0] <= '2') {
        return static_cast<StatusClass>(field[0] - '0');  // the common codes, without a number parse
    }
    double value = 0.0;
    if (parse_number(field, value)) {
        if (value == 0.0) return StatusClass::zero;
        if (value == 1.0) return StatusClass::one;
        if (value == 2.0) return StatusClass::two;
        return StatusClass::other;
    }
    if (equal_ignoring_case(field, "TRUE") || equal_ignoring_case(field, "T")) return StatusClass::true_value;
    if (equal_ignoring_case(field, "FALSE") || equal_ignoring_case(field, "F")) return StatusClass::false_value;
    return StatusClass::other;
}

// The rows of each distinct status value. A one-byte value (the usual 0, 1, 2) is counted
// by its byte; longer ones by their text, up to max_values of them (a column of many
// distinct values is not a status column: the rows of the values past those are counted
// together, as unlisted).
class StatusValueCounts {
public:
    static constexpr size_t max_values = 1000;

    void add(std::string_view value) {
        if (value.size() == 1) {
            ++byte_count_[static_cast<unsigned char>(value[0])];
            return;
        }
        add_text(value, 1);
    }
    // Adds the counts of `later`.
    void add_all(const StatusValueCounts& later);
    // Every value counted with its rows: most rows first, then in byte order.
    std::vector<std::pair<std::string, size_t>> sorted() const;
    // The rows of the values past max_values.
    size_t unlisted_rows() const { return unlisted_rows_; }

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    void add_text(std::string_view value, size_t rows);

    size_t byte_count_[256] = {};
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> text_count_;
    size_t unlisted_rows_ = 0;
};

// The status values of `counts` with their roles under `coding` (`events` for the
// event_value coding): the events first, each role's values by rows, most first.
std::vector<StatusValueRole> status_value_roles(const StatusValueCounts& counts, StatusCoding coding,
                                                const EventValues* events);

// With --event: the first status value that is not an event value but differs from one
// only in case or surrounding blanks ("Dead" beside "dead"), as (value, event value);
// nothing when there is none. Such a value would silently be censored.
std::optional<std::pair<std::string, std::string>> event_spelling_clash(const std::vector<StatusValueRole>& roles,
                                                                        const EventValues& events);

// Whether a row of class `c` is an event under `coding`.
inline bool is_event(StatusClass c, StatusCoding coding) {
    switch (coding) {
        case StatusCoding::zero_one:
            return c == StatusClass::one;
        case StatusCoding::one_two:
            return c == StatusClass::two;
        case StatusCoding::logical:
            return c == StatusClass::true_value;
        case StatusCoding::event_value:
            return c == StatusClass::event;
    }
    return false;
}

}  // namespace sptrend::cli
