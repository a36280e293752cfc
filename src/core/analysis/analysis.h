// The analysis entry point: a sample and the options in, one result per weight scheme
// out. Nothing here reads or writes anything; a numerical stop in one scheme is kept in
// that scheme's result, and each front end decides what it means for its run.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classic/console_sample.h"
#include "model/direction.h"
#include "model/saddlepoint_outcome.h"
#include "model/schemes.h"
#include "model/square_matrix.h"
#include "model/support_bounds.h"
#include "numeric/numerical_kernels.h"
#include "precise/sorted_sample.h"

namespace sptrend {

struct AnalysisOptions {
    // The trend coefficient c_g of each group, g = 1..G; empty for 0, 1, ..., G - 1.
    std::vector<double> group_scores;
    // Threads for the schemes, which run concurrently, and for the precise arithmetic's
    // saddlepoint sums within a scheme. The results do not depend on it.
    int threads = 1;
    // Whether the results keep each scheme's scores (the permutation p-values need them;
    // without them a large sample needs 8 bytes a row and scheme less).
    bool keep_scores = true;
    // Schemes run after the standard ones, in this order (the precise arithmetic only; the
    // console's analysis runs the standard schemes).
    std::vector<Scheme> added_schemes = {};
};

// The step of a scheme's computation in which a numerical stop ended it.
enum class SchemeStage { statistic, support_bounds, normal_approximation, saddlepoint };

// What ended one scheme's computation early.
struct NumericalStop {
    enum class Kind { math_error, library_stop, out_of_memory };
    Kind kind = Kind::math_error;
    SchemeStage stage = SchemeStage::statistic;
    MathFault math_fault = MathFault::invalid;  // for a math error
    std::string library_message;                // the library's fatal message, for a library stop
};

// The G - 1 degree-of-freedom chi-square test of equality of the groups under the same
// weights: the weighted observed-minus-expected vector in its covariance.
struct EqualityTest {
    double chi_square = std::numeric_limits<double>::quiet_NaN();
    int32_t degrees_of_freedom = 0;
    double p = std::numeric_limits<double>::quiet_NaN();
};

struct SchemeResult {
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Scheme scheme;
    std::vector<double> score;            // a_i, in row order (empty unless kept)
    std::vector<double> group_score_sum;  // S_g = weighted (expected - observed) events of group g
    double statistic = 0.0;               // U = sum over g of c_g S_g
    // The direction of U, decided once (direction_of, with the support bounds' rounding
    // tolerance); every one-sided p-value of the scheme is in it.
    Direction direction = Direction::lower;
    BoundHit bound = BoundHit::none;
    // The exact probability of the values at the bound U lies on (NaN off the bounds).
    double bound_probability = nan;
    SquareMatrix null_covariance;  // V, the hypergeometric covariance of the S_g
    double variance = nan;         // var U = c^T V c (infinite where it leaves the doubles; sd holds)
    // sqrt(var U) when the analysis scaled the coefficients, taken before var U was brought
    // back to their scale, so it holds where var U overflows or underflows; NaN otherwise.
    // Read through standard_deviation().
    double sd = nan;
    double z = nan;                   // U / sqrt(var U)
    double normal_p = nan;            // the normal tail in `direction`
    double normal_p_two_sided = nan;  // both tails (precise arithmetic only)
    EqualityTest equality;            // the test of equal groups (precise arithmetic only)
    SaddlepointOutcome saddlepoint;   // filled when the saddlepoint step ran
    // A stratified sample's strata, in stratum order (empty unstratified): U_s and var U_s of
    // each stratum from its own rows (U = their sum, var U = the sum of the var U_s), and the
    // test of a trend that differs across the strata: sum_s U_s^2 / var U_s - U^2 / var U on
    // S' - 1 degrees of freedom, S' the strata whose var U_s > 0.
    std::vector<double> stratum_statistic;
    std::vector<double> stratum_variance;
    EqualityTest heterogeneity;
    LibraryMessages library_messages;   // the library's warnings, in the order they arose
    std::optional<NumericalStop> stop;  // the stop that ended the scheme early, if any

    // sd, or else the root of var U; minus the root of its magnitude for a var U rounded
    // below zero, NaN for a NaN one.
    double standard_deviation() const {
        if (!std::isnan(sd)) return sd;
        const double root = std::sqrt(std::fabs(variance));
        return std::signbit(variance) ? -root : root;
    }

    // Whether the computation got past `stage` (a bound ends a scheme after its bounds).
    bool completed(SchemeStage stage) const { return !stop || static_cast<int>(stop->stage) > static_cast<int>(stage); }
};

// What each group contributes, for a table of observed and expected events.
struct GroupSummary {
    int32_t size = 0;
    double events = 0.0;    // the group's event rows: observed events
    double expected = 0.0;  // log-rank expected events: sum over event rows of d_i Y_gi / R_i
};

// How the precise analysis scales the trend coefficients it works with: c = shift + 2^exponent c'.
// The permutation distribution of U does not move with a shift of the coefficients (the S_g,
// like the scores, sum to zero) and scales with them, so every p-value of c' is that of c, and
// U and its standard deviations are 2^exponent times those of c'. Coefficients of a moderate
// range that lie near zero are used as they are, to the bit; others are brought to a minimum
// of 0 and a range in [1/2, 1), where no square overflows or underflows and no sum cancels.
struct TrendScale {
    double shift = 0.0;
    int exponent = 0;

    bool identity() const { return shift == 0.0 && exponent == 0; }
    // The coefficients the analysis works with: (c - shift) 2^-exponent.
    std::vector<double> scaled(std::span<const double> coefficient) const;
    // A value proportional to U, taken from the working scale to the coefficients'.
    double to_coefficients(double value) const { return std::ldexp(value, exponent); }
};

// The scale of the coefficients: none (the identity) for a range within [2^-32, 2^32) and a
// minimum no further from 0 than the range; a shift by the minimum when it is further; a power
// of two when the range is outside that window. Non-finite or equal coefficients: none.
TrendScale trend_scale_of(std::span<const double> coefficient);

// One stratum of a stratified sample.
struct StratumSummary {
    int32_t rows = 0;
    int32_t events = 0;
    int32_t groups_present = 0;  // groups with rows in the stratum: with fewer than 2 it adds nothing
};

struct Analysis {
    std::vector<double> group_scores;  // the c_g in use
    TrendScale trend_scale;            // how the precise analysis scaled them (identity in the classic one)
    std::vector<GroupSummary> groups;
    std::vector<SchemeResult> schemes;   // the standard schemes in the table's order, then the added ones
    std::vector<StratumSummary> strata;  // a stratified sample's, in stratum order; empty unstratified
};

// Called with each scheme's result in scheme order, once the schemes (which run
// concurrently) are done; returning false ends the analysis there: the later schemes'
// results are dropped and never reach the caller.
using SchemeObserver = std::function<bool(const SchemeResult&)>;

// The console's analysis, in the classic arithmetic: every rounding of its fixed report
// depends on it (the single-precision running sum of the scores, sums in a fixed order, the
// pass count and absolute tolerance of its Newton iteration). The rows are data.txt's, in
// file order. The sample must have passed its front end's checks: G >= 1, groups within
// 1..G, and group sizes equal to the counts of the group column.
Analysis analyse_classic(const ConsoleSample& sample, const AnalysisOptions& options = {},
                         const SchemeObserver& observer = {});

// The command line's analysis, in the precise arithmetic: double precision throughout with
// compensated sums, tails without cancellation, a damped Newton iteration with a scale-free
// convergence test, and no numerical end that stops more than its own scheme's saddlepoint.
// The sample is sorted by the core (build_sorted_sample), with G >= 1.
Analysis analyse_precise(const SortedSample& sample, const AnalysisOptions& options = {},
                         const SchemeObserver& observer = {});

// The threads this process may use: its CPUs, as the operating system allows them to it.
int available_threads();

// The threads a computation that asks for `requested` runs on: at least one, and never more
// than the process may use (oneTBB would refuse the rest, with a warning).
int thread_count(int requested);

// The probability, among all assignments of the scores to groups of the given sizes, of
// the assignments that give the extreme value of the trend statistic at `hit`.
double bound_probability(std::span<const double> score, std::span<const int32_t> group_size,
                         std::span<const double> group_scores, BoundHit hit);

}  // namespace sptrend
