#include "cli/km_table.h"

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
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string shortest_number(double x) {
    if (!std::isfinite(x)) return {};
    // Without a format argument, to_chars gives the shortest form that round-trips.
    char buffer[32];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, x);
    if (result.ec != std::errc()) return {};  // cannot happen: 32 characters hold any double
    return std::string(buffer, result.ptr);
}

void write_km_table(std::ostream& out, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels) {
    out << km_table_header << '\n';
    for (const KaplanMeierCurve& curve : curves) {
        const std::string label = csv_field(labels[static_cast<size_t>(curve.group - 1)]);
        for (const KaplanMeierRow& row : curve.rows) {
            out << label << ',' << shortest_number(row.time) << ',' << row.n_risk << ',' << row.n_event << ','
                << row.n_censor << ',' << shortest_number(row.survival) << ',' << shortest_number(row.std_err) << ','
                << shortest_number(row.lower) << ',' << shortest_number(row.upper) << '\n';
        }
    }
}

}  // namespace sptrend
