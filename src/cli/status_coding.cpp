/*
 * Counts the distinct status values, gives each its role under the chosen coding, and words the
 * result for messages. Counts gathered separately are merged with add_all, then sorted() feeds
 * status_value_roles, whose roles serve both status_description and event_spelling_clash. Rows
 * past the cap on distinct texts have no value to classify, so they travel beside the roles as a
 * bare number.
 */
#include "cli/status_coding.h"

#include <algorithm>
#include <sstream>

namespace sptrend::cli {

EventValues::EventValues(const std::string& option) {
    std::istringstream in(option);
    std::string item;
    while (std::getline(in, item, ',')) text.push_back(item);
    // getline yields nothing for an empty option and drops the empty item after a final comma, so
    // "dead," would lose its second value, the empty field. Testing text.empty() first keeps
    // back() off an empty string.
    if (text.empty() || option.back() == ',') text.emplace_back();
    for (const std::string& value : text) {
        double number = 0.0;
        // The three vectors stay parallel, one entry per item. For an item that is no number, the
        // entry in numbers is a filler that matches() skips by this flag.
        numeric.push_back(parse_number(value, number) ? 1 : 0);
        numbers.push_back(number);
    }
}

void StatusValueCounts::add_text(std::string_view value, size_t rows) {
    const auto found = text_count_.find(value);
    if (found != text_count_.end()) {
        found->second += rows;
    } else if (text_count_.size() < max_values) {
        text_count_.emplace(std::string(value), rows);
    } else {
        unlisted_rows_ += rows;
    }
}

void StatusValueCounts::add_all(const StatusValueCounts& later) {
    for (size_t b = 0; b < 256; ++b) byte_count_[b] += later.byte_count_[b];
    // In byte order, so that which values are kept past max_values does not depend on how
    // the file's lines were split among the readers' ranges more than it must.
    std::vector<std::pair<std::string_view, size_t>> texts(later.text_count_.begin(), later.text_count_.end());
    std::sort(texts.begin(), texts.end());
    for (const auto& [value, rows] : texts) add_text(value, rows);
    // Added to the rows that add_text has just turned away here, so no row is lost from the total.
    unlisted_rows_ += later.unlisted_rows_;
}

std::vector<std::pair<std::string, size_t>> StatusValueCounts::sorted() const {
    std::vector<std::pair<std::string, size_t>> values;
    for (size_t b = 0; b < 256; ++b) {
        if (byte_count_[b] > 0) values.emplace_back(std::string(1, static_cast<char>(b)), byte_count_[b]);
    }
    // No value appears twice: add() sends one-byte values to byte_count_ alone, so the map holds
    // only empty or longer texts.
    for (const auto& [value, rows] : text_count_) values.emplace_back(value, rows);
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return values;
}

std::vector<StatusValueRole> status_value_roles(const StatusValueCounts& counts, StatusCoding coding,
                                                const EventValues* events) {
    std::vector<StatusValueRole> roles;
    for (auto& [value, rows] : counts.sorted()) {
        // Classifies each distinct value once, by the same functions that judge a single row. The
        // event_value coding needs `events`, since without it no class is ever `event`.
        const bool event = is_event(classify_status(value, events), coding);
        roles.push_back({value, event, rows});
    }
    // Stability keeps the order by rows within each role: "0" (5), "1" (3) under 0/1 becomes "1",
    // "0".
    std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.event > b.event; });
    return roles;
}

namespace {

// `"a" (3), "b" (2)`, at most listed_values of them, then how many more.
std::string values_with_rows(const std::vector<const StatusValueRole*>& values, size_t unlisted_rows) {
    std::string text;
    const size_t listed = std::min(values.size(), listed_values);
    for (size_t k = 0; k < listed; ++k) {
        text += (k > 0 ? ", " : "") + quoted(values[k]->value) + " (" + std::to_string(values[k]->rows) + ")";
    }
    size_t more_rows = unlisted_rows;
    for (size_t k = listed; k < values.size(); ++k) more_rows += values[k]->rows;
    // The number is of rows, not values: with 14 values, the last two having 3 and 2 rows, and 4
    // unlisted rows, it says "other values (9)".
    if (more_rows > 0) {
        text += (text.empty() ? "" : ", ") + std::string("other values (") + std::to_string(more_rows) + ")";
    }
    return text;
}

std::string coding_words(StatusCoding coding) {
    switch (coding) {
        case StatusCoding::zero_one:
            return "0/1 (1 = event)";
        case StatusCoding::one_two:
            return "1/2 (2 = event)";
        case StatusCoding::logical:
            return "TRUE/FALSE (TRUE = event)";
        case StatusCoding::event_value:
            // Empty for event_value, which lets status_description leave out the coding and its
            // semicolon.
            break;
    }
    return "";
}

// Case-folded, without surrounding blanks.
std::string folded(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string status_coding_name(StatusCoding coding, const std::optional<std::string>& event) {
    if (coding == StatusCoding::event_value) return quoted(event.value_or("")) + " = event, other values censored";
    return coding_words(coding);
}

std::string status_description(StatusCoding coding, const std::vector<StatusValueRole>& roles, size_t unlisted_rows) {
    // Pointers into `roles`, used only within this call.
    std::vector<const StatusValueRole*> events, censored;
    for (const StatusValueRole& role : roles) (role.event ? events : censored).push_back(&role);
    std::string text = coding_words(coding);
    if (!text.empty()) text += "; ";
    // Two spellings of one event, such as "1" and "1.0", are separate roles and take the list form
    // below.
    if (events.size() == 1) {
        text += quoted(events[0]->value) + " = event (" + std::to_string(events[0]->rows) + ")";
    } else {
        text += "events: " + (events.empty() ? std::string("none") : values_with_rows(events, 0));
    }
    // The unlisted values' rows: censored with --event; in a coding, they would be an error.
    const std::string rest = values_with_rows(censored, unlisted_rows);
    return text + "; censored: " + (rest.empty() ? std::string("none") : rest);
}

// Compares each censored value with every event value after folding both. Since exact and numeric
// matches already have the event role, equal folded texts mean a difference in case or blanks. The
// result keeps both original spellings, and the order of `roles` decides which clash is reported
// first.
std::optional<std::pair<std::string, std::string>> event_spelling_clash(const std::vector<StatusValueRole>& roles,
                                                                        const EventValues& events) {
    for (const StatusValueRole& role : roles) {
        if (role.event) continue;
        const std::string value = folded(role.value);
        for (const std::string& event : events.text) {
            if (folded(event) == value) return std::make_pair(role.value, event);
        }
    }
    return std::nullopt;
}

}  // namespace sptrend::cli
