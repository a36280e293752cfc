// The R package's entry points: the sample that R prepared from a data frame goes through the
// command line's own analysis, permutation step and report, so that every number and name the
// package returns is the command line's. Every C++ exception ends in an R error at this
// boundary (END_RCPP), after the C++ frames have unwound; an interrupt during the Monte Carlo
// permutations is checked on R's thread and ends the run the same way.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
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

namespace {

using namespace sptrend;
using namespace sptrend::cli;

// The rows R hands over: time >= 0, status 0/1, group 1..G, stratum 1..S (empty: none).
struct Rows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group;
    std::vector<int32_t> stratum;
};

Rows rows_of(const Rcpp::List& input) {
    const Rcpp::NumericVector time = input["time"];
    const Rcpp::IntegerVector status = input["status"];
    const Rcpp::IntegerVector group = input["group"];
    const Rcpp::CharacterVector labels = input["group_labels"];
    const Rcpp::Nullable<Rcpp::IntegerVector> stratum_in = input["stratum"];
    const R_xlen_t N = time.size();
    if (status.size() != N || group.size() != N) Rcpp::stop("time, status and group differ in length");
    if (N > INT32_MAX - 1) Rcpp::stop("more than 2^31 - 2 rows");
    Rows rows;
    rows.time.resize(static_cast<size_t>(N));
    rows.event.resize(static_cast<size_t>(N));
    rows.group.resize(static_cast<size_t>(N));
    const int32_t G = static_cast<int32_t>(labels.size());
    for (R_xlen_t i = 0; i < N; ++i) {
        const double t = time[i];
        if (!std::isfinite(t) || t < 0.0) {
            Rcpp::stop("row " + std::to_string(i + 1) + ": the time " + std::to_string(t) +
                       " is not a finite number >= 0");
        }
        if (status[i] != 0 && status[i] != 1) Rcpp::stop("row " + std::to_string(i + 1) + ": the status is not 0 or 1");
        if (group[i] < 1 || group[i] > G) Rcpp::stop("row " + std::to_string(i + 1) + ": the group is not 1..G");
        rows.time[static_cast<size_t>(i)] = t + 0.0;  // -0 sorts as 0
        rows.event[static_cast<size_t>(i)] = static_cast<char>(status[i]);
        rows.group[static_cast<size_t>(i)] = group[i];
    }
    if (stratum_in.isNotNull()) {
        const Rcpp::IntegerVector stratum(stratum_in.get());
        if (stratum.size() != N) Rcpp::stop("the strata differ in length from the rows");
        rows.stratum.assign(stratum.begin(), stratum.end());
        for (int32_t& s : rows.stratum) --s;  // 0..S-1
    }
    return rows;
}

SortedSample sorted_sample_of(const Rows& rows, int32_t G, int32_t S) {
    if (rows.stratum.empty()) return build_sorted_sample(rows.time, rows.event, rows.group, G, true);
    return build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, G, S, true);
}

// The prepared sample as the command line's loader would have made it from a file of these rows.
PreparedSample prepared_of(const Rcpp::List& input, const Rows& rows) {
    const Rcpp::CharacterVector labels = input["group_labels"];
    const Rcpp::NumericVector scores = input["group_scores"];
    const Rcpp::IntegerVector dropped = input["dropped"];  // time, status, group, strata, any
    const Rcpp::Nullable<Rcpp::CharacterVector> strata_in = input["stratum_labels"];
    const Rcpp::CharacterVector columns = input["columns"];
    const int32_t G = static_cast<int32_t>(labels.size());
    const int32_t S = strata_in.isNotNull() ? static_cast<int32_t>(Rcpp::CharacterVector(strata_in.get()).size()) : 1;
    PreparedSample prepared;
    prepared.sample = sorted_sample_of(rows, G, S);
    for (R_xlen_t g = 0; g < labels.size(); ++g) prepared.group_labels.emplace_back(labels[g]);
    prepared.group_scores.assign(scores.begin(), scores.end());
    prepared.group_events = prepared.sample.group_events;
    prepared.numeric_groups = Rcpp::as<bool>(input["numeric_groups"]);
    prepared.status_coding = StatusCoding::zero_one;
    size_t events = 0;
    for (char e : rows.event) events += e != 0 ? 1 : 0;
    if (events > 0) prepared.status_values.push_back({"1", true, events});
    if (rows.event.size() > events) prepared.status_values.push_back({"0", false, rows.event.size() - events});
    prepared.rows_used = rows.time.size();
    prepared.dropped.missing_time = static_cast<size_t>(dropped[0]);
    prepared.dropped.missing_status = static_cast<size_t>(dropped[1]);
    prepared.dropped.missing_group = static_cast<size_t>(dropped[2]);
    prepared.dropped.missing = static_cast<size_t>(dropped[4]);
    prepared.rows_read = prepared.rows_used + prepared.dropped.total();
    // A numeric group of many values scored by rank: the command line's warning.
    GroupNumbering numbering;
    numbering.numeric = prepared.numeric_groups;
    numbering.labels = prepared.group_labels;
    const std::optional<std::string> many = many_groups_warning(
        numbering, Rcpp::as<std::string>(input["scores_origin"]) == "equal", Rcpp::as<std::string>(columns[2]));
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
Rcpp::List strata_columns(const SortedSample& sample, const Analysis& analysis, const CliReport& report) {
    const std::vector<StratumSummary> strata = strata_of(sample, analysis);
    const size_t S = strata.size();
    Rcpp::NumericVector rows(S), events(S), present(S);
    for (size_t s = 0; s < S; ++s) {
        rows[static_cast<R_xlen_t>(s)] = strata[s].rows;
        events[static_cast<R_xlen_t>(s)] = strata[s].events;
        present[static_cast<R_xlen_t>(s)] = strata[s].groups_present;
    }
    Rcpp::List columns = Rcpp::List::create(Rcpp::Named("rows") = rows, Rcpp::Named("events") = events,
                                            Rcpp::Named("groups_present") = present);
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

// Called with the Monte Carlo run's progress on R's thread: an interrupt that R holds
// (Ctrl-C) is taken through R_ToplevelExec, which cannot jump over these frames, and becomes
// an exception that ends the run; END_RCPP then signals the interrupt in R.
void check_interrupt(double) { Rcpp::checkUserInterrupt(); }

}  // namespace

extern "C" SEXP sptrend_trend_test(SEXP input_sexp) {
    BEGIN_RCPP
    const Rcpp::List input(input_sexp);
    const CliOptions options = options_of(input);
    const Rows rows = rows_of(input);
    const PreparedSample prepared = prepared_of(input, rows);
    AnalysisOptions analysis_options;
    analysis_options.group_scores = prepared.group_scores;
    analysis_options.threads = run_threads(options);
    analysis_options.keep_scores = permutation_needs_scores(options, prepared.sample.N);
    analysis_options.added_schemes = options.fleming_harrington;
    const Analysis analysis = analyse_precise(prepared.sample, analysis_options);
    const PermutationStep permutation = permutation_values(options, prepared.sample, analysis, check_interrupt);
    const CliReport report = analysis_report(options, prepared, analysis, permutation);
    std::ostringstream text;
    write_text_report(report, text);
    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("schemes") = scheme_columns(report), Rcpp::Named("groups") = group_columns(report),
        Rcpp::Named("strata") = strata_columns(prepared.sample, analysis, report), Rcpp::Named("text") = text.str(),
        Rcpp::Named("notes") = report.notes, Rcpp::Named("warnings") = run_warnings(prepared, analysis),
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
    const Rows rows = rows_of(input);
    const Rcpp::CharacterVector labels = input["group_labels"];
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
            group[k] = labels[curve.group - 1];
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
