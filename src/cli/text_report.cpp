// The text output: an aligned table a person can read and paste. p-values are written as
// journals print them: two significant digits, no trailing zeros, in scientific notation
// below 1e-4 ("0.065", "1.8e-05"), and "< 1e-300" below that; other numbers carry six
// significant digits.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/cli_report.h"
#include "cli/messages.h"

namespace sptrend::cli {

namespace {

std::string format_number(double x, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, x);
    return buffer;
}

// A label or a name as the text output shows it: UTF-8 characters as they are, every other
// byte (a Latin-1 letter, a control byte) as \xNN, so that no raw byte that is not text reaches
// a terminal; `escaped` is set when a byte was.
std::string shown(std::string_view text, bool& escaped) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_length_at(text, i);
        const auto byte = static_cast<unsigned char>(text[i]);
        if (length > 0 && byte >= 0x20 && byte != 0x7f) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
        escaped = true;
        ++i;
    }
    return out;
}

// The smallest p-value written as a number: below it (an underflow to 0 among them) the
// text says "< 1e-300".
constexpr double smallest_written_p = 1e-300;

std::string p_text(const Value& value) {
    if (!std::holds_alternative<double>(value)) return "-";
    const double p = std::get<double>(value);
    if (p < smallest_written_p) return "< 1e-300";
    return format_number(p, "%.2g");
}

// Six significant digits; a number of a million or more is written whole rather than in
// scientific notation, so a column of statistics keeps one form as they grow.
std::string number_text(double x) {
    if (std::abs(x) >= 1e6 && std::abs(x) < 1e15) return format_number(x, "%.0f");
    return format_number(x, "%.6g");
}

std::string optional_text(std::optional<double> x) { return x ? number_text(*x) : "-"; }

std::string number_text(const Value& value) {
    if (std::holds_alternative<double>(value)) return number_text(std::get<double>(value));
    if (std::holds_alternative<int64_t>(value)) return std::to_string(std::get<int64_t>(value));
    if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
    return "-";
}

// The fields of the scheme table, in the order of their columns; a column whose every
// value is missing is left out.
std::vector<const SchemeField*> shown_columns(std::span<const SchemeReport> schemes) {
    std::vector<const SchemeField*> shown;
    for (const SchemeField& field : scheme_fields()) {
        if (field.text.header == nullptr) continue;
        const bool any = std::any_of(schemes.begin(), schemes.end(), [&field](const SchemeReport& scheme) {
            return !std::holds_alternative<std::monostate>(field.value(scheme));
        });
        if (any) shown.push_back(&field);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [](const SchemeField* a, const SchemeField* b) { return a->text.position < b->text.position; });
    return shown;
}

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

// The direction in words, from U's direction (none for a U that is 0 within its rounding):
// for the later groups under the default scores 0..G-1, else for the groups with higher
// scores, which need not be the later ones.
std::string direction_sentence(Direction direction, bool plain_words) {
    const std::string groups = plain_words ? "the later groups" : "the groups with higher scores";
    if (direction == Direction::upper)
        return "U > 0: " + groups + " have fewer events than expected under no difference";
    if (direction == Direction::lower)
        return "U < 0: " + groups + " have more events than expected under no difference";
    return "U = 0: the groups' events are as expected under no difference";
}

// The table of the groups: sizes, events, the log-rank expected events and O/E, and the
// median survival with its 95% limits.
void write_group_table(std::span<const GroupRow> rows, std::ostream& out, bool& escaped) {
    std::vector<std::vector<std::string>> groups = {
        {"group", "score", "n", "events", "expected", "O/E", "median", "95% CI low", "high"}};
    for (const GroupRow& group : rows) {
        const std::optional<double> o_e = group.o_e();
        groups.push_back({shown(group.label, escaped), format_number(group.score, "%.6g"), std::to_string(group.n),
                          std::to_string(group.events), format_number(group.expected, "%.2f"),
                          o_e ? format_number(*o_e, "%.2f") : "-", optional_text(group.median.median),
                          optional_text(group.median.lower), optional_text(group.median.upper)});
    }
    write_table(groups, out);
}

// A table of a row per stratum, which with a stratum per matched pair has as many rows as
// half the sample: each row is kept as one string, its cells apart by '\0', not as cells of
// their own, and the columns' widths are taken as the rows are added.
class LongTable {
public:
    void add(const std::vector<std::string>& cells) {
        width_.resize(std::max(width_.size(), cells.size()), 0);
        std::string& row = rows_.emplace_back();
        for (size_t k = 0; k < cells.size(); ++k) {
            width_[k] = std::max(width_[k], cells[k].size());
            row.append(cells[k]).push_back('\0');
        }
    }
    // Written as write_table writes a table.
    void write(std::ostream& out) const {
        std::string line;
        for (const std::string& row : rows_) {
            line.clear();
            size_t k = 0;
            for (size_t at = 0; at < row.size(); ++k) {
                const size_t end = row.find('\0', at);
                const std::string_view cell(row.data() + at, end - at);
                const std::string pad(width_[k] - cell.size(), ' ');
                if (k == 0)
                    line.append(cell).append(pad);
                else
                    line.append("  ").append(pad).append(cell);
                at = end + 1;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << '\n';
        }
    }

private:
    std::vector<std::string> rows_;
    std::vector<size_t> width_;
};

// The strata's table: each stratum's rows and events, and each scheme's U_s and
// z_s = U_s / sd_s, so that a reader sees whether the trend points the same way in each.
void write_stratum_table(const CliReport& report, std::ostream& out, bool& escaped) {
    LongTable table;
    std::vector<std::string> cells = {"stratum", "rows", "events"};
    for (const SchemeReport& scheme : report.schemes) {
        cells.push_back(scheme.name + " U");
        cells.push_back(scheme.name + " z");
    }
    table.add(cells);
    const StrataTable& strata = report.strata;
    for (size_t s = 0; s < strata.size(); ++s) {
        cells = {shown(strata.label(s), escaped), std::to_string(strata.n(s)), std::to_string(strata.events(s))};
        for (size_t k = 0; k < strata.schemes(); ++k) {
            const StratumSchemeValues values = strata.values(s, k);
            cells.push_back(optional_text(values.U));
            cells.push_back(optional_text(values.z));
        }
        table.add(cells);
    }
    table.write(out);
}

// In place of the strata's table when there are more strata than a reader scans (a matched
// design has one a pair): how many there are and where the whole table is.
std::string strata_not_listed_line(size_t strata) {
    return "per-stratum table: " + std::to_string(strata) + " strata, more than the " +
           std::to_string(text_max_listed_strata) +
           " listed here; every stratum's rows, events, U, sd and z are in the JSON output (--format json, "
           "\"strata\") and in --strata-csv FILE";
}

// The test of a trend that differs across the strata, for each scheme.
void write_heterogeneity_table(std::span<const SchemeReport> schemes, std::ostream& out) {
    std::vector<std::vector<std::string>> cells = {{"scheme", "heterogeneity chi-square", "df", "p"}};
    for (const SchemeReport& scheme : schemes) {
        cells.push_back({scheme.name, optional_text(scheme.heterogeneity_chi_square),
                         scheme.heterogeneity_df ? std::to_string(*scheme.heterogeneity_df) : "-",
                         p_text(scheme.heterogeneity_p ? Value(*scheme.heterogeneity_p) : Value())});
    }
    write_table(cells, out);
}

// The strata's lines of the heading: their columns, how many there are and how many add nothing.
std::string strata_heading(const CliReport& report) {
    std::string columns;
    for (const std::string& column : report.strata_columns) columns += (columns.empty() ? "" : ", ") + column;
    size_t single = 0;
    for (size_t s = 0; s < report.strata.size(); ++s) single += report.strata.groups_present(s) < 2 ? 1 : 0;
    return "strata: " + columns + " (" + std::to_string(report.strata.size()) +
           (report.strata.size() == 1 ? " stratum" : " strata") +
           (single > 0 ? ", " + std::to_string(single) + " with a single group" : "") + ")";
}

// The maximum test's row, `max`, as a table of its own under the schemes': its p-values are
// two-sided, and they hold for the choice among the schemes it names below.
void write_combo_table(const ComboReport& combo, std::ostream& out) {
    auto p = [](std::optional<double> x) { return x ? p_text(Value(*x)) : std::string("-"); };
    std::vector<std::vector<std::string>> cells = {
        {"combo", "M = max |z|", "attained by", "normal p 2-sided", "perm p 2-sided", "99% CI low", "high",
         "exact p 2-sided"},
        {"max", number_text(combo.statistic), combo.attained_by, p(combo.normal_p), p(combo.perm_p),
         p(combo.perm_ci_low), p(combo.perm_ci_high), p(combo.exact_p)}};
    write_table(cells, out);
    std::string names;
    for (const std::string& name : combo.schemes) names += (names.empty() ? "" : ", ") + name;
    out << "max: the largest |z| of " << names
        << "; its p-values count the choice among them (report it when the schemes were chosen before the data).\n";
}

}  // namespace

void write_text_report(const CliReport& report, std::ostream& out) {
    bool escaped = false;
    out << "file: " << shown(report.file, escaped) << '\n';
    out << "rows: " << report.rows_read << " read, " << report.rows_used << " used, " << report.rows_dropped
        << " dropped" << (report.dropped_because.empty() ? "" : " (" + report.dropped_because + ")") << '\n';
    if (!report.status_coding.empty()) out << "status: " << report.status_coding << '\n';
    if (!report.strata_columns.empty()) out << strata_heading(report) << '\n';
    out << '\n';

    write_group_table(report.groups, out, escaped);
    const bool list_strata = report.strata.size() <= text_max_listed_strata;
    if (list_strata) {
        // warned of here, with the rest
        for (size_t s = 0; s < report.strata.size(); ++s) shown(report.strata.label(s), escaped);
    }
    if (escaped) {
        warn(
            "a label or the file name is not UTF-8 text (a Latin-1 file, say): the text output shows each byte "
            "that is not as \\xNN");
    }
    out << '\n';

    const std::vector<const SchemeField*> shown = shown_columns(report.schemes);
    std::vector<std::vector<std::string>> schemes(1);
    for (const SchemeField* field : shown) schemes[0].push_back(field->text.header);
    for (const SchemeReport& scheme : report.schemes) {
        auto& cells = schemes.emplace_back();
        for (const SchemeField* field : shown) {
            const Value value = field->value(scheme);
            cells.push_back(field->text.p_value ? p_text(value) : number_text(value));
        }
    }
    write_table(schemes, out);
    out << '\n';
    if (report.combo) {
        write_combo_table(*report.combo, out);
        out << '\n';
    }
    if (!report.strata_columns.empty()) {
        if (list_strata)
            write_stratum_table(report, out, escaped);
        else
            out << strata_not_listed_line(report.strata.size()) << '\n';
        out << '\n';
        write_heterogeneity_table(report.schemes, out);
        out << '\n';
    }

    // One sentence for each direction, naming the schemes it holds for.
    std::vector<std::pair<std::string, std::string>> sentences;  // sentence, schemes
    const bool plain_words = default_scores(report.groups);
    for (const SchemeReport& scheme : report.schemes) {
        if (!scheme.U) continue;  // a scheme that failed has no direction; it is named below
        const std::string sentence = direction_sentence(scheme.direction, plain_words);
        auto it = std::find_if(sentences.begin(), sentences.end(), [&](const auto& s) { return s.first == sentence; });
        if (it == sentences.end())
            sentences.emplace_back(sentence, scheme.name);
        else
            it->second += ", " + scheme.name;
    }
    for (const auto& [sentence, names] : sentences) out << sentence << " (" << names << ").\n";
    // The schemes on a bound, by bound, and the schemes without a saddlepoint value.
    for (const BoundHit bound : {BoundHit::lower, BoundHit::upper}) {
        std::string names;
        for (const SchemeReport& scheme : report.schemes) {
            if (scheme.bound == bound) names += (names.empty() ? "" : ", ") + scheme.name;
        }
        if (!names.empty()) {
            out << names << ": U is on the " << (bound == BoundHit::lower ? "lower" : "upper")
                << " bound of its permutation support; the exact p-value is the probability of the arrangements that "
                   "give it.\n";
        }
    }
    for (const SchemeReport& scheme : report.schemes) {
        const std::string& status = scheme.saddlepoint_status;
        if (status != "ok" && status != "bound") out << scheme.name << ": saddlepoint " << status << ".\n";
    }
    for (const std::string& note : report.notes) out << note << '\n';
}

}  // namespace sptrend::cli
