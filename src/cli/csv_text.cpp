/*
 * Turns text and doubles into CSV fields: text is quoted only where a reader could otherwise
 * misread it, and both number functions share one conversion that appends to the caller's string.
 */
#include "cli/csv_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace sptrend {

std::string csv_field(std::string_view text) {
    const bool edge_blank =
        !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
    if (text.find_first_of(",\"\r\n") == std::string_view::npos && !edge_blank) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the field is written twice, so a"b becomes "a""b" once the outer quotes
        // are added.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string shortest_number(double x) {
    std::string text;
    append_shortest_number(text, x);
    return text;
}

void append_shortest_number(std::string& text, double x) {
    if (!std::isfinite(x)) return;
    // Without a format argument, to_chars gives the shortest form that round-trips.
    char buffer[32];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, x);
    if (result.ec != std::errc()) return;  // cannot happen: 32 characters hold any double
    text.append(buffer, result.ptr);
}

}  // namespace sptrend
