// The status column's classification: what each status field says, which codings of the
// whole column the values seen so far allow, and whether a row is an event under the coding
// chosen. The per-row parts are inline, as they run for every row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The class of one status field; with --event (`event`, a number when `event_numeric`)
// the field is the event value or not, else one of the codes the codings read.
inline StatusClass classify_status(std::string_view field, const std::optional<std::string>& event, bool event_numeric,
                                   double event_number) {
    if (!event && field.size() == 1 && field[0] >= '0' && field[0] <= '2') {
        return static_cast<StatusClass>(field[0] - '0');  // the common codes, without a number parse
    }
    double value = 0.0;
    const bool numeric = parse_number(field, value);
    if (event) {
        if (event_numeric && numeric) return value == event_number ? StatusClass::event : StatusClass::not_event;
        return field == *event ? StatusClass::event : StatusClass::not_event;
    }
    if (numeric) {
        if (value == 0.0) return StatusClass::zero;
        if (value == 1.0) return StatusClass::one;
        if (value == 2.0) return StatusClass::two;
        return StatusClass::other;
    }
    if (equal_ignoring_case(field, "TRUE") || equal_ignoring_case(field, "T")) return StatusClass::true_value;
    if (equal_ignoring_case(field, "FALSE") || equal_ignoring_case(field, "F")) return StatusClass::false_value;
    return StatusClass::other;
}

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
