/*
 * Formats values for messages and reads numbers written with a decimal comma. Both lists cut off
 * after listed_values entries: DistinctValues sorts a copy of what it kept, while labels stay in
 * the caller's order.
 */
#include "cli/sample_values.h"

#include <algorithm>

namespace sptrend::cli {

std::string DistinctValues::list() const {
    std::vector<std::string> sorted = values_;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        double x = 0.0, y = 0.0;
        const bool nx = parse_number(a, x), ny = parse_number(b, y);
        if (nx != ny) return nx;
        // Compared as numbers, "2" comes before "10"; equal numbers such as "1" and "1.0" fall
        // through to byte order.
        if (nx && x != y) return x < y;
        return a < b;
    });
    std::string text;
    for (const auto& value : sorted) text += (text.empty() ? "" : ", ") + printable(value);
    if (more_) text += ", ...";
    return text;
}

bool parse_comma_number(std::string_view field, double& value) {
    const size_t comma = field.find(',');
    if (field.find('.') != std::string_view::npos) return false;
    if (comma == std::string_view::npos) return parse_number(field, value);
    if (field.find(',', comma + 1) != std::string_view::npos) return false;
    // A number's text is short: it is copied to the stack, a longer field to the heap.
    char buffer[64];
    std::string long_text;
    char* text = buffer;
    if (field.size() > sizeof buffer) {
        long_text.assign(field);
        text = long_text.data();
    } else {
        field.copy(buffer, field.size());
    }
    // The early return for a field without a comma makes this index valid. "46,23" becomes "46.23"
    // in the copy.
    text[comma] = '.';
    return parse_number(std::string_view(text, field.size()), value);
}

std::string labels_list(const std::vector<std::string>& labels) {
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Reached only when a 13th label exists, so exactly 12 labels are listed without a count.
        if (i == listed_values) return text + ", ... (" + std::to_string(labels.size()) + " groups)";
        text += (i == 0 ? "" : ", ") + printable(labels[i]);
    }
    return text;
}

}  // namespace sptrend::cli
