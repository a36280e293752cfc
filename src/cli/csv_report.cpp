// The CSV outputs: the scheme table (one header row and one row per scheme, with the names
// of the JSON scheme keys) and the group table, for spreadsheets and R's read.csv.
#include "cli/cli_report.h"
#include "cli/csv_text.h"

namespace sptrend::cli {

namespace {

std::string csv_value(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else if constexpr (std::is_same_v<T, double>)
                return shortest_number(v);
            else if constexpr (std::is_same_v<T, int64_t>)
                return std::to_string(v);
            else
                return csv_field(v);
        },
        value);
}

std::string csv_value(std::optional<double> x) { return x ? shortest_number(*x) : ""; }

}  // namespace

void write_groups_csv(const CliReport& report, std::ostream& out) {
    out << "label,score,n,events,observed,expected,o_e,o_e_squared_over_v,median,median_lower,median_upper\n";
    for (const GroupRow& group : report.groups) {
        out << csv_field(group.label) << ',' << shortest_number(group.score) << ',' << group.n << ',' << group.events
            << ',' << shortest_number(group.observed) << ',' << shortest_number(group.expected) << ','
            << csv_value(group.o_e()) << ',' << csv_value(group.chi_square()) << ',' << csv_value(group.median.median)
            << ',' << csv_value(group.median.lower) << ',' << csv_value(group.median.upper) << '\n';
    }
}

void write_csv_report(const CliReport& report, std::ostream& out) {
    if (report.schemes.empty()) return;
    std::vector<const SchemeField*> written;
    for (const SchemeField& field : scheme_fields()) {
        if (field_written(field, report.schemes)) written.push_back(&field);
    }
    for (size_t k = 0; k < written.size(); ++k) out << (k ? "," : "") << written[k]->name;
    out << '\n';
    for (const SchemeReport& scheme : report.schemes) {
        for (size_t k = 0; k < written.size(); ++k) out << (k ? "," : "") << csv_value(written[k]->value(scheme));
        out << '\n';
    }
}

}  // namespace sptrend::cli
