// The JSON output: one object, every number written so that it reads back to the same double.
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

// The strata beside the combined schemes: each stratum's label, rows, events and groups, and
// each scheme's U_s and sd_s under the scheme's name.
void write_strata(const CliReport& report, nlohmann::ordered_json& document) {
    document["strata"] = nlohmann::ordered_json::array();
    for (const StratumRow& stratum : report.strata) {
        nlohmann::ordered_json schemes = nlohmann::ordered_json::array();
        for (size_t k = 0; k < stratum.schemes.size() && k < report.schemes.size(); ++k) {
            schemes.push_back({{"name", report.schemes[k].name},
                               {"U", json_of(value(stratum.schemes[k].U))},
                               {"sd", json_of(value(stratum.schemes[k].sd))}});
        }
        document["strata"].push_back({{"label", stratum.label},
                                      {"n", stratum.n},
                                      {"events", stratum.events},
                                      {"groups_present", stratum.groups_present},
                                      {"schemes", std::move(schemes)}});
    }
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
    if (!report.strata_columns.empty()) write_strata(report, document);
    if (report.combo) document["combo"] = json_of(*report.combo);
    // JSON text is UTF-8: a label or a file name in another encoding (a Latin-1 spreadsheet
    // export) has each byte that is not part of a UTF-8 sequence written as U+FFFD, the
    // replacement character, with one warning for the document.
    std::string text;
    try {
        text = document.dump(2);
    } catch (const nlohmann::ordered_json::type_error&) {
        warn("a label or the file name is not UTF-8 text: the JSON output has U+FFFD for each byte that is not");
        text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out << text << '\n';
}

}  // namespace sptrend::cli
