// The text output: an aligned table a person can read and paste. p-values carry four
// significant digits (in scientific notation below 1e-4), other numbers six.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/cli_report.h"

namespace sptrend::cli {

namespace {

std::string format_number(double x, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, x);
    return buffer;
}

std::string p_text(const Value& value) {
    if (!std::holds_alternative<double>(value)) return "-";
    return format_number(std::get<double>(value), "%#.4g");
}

std::string number_text(const Value& value) {
    if (std::holds_alternative<double>(value)) return format_number(std::get<double>(value), "%.6g");
    if (std::holds_alternative<int64_t>(value)) return std::to_string(std::get<int64_t>(value));
    if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
    return "-";
}

struct Column {
    const char* header;
    const char* key;
    bool p_value;
};

// The columns of the scheme table; a column whose every value is null is left out.
constexpr Column scheme_columns[] = {
    {"scheme", "name", false},
    {"U", "U", false},
    {"sd", "sd", false},
    {"z", "z", false},
    {"normal p", "normal_p", true},
    {"2-sided", "normal_p_two_sided", true},
    {"saddlepoint p", "saddlepoint_p", true},
    {"2-sided", "saddlepoint_p_two_sided", true},
    {"exact p", "exact_p", true},
    {"mid-p", "exact_mid_p", true},
    {"2-sided", "exact_p_two_sided", true},
    {"perm p", "perm_p", true},
    {"99% CI low", "perm_ci_low", true},
    {"high", "perm_ci_high", true},
    {"chi-square", "chi_square", false},
    {"df", "chi_square_df", false},
    {"p", "chi_square_p", true},
};

void write_table(const std::vector<std::vector<std::string>>& cells, std::ostream& out) {
    std::vector<size_t> width;
    for (const auto& row : cells) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    }
    for (const auto& row : cells) {
        std::string line;
        for (size_t k = 0; k < row.size(); ++k) {
            // The first column is left-aligned (names), the others right-aligned (numbers).
            const std::string pad(width[k] - row[k].size(), ' ');
            line += k == 0 ? row[k] + pad : "  " + pad + row[k];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

// The direction in words, from the sign of U.
const char* direction_sentence(const Value& statistic) {
    const double U = std::holds_alternative<double>(statistic) ? std::get<double>(statistic) : 0.0;
    if (U > 0.0) return "U > 0: the later groups have fewer events than expected under no difference";
    if (U < 0.0) return "U < 0: the later groups have more events than expected under no difference";
    return "U = 0: the groups' events are as expected under no difference";
}

}  // namespace

void write_text_report(const CliReport& report, std::ostream& out) {
    out << "file: " << report.file << '\n';
    out << "rows: " << report.rows_read << " read, " << report.rows_used << " used, " << report.rows_dropped
        << " dropped" << (report.dropped_because.empty() ? "" : " (" + report.dropped_because + ")") << '\n';
    if (!report.status_coding.empty()) out << "status: " << report.status_coding << '\n';
    out << '\n';

    std::vector<std::vector<std::string>> groups = {{"group", "score", "n", "events", "expected"}};
    for (const GroupRow& group : report.groups) {
        groups.push_back({group.label, format_number(group.score, "%.6g"), std::to_string(group.n),
                          std::to_string(group.events), format_number(group.expected, "%.2f")});
    }
    write_table(groups, out);
    out << '\n';

    std::vector<const Column*> shown;
    for (const Column& column : scheme_columns) {
        for (const SchemeRow& row : report.schemes) {
            if (!std::holds_alternative<std::monostate>(value_of(row, column.key))) {
                shown.push_back(&column);
                break;
            }
        }
    }
    std::vector<std::vector<std::string>> schemes(1);
    for (const Column* column : shown) schemes[0].push_back(column->header);
    for (const SchemeRow& row : report.schemes) {
        auto& cells = schemes.emplace_back();
        for (const Column* column : shown) {
            const Value& value = value_of(row, column->key);
            cells.push_back(column->p_value ? p_text(value) : number_text(value));
        }
    }
    write_table(schemes, out);
    out << '\n';

    // One sentence for each direction, naming the schemes it holds for.
    std::vector<std::pair<std::string, std::string>> sentences;  // sentence, schemes
    for (const SchemeRow& row : report.schemes) {
        const std::string sentence = direction_sentence(value_of(row, "U"));
        const std::string name = number_text(value_of(row, "name"));
        auto it = std::find_if(sentences.begin(), sentences.end(), [&](const auto& s) { return s.first == sentence; });
        if (it == sentences.end())
            sentences.emplace_back(sentence, name);
        else
            it->second += ", " + name;
    }
    for (const auto& [sentence, names] : sentences) out << sentence << " (" << names << ").\n";
    // The schemes on a bound, by bound, and the schemes without a saddlepoint value.
    for (const char* bound : {"lower", "upper"}) {
        std::string names;
        for (const SchemeRow& row : report.schemes) {
            if (number_text(value_of(row, "bound")) == bound)
                names += (names.empty() ? "" : ", ") + number_text(value_of(row, "name"));
        }
        if (!names.empty()) {
            out << names << ": U is on the " << bound
                << " bound of its permutation support; the exact p-value is the probability of the arrangements that "
                   "give it.\n";
        }
    }
    for (const SchemeRow& row : report.schemes) {
        const std::string status = number_text(value_of(row, "saddlepoint_status"));
        if (status != "ok" && status != "bound") {
            out << number_text(value_of(row, "name")) << ": saddlepoint " << status << ".\n";
        }
    }
    for (const std::string& note : report.notes) out << note << '\n';
}

}  // namespace sptrend::cli
