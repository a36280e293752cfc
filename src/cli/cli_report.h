// What the command-line mode reports: the run's facts, a table of the groups, and one typed
// record per weight scheme. The records are built once, from the analysis and the
// permutation step's values; each output format is a writer over them, and every format
// takes the fields' names and columns from the one table of scheme fields.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analysis.h"
#include "cli/cli_sample.h"
#include "perm/permutation.h"
#include "precise/sorted_sample.h"

namespace sptrend::cli {

// The permutation values of one scheme, as the permutation step computes them.
struct PermutationValues {
    std::optional<double> sd;                   // the sd of U over the arrangements
    std::optional<PermutationTail> exact;       // with --exact
    std::optional<MonteCarloTail> monte_carlo;  // with --permutations B
};

// The maximum test over the chosen schemes (--combo): M = the largest |z|, its p-values (each
// two-sided, for the choice among the schemes) and the permutation correlation of their U.
struct ComboReport {
    std::vector<std::string> schemes;
    double statistic = 0.0;              // M
    std::string attained_by;             // the scheme whose |z| is M
    std::optional<double> normal_p;      // P(max |Z_k| >= M), Z normal with `correlation`
    std::optional<double> normal_error;  // the integration's error bound (three standard errors)
    std::optional<double> perm_p;        // the Monte Carlo P(M' >= M), with --permutations
    std::optional<double> perm_ci_low;   // its 99% Clopper-Pearson interval
    std::optional<double> perm_ci_high;
    std::optional<int64_t> perm_B;
    std::optional<uint64_t> perm_seed;
    std::optional<double> exact_p;    // by listing every arrangement, with --exact
    std::vector<double> correlation;  // K x K, row by row, in the order of `schemes`
};

// The lines of the figure's corner for the maximum test: its schemes and its p-value (the Monte
// Carlo one when there is one, else the exact one, else the normal one).
std::vector<std::string> combo_figure_lines(const ComboReport& combo);

// One scheme's results as the outputs report them. A field without a value is reported as
// missing (null, an empty CSV field, "-" in the text).
struct SchemeReport {
    std::string name;
    std::optional<double> U;
    std::optional<double> sd;
    std::optional<double> z;
    Direction direction = Direction::lower;  // the tail the one-sided p-values measure
    std::optional<double> normal_p;
    std::optional<double> normal_p_two_sided;
    std::optional<double> saddlepoint_p;
    std::optional<double> saddlepoint_p_two_sided;
    std::string saddlepoint_status;  // "ok", "bound", the saddlepoint's status or "failed: why"
    BoundHit bound = BoundHit::none;
    std::optional<double> bound_probability;  // on a bound: the exact probability of U's value
    std::optional<double> chi_square;
    std::optional<int64_t> chi_square_df;
    std::optional<double> chi_square_p;
    std::optional<double> trend_chi_square;    // z^2, the 1-df chi-square of the trend
    std::optional<double> trend_chi_square_p;  // its upper tail (the two-sided normal p)
    PermutationValues permutation;
    // A stratified run: the test of a trend that differs across the strata.
    bool stratified = false;
    std::optional<double> heterogeneity_chi_square;
    std::optional<int64_t> heterogeneity_df;
    std::optional<double> heterogeneity_p;

    // The exact p-value: the exact permutation p when it was computed, else on a bound the
    // probability of the bound (the two agree there).
    std::optional<double> exact_p() const {
        return permutation.exact ? std::optional<double>(permutation.exact->p) : bound_probability;
    }
};

// The median survival of a group with its 95% limits, as R's survfit gives them: the
// median is the first time the Kaplan-Meier estimate is at or below 1/2 (the midpoint to the
// next drop where it is 1/2 exactly), its limits the first times the lower and the upper
// 95% limit of the estimate (log scale, survfit's default) are. A value not reached is missing.
struct MedianSurvival {
    std::optional<double> median;
    std::optional<double> lower;
    std::optional<double> upper;
};

// The median survival of each group 1..G (element g - 1 for group g) of a sample; of a
// stratified sample, of the groups' rows pooled over the strata, sorted together again (a slice
// of time at a time, only as far as the medians and limits need) on `threads` threads.
std::vector<MedianSurvival> median_survivals(const SortedSample& sample, int threads = 1);

struct GroupRow {
    std::string label;
    double score = 0.0;
    int64_t n = 0;
    int64_t events = 0;
    double observed = 0.0;           // log-rank observed events
    double expected = 0.0;           // log-rank expected events under no difference
    std::optional<double> variance;  // the log-rank variance of observed - expected
    MedianSurvival median;

    // Observed over expected; missing when no event was expected.
    std::optional<double> o_e() const {
        return expected > 0.0 ? std::optional<double>(observed / expected) : std::nullopt;
    }

    // (O - E)^2 / V as survdiff prints it; missing without a positive variance.
    std::optional<double> chi_square() const {
        if (!variance || !(*variance > 0.0)) return std::nullopt;
        return (observed - expected) * (observed - expected) / *variance;
    }
};

// A status value, its role ("event" or "censored") and its rows.
struct StatusValueRow {
    std::string value;
    std::string role;
    int64_t count = 0;
};

// Rows dropped for one reason in one column: "missing" or "not in --order".
struct DroppedCount {
    std::string column;
    std::string reason;
    int64_t count = 0;
};

// One scheme's values in one stratum: U_s, its standard deviation and z_s = U_s / sd_s.
struct StratumSchemeValues {
    std::optional<double> U;
    std::optional<double> sd;
    std::optional<double> z;
};

// The strata of a stratified sample, each stratum's values read from the sample, its labels
// and the analysis when a writer asks for them: a matched design has a stratum a pair, and
// the text output shows at most text_max_listed_strata of them, so no row is formed ahead.
// The sample, the labels and the analysis outlive the table.
class StrataTable {
public:
    StrataTable() = default;
    // `labels[s]` is stratum s's label; the sample's strata are the labels' (a sample of one
    // stratum has no stratum starts: its rows are all the sample's).
    StrataTable(const SortedSample& sample, const StratumLabels& labels, const Analysis& analysis);

    size_t size() const { return labels_ ? labels_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::string label(size_t s) const { return (*labels_)[s]; }
    int64_t n(size_t s) const { return summary(s).rows; }
    int64_t events(size_t s) const { return summary(s).events; }
    int32_t groups_present(size_t s) const { return summary(s).groups_present; }
    // The schemes of each stratum, in the order of CliReport::schemes.
    size_t schemes() const { return analysis_ ? analysis_->schemes.size() : 0; }
    // U_s and sd_s of scheme k in stratum s, and z_s = U_s / sd_s.
    StratumSchemeValues values(size_t s, size_t k) const;

private:
    const StratumSummary& summary(size_t s) const { return whole_.empty() ? analysis_->strata[s] : whole_[s]; }

    const StratumLabels* labels_ = nullptr;
    const Analysis* analysis_ = nullptr;
    // The strata's rows, events and groups when the analysis holds none for them (a sample of
    // one stratum); else empty, and the analysis's are read.
    std::vector<StratumSummary> whole_;
};

// The strata in which one group alone occurs, which add nothing to the test, as a line for
// standard error that counts and names them; none when every stratum holds two groups or more.
std::optional<std::string> single_group_strata_line(const StrataTable& strata);

struct CliReport {
    std::string version;               // the program's
    std::vector<std::string> options;  // the arguments as given
    std::string time_column, status_column, group_column;
    std::string scores_origin;          // "equal", "values" or "list"
    std::vector<DroppedCount> dropped;  // the dropped rows by column and reason
    std::string file;
    int64_t rows_read = 0;
    int64_t rows_used = 0;
    int64_t rows_dropped = 0;
    std::string dropped_because;                // why rows were dropped, in words (empty when none were)
    std::string status_coding;                  // how the status column was read
    std::vector<StatusValueRow> status_values;  // each status value found, the events first
    std::vector<GroupRow> groups;
    std::vector<SchemeReport> schemes;        // Lrk, Gwl, Ghn, Twr, Hrf
    std::optional<ComboReport> combo;         // with --combo
    std::vector<std::string> notes;           // lines the text output adds below the table
    std::vector<std::string> strata_columns;  // --strata's columns; none unstratified
    StrataTable strata;                       // a stratified run's strata, in stratum order
};

// The tail of U's one-sided p-values, as the core decided it (model/direction.h).
Direction reported_direction(const SchemeResult& result);

// The report of one scheme: its analysis result and its permutation values. Every
// probability of the report (the p-values, mid-p values, the bound's probability and the
// Monte Carlo interval) is put in [0, 1] here, where rounding in the sums that form it can
// leave it a few units in the last place outside.
SchemeReport scheme_report(const SchemeResult& result, const PermutationValues& permutation = {});

// A field's value as the writers see it: missing, a real, a count or a text.
using Value = std::variant<std::monostate, double, int64_t, std::string>;

// How the text table shows a field: a column of numbers (six significant digits) or of
// p-values (four), at `position` among the columns; no column when header is null.
struct TextTableColumn {
    const char* header = nullptr;
    int position = 0;
    bool p_value = false;
};

// One field of the scheme records: its name in JSON and CSV, its value, and its text
// column. A field that is not `always` written is a step's value (the permutation p-values):
// JSON and CSV write it only when some scheme has it.
struct SchemeField {
    const char* name;
    Value (*value)(const SchemeReport& scheme);
    bool always;
    TextTableColumn text;
    // Written (JSON and CSV) in every stratified run, with or without a value, and in no other.
    bool with_strata = false;
};

// Every field of a scheme record, in the order JSON and CSV write them: a new field is
// one line here.
std::span<const SchemeField> scheme_fields();

// Whether JSON and CSV write `field` for these schemes.
bool field_written(const SchemeField& field, std::span<const SchemeReport> schemes);

// Whether the groups have the default scores 0..G-1, under which the direction is told
// as "later groups"; under any other scores it is told by the scores ("higher scores").
bool default_scores(std::span<const GroupRow> groups);

// The name of a scheme's test in words: "log-rank trend test" for Lrk, and so on.
std::string test_name(const std::string& scheme);

// The lines of the figure's corner for one scheme: the trend test named, its direction (for the
// later groups with plain_words, else for the groups with higher scores) and p-values; none
// when no scheme has that name. Each p-value says whether it is one- or two-sided.
std::vector<std::string> figure_test_lines(std::span<const SchemeReport> schemes, const std::string& scheme,
                                           bool plain_words = true);

void write_text_report(const CliReport& report, std::ostream& out);
void write_csv_report(const CliReport& report, std::ostream& out);
void write_json_report(const CliReport& report, std::ostream& out);
// The group table as CSV (--groups-csv): label, score, n, events, observed, expected, O/E,
// (O-E)^2/V and the median with its 95% limits.
void write_groups_csv(const CliReport& report, std::ostream& out);
// The per-stratum table as CSV (--strata-csv): label, rows, events, and for each scheme its
// U_s, sd_s and z_s in columns named after the scheme (Lrk_U, Lrk_sd, Lrk_z, ...).
void write_strata_csv(const CliReport& report, std::ostream& out);

// The text output lists the strata one a line up to this many; past it, one line says how
// many there are and where the whole table is.
inline constexpr size_t text_max_listed_strata = 50;

// The output formats by the name --format takes: a new format is a writer and a line here.
struct OutputWriter {
    const char* name;
    void (*write)(const CliReport& report, std::ostream& out);
};
inline constexpr OutputWriter output_writers[] = {
    {"text", write_text_report},
    {"csv", write_csv_report},
    {"json", write_json_report},
};

}  // namespace sptrend::cli
