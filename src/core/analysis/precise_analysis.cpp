// The command line's analysis: the precise arithmetic's steps for each scheme, on rows the
// core has sorted by time.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/scheme_runs.h"
#include "model/risk_sets.h"
#include "precise/chi_square_test.h"
#include "precise/precise_saddlepoint.h"
#include "precise/precise_statistics.h"

namespace sptrend {

namespace {

using analysis_detail::run_scheme_steps;

// The run-wide inputs of every scheme.
struct PreciseContext {
    const SortedSample& sample;
    std::span<const double> at_risk;
    const SquareMatrix& trend_matrix;
    std::span<const double> group_scores;
};

// Rearranges `score` so that every block of ranks the support bounds sum over holds exactly
// the scores of those ranks (in any order within the block): a selection at each block
// boundary, median boundary first, in O(N log G) rather than the O(N log N) of a sort. The
// blocks are cut by the group sizes in the order of the trend scores, from either end.
void partition_at_bound_blocks(std::vector<double>& score, std::span<const int32_t> group_size,
                               std::span<const double> group_scores) {
    const size_t G = group_size.size();
    std::vector<size_t> order(G);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return group_scores[x] < group_scores[y]; });
    const auto N = static_cast<int64_t>(score.size());
    std::vector<int64_t> boundary;
    int64_t first = 0;
    for (size_t k = 0; k + 1 < G; ++k) {
        first += group_size[order[k]];
        boundary.push_back(first);
        boundary.push_back(N - first);
    }
    std::sort(boundary.begin(), boundary.end());
    boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
    // Select within [low, high) the ranks boundary[from..to).
    auto select = [&](auto&& self, int64_t low, int64_t high, size_t from, size_t to) -> void {
        if (from >= to) return;
        const size_t middle = from + (to - from) / 2;
        const int64_t rank = boundary[middle];
        if (rank > low && rank < high) {
            std::nth_element(score.begin() + low, score.begin() + rank, score.begin() + high);
        }
        self(self, low, rank, from, middle);
        self(self, rank, high, middle + 1, to);
    };
    select(select, 0, N, 0, boundary.size());
}

// The largest |c_g|.
double largest_magnitude(std::span<const double> values) {
    double largest = 0.0;
    for (double value : values) largest = std::max(largest, std::fabs(value));
    return largest;
}

// The support bounds from the scores' two ascending runs, or, should a run not ascend, from
// the scores partitioned at the bounds' blocks.
SupportBounds bounds_of_runs(const PreciseContext& context, std::span<const double> runs, size_t event_rows,
                             bool parallel) {
    const std::span<const int32_t> group_size = context.sample.group_size;
    const std::optional<SupportBounds> runs_bounds =
        support_bounds_of_ascending_runs(runs, event_rows, group_size, context.trend_matrix, parallel);
    if (runs_bounds) return *runs_bounds;
    std::vector<double> blocked_scores;
    reserve_large(blocked_scores, runs.size(), parallel);
    blocked_scores.assign(runs.begin(), runs.end());
    partition_at_bound_blocks(blocked_scores, group_size, context.group_scores);
    double absolute_sum = 0.0;
    for (double a : runs) absolute_sum += std::fabs(a);
    return support_bounds_of_sorted(blocked_scores, absolute_sum, group_size, context.trend_matrix);
}

// A U that is 0 within its rounding (direction none) is reported, and its p-values taken,
// as 0: U and z are 0 and the normal tails are those of 0 (a z without a variance stays NaN).
void take_statistic_as_zero(SchemeResult& result, NormalTails& tails) {
    result.statistic = 0.0;
    if (!std::isfinite(result.z)) return;
    result.z = 0.0;
    tails = normal_tails(0.0);
    result.normal_p_two_sided = tails.two_sided;
}

// One scheme in the precise arithmetic. A fault of the statistics (which the checks of the
// sample rule out) still ends the scheme as a stop; the saddlepoint step reports its own
// failures in its outcome. The scores, the group sums and the covariance come from one pass
// that forms each weight as it goes and lays out the scores as the two ascending runs the
// support bounds and the saddlepoint take (the scores in row order only when the caller
// keeps them).
void run_precise_scheme(const PreciseContext& context, const AnalysisOptions& options, SchemeResult& result) {
    const SortedSample& sample = context.sample;
    const bool parallel = options.threads > 1;
    run_scheme_steps(result, [&](SchemeStage& stage) {
        PreciseSchemeSums sums = precise_scheme_sums(result.scheme, sample, context.at_risk, context.group_scores,
                                                     parallel, options.keep_scores);
        result.score = std::move(sums.score);
        result.statistic = sums.trend.statistic;
        result.group_score_sum = std::move(sums.trend.group_score_sum);
        result.null_covariance = std::move(sums.null_covariance);
        check_arithmetic_faults();

        // The variance of U and the test of equal groups come before the bound check: they
        // hold at a bound too, where only the p-values of U are not approximated.
        stage = SchemeStage::normal_approximation;
        const PreciseNormal normal =
            precise_normal_approximation(result.statistic, result.null_covariance, context.group_scores);
        result.variance = normal.trend_variance;
        result.z = normal.z;
        result.normal_p_two_sided = normal.tails.two_sided;
        const GroupChiSquare equality = group_chi_square(result.group_score_sum, result.null_covariance);
        result.equality = {equality.chi_square, equality.degrees_of_freedom, equality.p_value};
        check_arithmetic_faults();

        // From here the steps take the scores in any order: the runs.
        stage = SchemeStage::support_bounds;
        const SupportBounds bounds = bounds_of_runs(context, sums.runs, sums.event_rows, parallel);
        const double tolerance =
            direction_tolerance(bounds.bound_tolerance, largest_magnitude(context.group_scores), sums.hazard_total);
        result.direction = direction_of(result.statistic, tolerance);
        // The bound test takes U as computed: the bounds of a support that is all 0 are
        // rounded as U is.
        const bool on_bound =
            analysis_detail::on_support_bound(bounds, sums.runs, sample.group_size, context.group_scores, result);
        NormalTails tails = normal.tails;
        if (result.direction == Direction::none) take_statistic_as_zero(result, tails);
        result.normal_p = one_sided_tail(tails, result.direction);
        if (on_bound) return;

        stage = SchemeStage::saddlepoint;
        result.saddlepoint = precise_saddlepoint(sums.runs, sample.group_size, context.group_scores, result.statistic,
                                                 result.direction, options.threads);
    });
}

// The scheme's values proportional to the coefficients, computed with the working ones, in
// the coefficients' scale: U, its variance and standard deviation, and the statistic's
// component of the saddlepoint (whose product with U's scale is free of it). The p-values, z,
// the S_g and their covariance do not depend on the scale. var U may overflow where its root
// does not; the flags that raises are no fault of the scheme's, and are cleared.
void to_coefficient_scale(const TrendScale& scale, SchemeResult& result) {
    if (scale.exponent == 0) return;
    result.sd = scale.to_coefficients(result.standard_deviation());
    result.statistic = scale.to_coefficients(result.statistic);
    result.variance = std::ldexp(result.variance, 2 * scale.exponent);
    if (!result.saddlepoint.t_hat.empty()) {
        result.saddlepoint.t_hat.back() = std::ldexp(result.saddlepoint.t_hat.back(), -scale.exponent);
    }
    clear_arithmetic_faults();
}

}  // namespace

Analysis analyse_precise(const SortedSample& sample, const AnalysisOptions& options, const SchemeObserver& observer) {
    Analysis analysis;
    analysis.group_scores = analysis_detail::group_scores_in_use(sample.G, options);
    // Every step works with the scaled coefficients; the results are brought back to the
    // coefficients' scale scheme by scheme.
    analysis.trend_scale = trend_scale_of(analysis.group_scores);
    const std::vector<double> working = analysis.trend_scale.scaled(analysis.group_scores);
    analysis_detail::AnalysisThreads threads(options.threads);
    RowVector<double> at_risk;
    threads.run([&] { at_risk = compute_at_risk_of_sorted(sample.time, threads.count() > 1); });
    const SquareMatrix trend_matrix =
        analysis_detail::trend_matrix_of(sample.G, analysis.trend_scale.identity() ? options.group_scores : working);
    const PreciseContext context{sample, at_risk, trend_matrix, working};
    AnalysisOptions scheme_options = options;
    scheme_options.threads = threads.count();
    analysis_detail::run_schemes(
        analysis, threads, options, options.added_schemes, observer,
        [&](SchemeResult& result) {
            run_precise_scheme(context, scheme_options, result);
            to_coefficient_scale(analysis.trend_scale, result);
        },
        [&] {
            return analysis_detail::summarise_groups(sample.group_size, sample.status, sample.group, at_risk,
                                                     [&](size_t i) { return events_at_time(sample, i); });
        });
    return analysis;
}

}  // namespace sptrend
