// The CSV outputs: the scheme table (one header row and one row per scheme, with the names
// of the JSON scheme keys), the group table and the per-stratum table, for spreadsheets and R's read.csv.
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

// The maximum test's value in the scheme table's column `field`: M in z, its p-values in the
// two-sided columns, its Monte Carlo interval and run; every other column is empty.
std::string combo_value(const ComboReport& combo, std::string_view field) {
    if (field == "name") return "max";
    if (field == "z") return shortest_number(combo.statistic);
    if (field == "normal_p_two_sided") return csv_value(combo.normal_p);
    if (field == "perm_p_two_sided") return csv_value(combo.perm_p);
    if (field == "perm_ci_low") return csv_value(combo.perm_ci_low);
    if (field == "perm_ci_high") return csv_value(combo.perm_ci_high);
    if (field == "exact_p_two_sided") return csv_value(combo.exact_p);
    if (field == "perm_B" && combo.perm_B) return std::to_string(*combo.perm_B);
    if (field == "perm_seed" && combo.perm_seed) return std::to_string(*combo.perm_seed);
    return "";
}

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

void write_strata_csv(const CliReport& report, std::ostream& out) {
    out << "label,rows,events";
    for (const SchemeReport& scheme : report.schemes) {
        out << ',' << csv_field(scheme.name + "_U") << ',' << csv_field(scheme.name + "_sd") << ','
            << csv_field(scheme.name + "_z");
    }
    out << '\n';
    const StrataTable& strata = report.strata;
    for (size_t s = 0; s < strata.size(); ++s) {
        out << csv_field(strata.label(s)) << ',' << strata.n(s) << ',' << strata.events(s);
        for (size_t k = 0; k < report.schemes.size(); ++k) {
            const StratumSchemeValues values = k < strata.schemes() ? strata.values(s, k) : StratumSchemeValues{};
            out << ',' << csv_value(values.U) << ',' << csv_value(values.sd) << ',' << csv_value(values.z);
        }
        out << '\n';
    }
}

void write_csv_report(const CliReport& report, std::ostream& out) {
    if (report.schemes.empty()) return;
    std::vector<const SchemeField*> written;
    for (const SchemeField& field : scheme_fields()) {
        if (field_written(field, report.schemes)) written.push_back(&field);
    }
    // With --combo the maximum test is one more row, `max`, and two more columns name its schemes
    // (separated by ';') and the one attaining M; the schemes' rows leave them empty.
    const bool combo = report.combo.has_value();
    for (size_t k = 0; k < written.size(); ++k) out << (k ? "," : "") << written[k]->name;
    out << (combo ? ",combo_schemes,attained_by\n" : "\n");
    for (const SchemeReport& scheme : report.schemes) {
        for (size_t k = 0; k < written.size(); ++k) out << (k ? "," : "") << csv_value(written[k]->value(scheme));
        out << (combo ? ",,\n" : "\n");
    }
    if (!combo) return;
    for (size_t k = 0; k < written.size(); ++k) out << (k ? "," : "") << combo_value(*report.combo, written[k]->name);
    std::string names;
    for (const std::string& name : report.combo->schemes) names += (names.empty() ? "" : ";") + name;
    out << ',' << csv_field(names) << ',' << csv_field(report.combo->attained_by) << '\n';
}

}  // namespace sptrend::cli
