// The JSON output: one object, every number written so that it reads back to the same double.
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/cli_report.h"
#include "cli/messages.h"

namespace sptrend::cli {

namespace {

nlohmann::ordered_json json_of(const Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else
                return v;
        },
        value);
}

Value value(std::optional<double> x) { return x ? Value(*x) : Value(); }

// JSON text of `value`, two spaces a level; a label or a file name that is not UTF-8 text has each byte
// that is not part of a UTF-8 sequence written as U+FFFD, the replacement character, and sets
// `replaced`.
std::string dumped(const nlohmann::ordered_json& value, bool& replaced) {
    try {
        return value.dump(2);
    } catch (const nlohmann::ordered_json::type_error&) {
        replaced = true;
        return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}

// A number as the document's dump writes it (the library's shortest text that reads back to
// the same double); a missing or non-finite one is null.
void append_number(std::optional<double> x, std::string& out) {
    if (!x || !std::isfinite(*x)) {
        out += "null";
        return;
    }
    std::array<char, 64> digits{};
    const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), *x);
    out.append(digits.data(), static_cast<size_t>(end - digits.data()));
}

// The document's "strata" array, each stratum's label, rows, events and groups, and each
// scheme's U_s and sd_s under the scheme's name, written as the document's own dump would
// write it in its place (two spaces a level, an element of a top-level array at four), a
// block at a time: a run with a stratum per matched pair never holds the array as a document.
void write_strata(const CliReport& report, std::ostream& out, bool& replaced) {
    if (report.strata.empty()) {
        out << "[]";
        return;
    }
    std::vector<std::string> names;  // each scheme's name as JSON text
    for (const SchemeReport& scheme : report.schemes) names.push_back(dumped(scheme.name, replaced));
    std::string block = "[";
    const StrataTable& strata = report.strata;
    for (size_t s = 0; s < strata.size(); ++s) {
        block += s ? ",\n    {\n      \"label\": " : "\n    {\n      \"label\": ";
        block += dumped(strata.label(s), replaced);
        block += ",\n      \"n\": " + std::to_string(strata.n(s));
        block += ",\n      \"events\": " + std::to_string(strata.events(s));
        block += ",\n      \"groups_present\": " + std::to_string(strata.groups_present(s));
        const size_t schemes = std::min(strata.schemes(), names.size());
        block += schemes == 0 ? ",\n      \"schemes\": []" : ",\n      \"schemes\": [";
        for (size_t k = 0; k < schemes; ++k) {
            block += k ? ",\n        {\n          \"name\": " : "\n        {\n          \"name\": ";
            block += names[k];
            const StratumSchemeValues values = strata.values(s, k);
            block += ",\n          \"U\": ";
            append_number(values.U, block);
            block += ",\n          \"sd\": ";
            append_number(values.sd, block);
            block += "\n        }";
        }
        block += schemes == 0 ? "\n    }" : "\n      ]\n    }";
        if (block.size() >= (1 << 16)) {
            out << block;
            block.clear();
        }
    }
    out << block << "\n  ]";
}

// The maximum test: its schemes, M, the scheme that attains it, its p-values (missing when not
// computed) and the correlation matrix as rows.
nlohmann::ordered_json json_of(const ComboReport& combo) {
    const size_t K = combo.schemes.size();
    nlohmann::ordered_json correlation = nlohmann::ordered_json::array();
    for (size_t k = 0; k < K; ++k) {
        correlation.push_back(std::vector<double>(combo.correlation.begin() + static_cast<ptrdiff_t>(k * K),
                                                  combo.correlation.begin() + static_cast<ptrdiff_t>((k + 1) * K)));
    }
    auto count = [](const auto& x) { return x ? nlohmann::ordered_json(*x) : nlohmann::ordered_json(nullptr); };
    return {{"schemes", combo.schemes},
            {"statistic", combo.statistic},
            {"attained_by", combo.attained_by},
            {"normal_p", json_of(value(combo.normal_p))},
            {"normal_error", json_of(value(combo.normal_error))},
            {"perm_p", json_of(value(combo.perm_p))},
            {"perm_ci_low", json_of(value(combo.perm_ci_low))},
            {"perm_ci_high", json_of(value(combo.perm_ci_high))},
            {"perm_B", count(combo.perm_B)},
            {"perm_seed", count(combo.perm_seed)},
            {"exact_p", json_of(value(combo.exact_p))},
            {"correlation", std::move(correlation)}};
}

}  // namespace

void write_json_report(const CliReport& report, std::ostream& out) {
    nlohmann::ordered_json document;
    document["version"] = report.version;
    document["options"] = report.options;
    document["columns"] = {
        {"time", report.time_column}, {"status", report.status_column}, {"group", report.group_column}};
    if (!report.strata_columns.empty()) document["columns"]["strata"] = report.strata_columns;
    document["file"] = report.file;
    document["rows_read"] = report.rows_read;
    document["rows_used"] = report.rows_used;
    document["rows_dropped"] = report.rows_dropped;
    // Each column's dropped rows by reason: {"ph.ecog": {"missing": 1}}.
    document["rows_dropped_by_column"] = nlohmann::ordered_json::object();
    for (const DroppedCount& dropped : report.dropped) {
        document["rows_dropped_by_column"][dropped.column][dropped.reason] = dropped.count;
    }
    document["scores_origin"] = report.scores_origin;
    document["status_values"] = nlohmann::ordered_json::array();
    for (const StatusValueRow& status : report.status_values) {
        document["status_values"].push_back({{"value", status.value}, {"role", status.role}, {"count", status.count}});
    }
    document["groups"] = nlohmann::ordered_json::array();
    for (const GroupRow& group : report.groups) {
        document["groups"].push_back({{"label", group.label},
                                      {"score", group.score},
                                      {"n", group.n},
                                      {"events", group.events},
                                      {"observed", group.observed},
                                      {"expected", group.expected},
                                      {"o_e", json_of(value(group.o_e()))},
                                      {"median", json_of(value(group.median.median))},
                                      {"median_lower", json_of(value(group.median.lower))},
                                      {"median_upper", json_of(value(group.median.upper))}});
    }
    document["schemes"] = nlohmann::ordered_json::array();
    for (const SchemeReport& scheme : report.schemes) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        for (const SchemeField& field : scheme_fields()) {
            if (field_written(field, report.schemes)) fields[field.name] = json_of(field.value(scheme));
        }
        document["schemes"].push_back(std::move(fields));
    }
    // The strata's place in the document, filled in as it is written.
    const bool stratified = !report.strata_columns.empty();
    if (stratified) document["strata"] = nullptr;
    if (report.combo) document["combo"] = json_of(*report.combo);
    // JSON text is UTF-8: a label or a file name in another encoding (a Latin-1 spreadsheet
    // export) has each byte that is not part of a UTF-8 sequence written as U+FFFD, the
    // replacement character, with one warning for the document.
    bool replaced = false;
    const std::string text = dumped(document, replaced);
    // The top-level key alone is indented by two and has a null value: no label or option text
    // (each inside a string, its quotes escaped) nor the "strata" list of "columns" reads so.
    const std::string_view place = "\n  \"strata\": null";
    const size_t at = stratified ? text.find(place) : std::string::npos;
    if (at == std::string::npos) {
        out << text;
    } else {
        const size_t value_at = at + place.size() - 4;
        out.write(text.data(), static_cast<std::streamsize>(value_at));
        write_strata(report, out, replaced);
        out.write(text.data() + value_at + 4, static_cast<std::streamsize>(text.size() - value_at - 4));
    }
    out << '\n';
    if (replaced)
        warn("a label or the file name is not UTF-8 text: the JSON output has U+FFFD for each byte that is not");
}

}  // namespace sptrend::cli
