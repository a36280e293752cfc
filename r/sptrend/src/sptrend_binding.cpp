// The R package's entry points: the sample that R prepared from a data frame goes through the
// command line's own analysis, permutation step and report, so that every number and name the
// package returns is the command line's. Every C++ exception ends in an R error at this
// boundary (END_RCPP), after the C++ frames have unwound; an interrupt during the Monte Carlo
// permutations is checked on R's thread and ends the run the same way.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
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

// The rows of the analysis: those with a time, a status, a group and a stratum, the status
// decoded to 0/1, the groups and strata that hold rows numbered from 1 in their order.
struct Rows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group;
    std::vector<int32_t> stratum;  // 0..S-1; empty without strata
    std::vector<std::string> group_labels, stratum_labels;
    std::vector<double> group_values;  // the groups' numbers (NaN for a group that is not one)
    DroppedRows dropped;
    size_t missing_stratum = 0;  // rows with a missing stratum (a row may count in several columns)
    size_t rows_read = 0;
};

std::string number_text(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", x);
    return text;
}

// Whether status is 1/2 (its largest value is 2) rather than 0/1, as Surv reads it; any other
// value is an error that lists the values found.
bool one_two_status(const Rcpp::NumericVector& status) {
    double largest = -INFINITY;
    for (double x : status) {
        if (!std::isnan(x)) largest = std::max(largest, x);
    }
    const bool one_two = largest == 2.0;
    bool bad = false;
    for (double x : status)
        bad = bad || !(std::isnan(x) || (one_two ? (x == 1.0 || x == 2.0) : (x == 0.0 || x == 1.0)));
    std::vector<double> found;
    for (double x : status) {
        if (!bad) break;
        if (!std::isnan(x) && std::find(found.begin(), found.end(), x) == found.end() && found.size() < 8)
            found.push_back(x);
    }
    if (bad) {
        std::sort(found.begin(), found.end());
        std::string list;
        for (double x : found) list += (list.empty() ? "" : ", ") + number_text(x);
        Rcpp::stop("the status holds a value that is not a status code (found " + list +
                   "; expected 0/1, 1/2 or TRUE/FALSE, or a condition such as status == \"dead\")");
    }
    return one_two;
}

// Each row's status as 0/1, -1 where it is missing.
std::vector<signed char> decoded_status(SEXP status_sexp) {
    std::vector<signed char> status(static_cast<size_t>(Rf_xlength(status_sexp)));
    if (TYPEOF(status_sexp) == LGLSXP) {
        const int* value = LOGICAL(status_sexp);
        for (size_t i = 0; i < status.size(); ++i)
            status[i] = value[i] == NA_LOGICAL ? -1 : static_cast<signed char>(value[i] != 0);
        return status;
    }
    const Rcpp::NumericVector value(status_sexp);
    const double shift = one_two_status(value) ? 1.0 : 0.0;
    for (size_t i = 0; i < status.size(); ++i) {
        const double x = value[static_cast<R_xlen_t>(i)];
        status[i] = std::isnan(x) ? -1 : static_cast<signed char>(x - shift);
    }
    return status;
}

// The codes 1..L of the levels that hold kept rows, 0 for the others, and their labels.
std::vector<int32_t> used_levels(const Rcpp::IntegerVector& codes, const std::vector<char>& keep,
                                 const Rcpp::CharacterVector& labels, std::vector<std::string>& used_labels,
                                 std::vector<R_xlen_t>& used) {
    std::vector<int32_t> renumbered(static_cast<size_t>(labels.size()) + 1, 0);
    for (size_t i = 0; i < keep.size(); ++i) {
        if (keep[i]) renumbered[static_cast<size_t>(codes[static_cast<R_xlen_t>(i)])] = 1;
    }
    int32_t next = 0;
    for (size_t level = 1; level < renumbered.size(); ++level) {
        if (!renumbered[level]) continue;
        renumbered[level] = ++next;
        used_labels.emplace_back(labels[static_cast<R_xlen_t>(level - 1)]);
        used.push_back(static_cast<R_xlen_t>(level - 1));
    }
    return renumbered;
}

// Which rows hold every value, with the missing ones counted by column.
std::vector<char> complete_rows(const Rcpp::NumericVector& time, const std::vector<signed char>& status,
                                const Rcpp::IntegerVector& group, const Rcpp::IntegerVector* stratum,
                                DroppedRows& dropped, size_t& missing_stratum) {
    std::vector<char> keep(status.size());
    for (size_t i = 0; i < keep.size(); ++i) {
        const auto k = static_cast<R_xlen_t>(i);
        const bool no_time = std::isnan(time[k]), no_status = status[i] < 0, no_group = group[k] == NA_INTEGER;
        const bool no_stratum = stratum != nullptr && (*stratum)[k] == NA_INTEGER;
        dropped.missing_time += no_time;
        dropped.missing_status += no_status;
        dropped.missing_group += no_group;
        missing_stratum += no_stratum;
        keep[i] = !(no_time || no_status || no_group || no_stratum);
        dropped.missing += !keep[i];
    }
    return keep;
}

Rows rows_of(const Rcpp::List& input) {
    const Rcpp::NumericVector time = input["time"];
    const Rcpp::IntegerVector group = input["group"];
    const Rcpp::CharacterVector labels = input["group_labels"];
    const Rcpp::NumericVector values = input["group_values"];
    const Rcpp::Nullable<Rcpp::IntegerVector> stratum_in = input["stratum"];
    if (time.size() > INT32_MAX - 1) Rcpp::stop("more than 2^31 - 2 rows");
    const std::vector<signed char> status = decoded_status(input["status"]);
    std::optional<Rcpp::IntegerVector> stratum;
    if (stratum_in.isNotNull()) stratum.emplace(stratum_in.get());
    Rows rows;
    rows.rows_read = status.size();
    const std::vector<char> keep =
        complete_rows(time, status, group, stratum ? &*stratum : nullptr, rows.dropped, rows.missing_stratum);
    std::vector<R_xlen_t> used;
    const std::vector<int32_t> group_of = used_levels(group, keep, labels, rows.group_labels, used);
    for (R_xlen_t level : used) rows.group_values.push_back(values[level]);
    std::vector<int32_t> stratum_of;
    if (stratum) {
        std::vector<R_xlen_t> used_strata;
        stratum_of = used_levels(*stratum, keep, input["stratum_labels"], rows.stratum_labels, used_strata);
    }
    const size_t kept = keep.size() - rows.dropped.missing;
    rows.time.reserve(kept);
    rows.event.reserve(kept);
    rows.group.reserve(kept);
    if (stratum) rows.stratum.reserve(kept);
    for (size_t i = 0; i < keep.size(); ++i) {
        if (!keep[i]) continue;
        const auto k = static_cast<R_xlen_t>(i);
        if (!std::isfinite(time[k]) || time[k] < 0.0) {
            Rcpp::stop("row " + std::to_string(i + 1) + ": the time " + number_text(time[k]) +
                       " is not a finite number >= 0");
        }
        rows.time.push_back(time[k] + 0.0);  // -0 sorts as 0
        rows.event.push_back(static_cast<char>(status[i]));
        rows.group.push_back(group_of[static_cast<size_t>(group[k])]);
        if (stratum) rows.stratum.push_back(stratum_of[static_cast<size_t>((*stratum)[k])] - 1);
    }
    if (rows.time.empty()) Rcpp::stop("no row has a time, a status and a group");
    return rows;
}

SortedSample sorted_sample_of(const Rows& rows) {
    const auto G = static_cast<int32_t>(rows.group_labels.size());
    if (rows.stratum.empty()) return build_sorted_sample(rows.time, rows.event, rows.group, G, true);
    return build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, G,
                                   static_cast<int32_t>(rows.stratum_labels.size()), true);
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
PreparedSample prepared_of(const Rcpp::List& input, const Rows& rows) {
    PreparedSample prepared;
    prepared.sample = sorted_sample_of(rows);
    prepared.group_labels = rows.group_labels;
    prepared.numeric_groups = Rcpp::as<bool>(input["numeric_groups"]);
    for (double x : rows.group_values) prepared.numeric_groups = prepared.numeric_groups && !std::isnan(x);
    prepared.group_scores = group_scores(input, rows, prepared.numeric_groups);
    prepared.group_events = prepared.sample.group_events;
    prepared.status_coding = StatusCoding::zero_one;
    size_t events = 0;
    for (char e : rows.event) events += e != 0 ? 1 : 0;
    if (events > 0) prepared.status_values.push_back({"1", true, events});
    if (rows.event.size() > events) prepared.status_values.push_back({"0", false, rows.event.size() - events});
    prepared.rows_used = rows.time.size();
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
    const Rows rows = rows_of(input);
    const PreparedSample prepared = prepared_of(input, rows);
    AnalysisOptions analysis_options;
    analysis_options.group_scores = prepared.group_scores;
    analysis_options.threads = run_threads(options);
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
    const Rows rows = rows_of(input);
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

// A numeric group's distinct values ascending, and each row's place among them (NA where the
// value is missing).
extern "C" SEXP sptrend_group_codes(SEXP x_sexp, SEXP name_sexp) {
    BEGIN_RCPP
    const Rcpp::NumericVector x(x_sexp);
    // Each row's value numbered in order of appearance (few values are the rule: the first 8
    // found are compared with each row, the others found by hash), then the numbers made ranks of the sorted values.
    std::vector<double> values;
    std::unordered_map<double, int> number_of;
    Rcpp::IntegerVector codes(x.size());
    size_t first_values = 0;
    for (R_xlen_t i = 0; i < x.size(); ++i) {
        const double v = x[i] + 0.0;  // -0 is 0
        if (std::isnan(v)) {
            codes[i] = NA_INTEGER;
            continue;
        }
        // The first values found are matched without a branch that depends on the row.
        int code = 0;
        for (size_t k = 0; k < first_values; ++k) code = values[k] == v ? static_cast<int>(k) + 1 : code;
        if (code == 0) {
            if (!std::isfinite(v)) {
                Rcpp::stop("the group " + Rcpp::as<std::string>(name_sexp) + " holds a value that is not finite");
            }
            const auto [at, added] = number_of.try_emplace(v, static_cast<int>(values.size()) + 1);
            if (added) values.push_back(v);
            first_values = std::min<size_t>(values.size(), 8);
            code = at->second;
        }
        codes[i] = code;
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> rank(values.size() + 1, 0);
    for (size_t k = 0; k < values.size(); ++k) {
        rank[k + 1] = static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), values[k]) - sorted.begin()) + 1;
    }
    for (R_xlen_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != NA_INTEGER) codes[i] = rank[static_cast<size_t>(codes[i])];
    }
    return Rcpp::List::create(Rcpp::Named("values") = sorted, Rcpp::Named("codes") = codes);
    END_RCPP
}

namespace {

const R_CallMethodDef call_methods[] = {
    {"sptrend_group_codes", reinterpret_cast<DL_FUNC>(&sptrend_group_codes), 2},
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
