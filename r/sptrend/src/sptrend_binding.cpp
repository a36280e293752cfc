// The R package's entry points: the sample that R prepared from a data frame goes through the
// command line's own analysis, permutation step and report, so that every number and name the
// package returns is the command line's. Every C++ exception ends in an R error at this
// boundary (END_RCPP), after the C++ frames have unwound; an interrupt during the Monte Carlo
// permutations is checked on R's thread and ends the run the same way.
#include <Rcpp.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/cli_options.h"
#include "cli/cli_report.h"
#include "cli/cli_run.h"
#include "cli/cli_sample.h"
#include "cli/group_numbering.h"
#include "cli/permutation_step.h"
#include "precise/kaplan_meier.h"
#include "precise/sorted_sample.h"
#include "typed_rows.h"

namespace {

using namespace sptrend;
using namespace sptrend::cli;
using namespace sptrend::rpackage;

// The formula's columns of the sample that R prepared, as R holds them.
TypedColumns typed_columns_of(const Rcpp::List& input) {
    TypedColumns columns;
    columns.time = input["time"];
    columns.status = input["status"];
    columns.group = input["group"];
    const std::string kind = Rcpp::as<std::string>(input["group_kind"]);
    columns.group_kind = kind == "numbers"   ? GroupKind::numbers
                         : kind == "logical" ? GroupKind::logical
                                             : GroupKind::codes;
    if (columns.group_kind != GroupKind::numbers) {
        columns.level_labels = Rcpp::as<std::vector<std::string>>(input["group_labels"]);
        columns.level_values = Rcpp::as<std::vector<double>>(input["group_values"]);
    }
    columns.stratum = input["stratum"];
    if (!Rf_isNull(columns.stratum))
        columns.stratum_level_labels = Rcpp::as<std::vector<std::string>>(input["stratum_labels"]);
    columns.group_name = Rcpp::as<std::string>(Rcpp::CharacterVector(input["columns"])[2]);
    return columns;
}

// The sorted sample of the rows (whose columns it takes over), built on the arena's threads
// as the command line builds the sample of a file it has read.
SortedSample sorted_sample_of(Rows& rows, tbb::task_arena* arena) {
    const auto G = static_cast<int32_t>(rows.group_labels.size());
    const bool parallel = arena != nullptr;
    SortedSample sample;
    auto build = [&] {
        if (rows.stratum.empty() && rows.event.empty()) {
            sample = build_sorted_sample(std::move(rows.time), std::move(rows.key), G, parallel);
        } else if (rows.stratum.empty()) {
            sample = build_sorted_sample(rows.time, rows.event, rows.group, G, parallel);
        } else {
            sample = build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, G,
                                             static_cast<int32_t>(rows.stratum_labels.size()), parallel);
        }
    };
    if (arena != nullptr)
        arena->execute(build);
    else
        build();
    return sample;
}

// The trend coefficients of the groups by the command line's rules: "equal" 0..G-1, "values"
// the groups' own numbers, or one finite number per group.
std::vector<double> group_scores(const Rcpp::List& input, const Rows& rows, bool numeric) {
    const std::string rule = Rcpp::as<std::string>(input["scores_origin"]);
    const size_t G = rows.group_labels.size();
    std::vector<double> scores;
    if (rule == "equal") {
        for (size_t g = 0; g < G; ++g) scores.push_back(static_cast<double>(g));
    } else if (rule == "values") {
        if (!numeric) {
            Rcpp::stop("scores = \"values\" needs numeric groups, and the groups of " +
                       Rcpp::as<std::string>(Rcpp::CharacterVector(input["columns"])[2]) +
                       " are text; use scores = \"equal\" or a numeric vector of scores");
        }
        scores = rows.group_values;
    } else {
        scores = Rcpp::as<std::vector<double>>(input["score_list"]);
        std::string labels;
        for (const std::string& label : rows.group_labels) labels += (labels.empty() ? "" : ", ") + label;
        if (scores.size() != G) {
            Rcpp::stop("scores gives " + std::to_string(scores.size()) + " score" + (scores.size() == 1 ? "" : "s") +
                       " for " + std::to_string(G) + " groups (" + labels + ")");
        }
        for (double x : scores) {
            if (!std::isfinite(x)) Rcpp::stop("scores gives a score that is not finite");
        }
    }
    return scores;
}

// The prepared sample as the command line's loader would have made it from a file of these rows.
PreparedSample prepared_of(const Rcpp::List& input, Rows& rows, tbb::task_arena* arena) {
    PreparedSample prepared;
    prepared.sample = sorted_sample_of(rows, arena);
    prepared.group_labels = rows.group_labels;
    prepared.numeric_groups = Rcpp::as<bool>(input["numeric_groups"]);
    for (double x : rows.group_values) prepared.numeric_groups = prepared.numeric_groups && !std::isnan(x);
    prepared.group_scores = group_scores(input, rows, prepared.numeric_groups);
    prepared.group_events = prepared.sample.group_events;
    prepared.status_coding = StatusCoding::zero_one;
    size_t events = 0;
    for (int32_t e : prepared.group_events) events += static_cast<size_t>(e);
    if (events > 0) prepared.status_values.push_back({"1", true, events});
    if (rows.kept > events) prepared.status_values.push_back({"0", false, rows.kept - events});
    prepared.rows_used = rows.kept;
    prepared.rows_read = rows.rows_read;
    prepared.dropped = rows.dropped;
    // A numeric group of many values scored by rank: the command line's warning.
    GroupNumbering numbering;
    numbering.numeric = prepared.numeric_groups;
    numbering.labels = prepared.group_labels;
    const std::optional<std::string> many =
        many_groups_warning(numbering, Rcpp::as<std::string>(input["scores_origin"]) == "equal",
                            Rcpp::as<std::string>(Rcpp::CharacterVector(input["columns"])[2]));
    if (many) prepared.warnings.push_back(*many);
    return prepared;
}

// The run's options as the command line would hold them for these arguments.
CliOptions options_of(const Rcpp::List& input) {
    const Rcpp::CharacterVector columns = input["columns"];
    CliOptions options;
    options.file = Rcpp::as<std::string>(input["source"]);
    options.sample.time_column = Rcpp::as<std::string>(columns[0]);
    options.sample.status_column = Rcpp::as<std::string>(columns[1]);
    options.sample.group_column = Rcpp::as<std::string>(columns[2]);
    const std::string origin = Rcpp::as<std::string>(input["scores_origin"]);
    options.sample.scores = origin == "values" ? ScoreRule::values
                            : origin == "list" ? ScoreRule::list
                                               : ScoreRule::equal;
    options.fleming_harrington = fleming_harrington_schemes(Rcpp::as<std::vector<std::string>>(input["fh"]));
    const std::string exact = Rcpp::as<std::string>(input["exact"]);
    options.exact = exact == "yes";
    options.no_exact = exact == "no";
    options.permutations = static_cast<int64_t>(Rcpp::as<double>(input["permutations"]));
    options.seed = static_cast<uint64_t>(Rcpp::as<double>(input["seed"]));
    options.threads = Rcpp::as<int>(input["threads"]);
    options.arguments = Rcpp::as<std::vector<std::string>>(input["arguments"]);
    return options;
}

// A field's values over the schemes as an R vector: numbers (NA where missing), counts as
// doubles (they may pass 2^31), texts as characters.
SEXP field_column(const SchemeField& field, const std::vector<SchemeReport>& schemes) {
    bool text = false;
    for (const SchemeReport& scheme : schemes) text = text || std::holds_alternative<std::string>(field.value(scheme));
    if (text) {
        Rcpp::CharacterVector column(schemes.size());
        for (size_t k = 0; k < schemes.size(); ++k) {
            const Value value = field.value(schemes[k]);
            if (std::holds_alternative<std::string>(value))
                column[static_cast<R_xlen_t>(k)] = std::get<std::string>(value);
            else
                column[static_cast<R_xlen_t>(k)] = NA_STRING;
        }
        return column;
    }
    Rcpp::NumericVector column(schemes.size());
    for (size_t k = 0; k < schemes.size(); ++k) {
        const Value value = field.value(schemes[k]);
        if (std::holds_alternative<double>(value))
            column[static_cast<R_xlen_t>(k)] = std::get<double>(value);
        else if (std::holds_alternative<int64_t>(value))
            column[static_cast<R_xlen_t>(k)] = static_cast<double>(std::get<int64_t>(value));
        else
            column[static_cast<R_xlen_t>(k)] = NA_REAL;
    }
    return column;
}

// The scheme records with the JSON keys as names, each field that JSON writes.
Rcpp::List scheme_columns(const CliReport& report) {
    Rcpp::List columns;
    for (const SchemeField& field : scheme_fields()) {
        if (field_written(field, report.schemes)) columns[field.name] = field_column(field, report.schemes);
    }
    return columns;
}

double or_na(std::optional<double> x) { return x ? *x : NA_REAL; }

// The group table with the JSON keys as names (and (O - E)^2 / V as the groups' CSV names it).
Rcpp::List group_columns(const CliReport& report) {
    const size_t G = report.groups.size();
    Rcpp::CharacterVector label(G);
    Rcpp::NumericVector score(G), n(G), events(G), observed(G), expected(G), o_e(G), chi(G), median(G), lower(G),
        upper(G);
    for (size_t g = 0; g < G; ++g) {
        const GroupRow& row = report.groups[g];
        const auto k = static_cast<R_xlen_t>(g);
        label[k] = row.label;
        score[k] = row.score;
        n[k] = static_cast<double>(row.n);
        events[k] = static_cast<double>(row.events);
        observed[k] = row.observed;
        expected[k] = row.expected;
        o_e[k] = or_na(row.o_e());
        chi[k] = or_na(row.chi_square());
        median[k] = or_na(row.median.median);
        lower[k] = or_na(row.median.lower);
        upper[k] = or_na(row.median.upper);
    }
    return Rcpp::List::create(Rcpp::Named("label") = label, Rcpp::Named("score") = score, Rcpp::Named("n") = n,
                              Rcpp::Named("events") = events, Rcpp::Named("observed") = observed,
                              Rcpp::Named("expected") = expected, Rcpp::Named("o_e") = o_e,
                              Rcpp::Named("o_e_squared_over_v") = chi, Rcpp::Named("median") = median,
                              Rcpp::Named("median_lower") = lower, Rcpp::Named("median_upper") = upper);
}

// Each stratum's rows, events and groups present: the analysis's, or counted from the sample
// when the analysis holds none.
std::vector<StratumSummary> strata_of(const SortedSample& sample, const Analysis& analysis) {
    const auto S = static_cast<size_t>(sample.strata());
    if (sample.stratum_start.empty() || analysis.strata.size() == S) return analysis.strata;
    std::vector<StratumSummary> strata(S);
    for (size_t s = 0; s < S; ++s) {
        std::vector<char> present(static_cast<size_t>(sample.G) + 1, 0);
        for (auto i = static_cast<size_t>(sample.stratum_start[s]);
             i < static_cast<size_t>(sample.stratum_start[s + 1]); ++i) {
            ++strata[s].rows;
            strata[s].events += sample.status[i] != 0.0 ? 1 : 0;
            present[static_cast<size_t>(sample.group[i])] = 1;
        }
        for (char p : present) strata[s].groups_present += p;
    }
    return strata;
}

// Each stratum's rows, events, groups present, and U_s and var U_s of each scheme (a column
// per scheme, U.Lrk, var_U.Lrk, ..., as the analysis holds them), empty unstratified.
Rcpp::List strata_columns(const Rows& rows, const SortedSample& sample, const Analysis& analysis,
                          const CliReport& report) {
    const std::vector<StratumSummary> strata = strata_of(sample, analysis);
    const size_t S = strata.size();
    Rcpp::NumericVector counts(S), events(S), present(S);
    for (size_t s = 0; s < S; ++s) {
        counts[static_cast<R_xlen_t>(s)] = strata[s].rows;
        events[static_cast<R_xlen_t>(s)] = strata[s].events;
        present[static_cast<R_xlen_t>(s)] = strata[s].groups_present;
    }
    Rcpp::List columns = Rcpp::List::create(Rcpp::Named("stratum") = rows.stratum_labels, Rcpp::Named("rows") = counts,
                                            Rcpp::Named("events") = events, Rcpp::Named("groups_present") = present);
    for (size_t k = 0; k < analysis.schemes.size(); ++k) {
        const SchemeResult& result = analysis.schemes[k];
        Rcpp::NumericVector u(S, NA_REAL), v(S, NA_REAL);
        for (size_t s = 0; s < S && s < result.stratum_statistic.size(); ++s)
            u[static_cast<R_xlen_t>(s)] = result.stratum_statistic[s];
        for (size_t s = 0; s < S && s < result.stratum_variance.size(); ++s)
            v[static_cast<R_xlen_t>(s)] = result.stratum_variance[s];
        columns["U." + report.schemes[k].name] = u;
        columns["var_U." + report.schemes[k].name] = v;
    }
    return columns;
}

// The scheme's own warnings of the library, as R warnings after the run.
Rcpp::CharacterVector run_warnings(const PreparedSample& prepared, const Analysis& analysis) {
    Rcpp::CharacterVector warnings;
    for (const std::string& warning : prepared.warnings) warnings.push_back(warning);
    for (const SchemeResult& result : analysis.schemes) {
        for (const std::string& message : result.library_messages)
            warnings.push_back(scheme_name(result.scheme) + ": " + message);
    }
    return warnings;
}

// The rows dropped for a missing stratum, in the report's words for the other columns.
void add_missing_strata(const Rcpp::List& input, const Rows& rows, CliReport& report) {
    if (rows.missing_stratum == 0) return;
    const std::string column = Rcpp::as<std::string>(input["strata_column"]);
    const std::string count = std::to_string(rows.missing_stratum);
    report.dropped_because += (report.dropped_because.empty() ? "" : ", ") + count + " with a missing " + column;
    report.dropped.push_back({column, "missing", static_cast<int64_t>(rows.missing_stratum)});
}

// Called with the Monte Carlo run's progress on R's thread: an interrupt that R holds
// (Ctrl-C) is taken through R_ToplevelExec, which cannot jump over these frames, and becomes
// an exception that ends the run; END_RCPP then signals the interrupt in R.
void check_interrupt(double) { Rcpp::checkUserInterrupt(); }

}  // namespace

extern "C" SEXP sptrend_trend_test(SEXP input_sexp) {
    BEGIN_RCPP
    const Rcpp::List input(input_sexp);
    const CliOptions options = options_of(input);
    // The rows are read and sorted on the call's threads, in an arena of their own.
    const int threads = run_threads(options);
    std::optional<tbb::task_arena> arena;
    if (threads > 1) arena.emplace(threads);
    Rows rows =
        typed_rows(typed_columns_of(input), Rf_isNull(input["stratum"]) ? RowsLayout::sort_keys : RowsLayout::columns,
                   arena ? &*arena : nullptr);
    const PreparedSample prepared = prepared_of(input, rows, arena ? &*arena : nullptr);
    AnalysisOptions analysis_options;
    analysis_options.group_scores = prepared.group_scores;
    analysis_options.threads = threads;
    analysis_options.keep_scores = permutation_needs_scores(options, prepared.sample.N);
    analysis_options.added_schemes = options.fleming_harrington;
    const Analysis analysis = analyse_precise(prepared.sample, analysis_options);
    const PermutationStep permutation = permutation_values(options, prepared.sample, analysis, check_interrupt);
    CliReport report = analysis_report(options, prepared, analysis, permutation);
    add_missing_strata(input, rows, report);
    std::ostringstream text;
    write_text_report(report, text);
    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("schemes") = scheme_columns(report), Rcpp::Named("groups") = group_columns(report),
        Rcpp::Named("strata") = strata_columns(rows, prepared.sample, analysis, report),
        Rcpp::Named("text") = text.str(), Rcpp::Named("notes") = report.notes,
        Rcpp::Named("warnings") = run_warnings(prepared, analysis),
        Rcpp::Named("rows_read") = static_cast<double>(report.rows_read),
        Rcpp::Named("rows_used") = static_cast<double>(report.rows_used),
        Rcpp::Named("rows_dropped") = static_cast<double>(report.rows_dropped),
        Rcpp::Named("status_coding") = report.status_coding);
    return result;
    END_RCPP
}

// The Kaplan-Meier table of --km, one row per group and distinct time, as columns.
extern "C" SEXP sptrend_km_table(SEXP input_sexp) {
    BEGIN_RCPP
    const Rcpp::List input(input_sexp);
    const Rows rows = typed_rows(typed_columns_of(input), RowsLayout::columns, nullptr);
    const std::vector<std::string>& labels = rows.group_labels;
    std::vector<double> status(rows.event.begin(), rows.event.end());
    const std::vector<KaplanMeierCurve> curves =
        kaplan_meier(rows.time, status, rows.group, static_cast<int32_t>(labels.size()));
    size_t total = 0;
    for (const KaplanMeierCurve& curve : curves) total += curve.rows.size();
    Rcpp::CharacterVector group(total);
    Rcpp::NumericVector time(total), n_risk(total), n_event(total), n_censor(total), survival(total), std_err(total),
        lower(total), upper(total);
    R_xlen_t k = 0;
    for (const KaplanMeierCurve& curve : curves) {
        for (const KaplanMeierRow& row : curve.rows) {
            group[k] = labels[static_cast<size_t>(curve.group - 1)];
            time[k] = row.time;
            n_risk[k] = static_cast<double>(row.n_risk);
            n_event[k] = static_cast<double>(row.n_event);
            n_censor[k] = static_cast<double>(row.n_censor);
            survival[k] = row.survival;
            std_err[k] = std::isnan(row.std_err) ? NA_REAL : row.std_err;
            lower[k] = std::isnan(row.lower) ? NA_REAL : row.lower;
            upper[k] = std::isnan(row.upper) ? NA_REAL : row.upper;
            ++k;
        }
    }
    return Rcpp::List::create(Rcpp::Named("group") = group, Rcpp::Named("time") = time, Rcpp::Named("n_risk") = n_risk,
                              Rcpp::Named("n_event") = n_event, Rcpp::Named("n_censor") = n_censor,
                              Rcpp::Named("survival") = survival, Rcpp::Named("std_err") = std_err,
                              Rcpp::Named("lower") = lower, Rcpp::Named("upper") = upper);
    END_RCPP
}

// Numbers read from their text as the C library reads them, correctly rounded: the tests
// compare the command line's JSON numbers with these to the bit.
extern "C" SEXP sptrend_read_numbers(SEXP text_sexp) {
    BEGIN_RCPP
    const Rcpp::CharacterVector text(text_sexp);
    Rcpp::NumericVector numbers(text.size());
    for (R_xlen_t k = 0; k < text.size(); ++k) {
        if (STRING_ELT(text_sexp, k) == NA_STRING) {
            numbers[k] = NA_REAL;
            continue;
        }
        const std::string item = Rcpp::as<std::string>(text[k]);
        char* end = nullptr;
        numbers[k] = std::strtod(item.c_str(), &end);
        if (end == item.c_str() || *end != '\0') Rcpp::stop("not a number: " + item);
    }
    return numbers;
    END_RCPP
}

namespace {

const R_CallMethodDef call_methods[] = {
    {"sptrend_trend_test", reinterpret_cast<DL_FUNC>(&sptrend_trend_test), 1},
    {"sptrend_km_table", reinterpret_cast<DL_FUNC>(&sptrend_km_table), 1},
    {"sptrend_read_numbers", reinterpret_cast<DL_FUNC>(&sptrend_read_numbers), 1},
    {nullptr, nullptr, 0},
};

}  // namespace

extern "C" void R_init_sptrend(DllInfo* info) {
    R_registerRoutines(info, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(info, FALSE);
}
