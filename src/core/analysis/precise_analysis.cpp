// The command line's analysis: the precise arithmetic's steps for each scheme, on rows the
// core has sorted by time.
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/scheme_runs.h"
#include "model/compensated_sum.h"
#include "model/risk_sets.h"
#include "model/special_functions.h"
#include "numeric/row_blocks.h"
#include "precise/chi_square_test.h"
#include "precise/precise_saddlepoint.h"
#include "precise/precise_statistics.h"
#include "precise/stratified_saddlepoint.h"

namespace sptrend {

namespace {

using analysis_detail::run_scheme_steps;

// The run-wide inputs of every scheme.
struct PreciseContext {
    const SortedSample& sample;
    std::span<const double> at_risk;
    const SquareMatrix& trend_matrix;
    std::span<const double> group_scores;
    std::span<const int32_t> stratum_group_size;            // a stratified sample's (stratum_group_sizes)
    const StratifiedSaddlepointLayout* saddlepoint_layout;  // a stratified sample's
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
SupportBounds bounds_of_runs(const PreciseContext& context, const PreciseSchemeSums& sums, bool parallel) {
    const std::span<const double> runs = sums.runs;
    const size_t event_rows = sums.event_rows;
    if (!context.sample.stratum_start.empty()) {
        return support_bounds_of_strata(runs, context.sample.stratum_start, sums.stratum_event_rows,
                                        context.stratum_group_size, context.trend_matrix, parallel);
    }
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

// The strata's U_s and var U_s, and the test of a trend that differs across the strata:
// sum over the strata with var U_s > 0 of U_s^2 / var U_s, less U^2 / var U, on one degree of
// freedom fewer than those strata (scale-free, so taken in the working scale).
void take_strata(PreciseSchemeSums& sums, SchemeResult& result) {
    CompensatedSum within;
    int32_t informative = 0;
    for (size_t s = 0; s < sums.stratum_statistic.size(); ++s) {
        const double variance = sums.stratum_variance[s];
        if (!(variance > 0.0)) continue;
        within.add(sums.stratum_statistic[s] * (sums.stratum_statistic[s] / variance));
        ++informative;
    }
    result.heterogeneity = {};
    if (informative >= 2 && result.variance > 0.0) {
        const double combined = result.statistic * (result.statistic / result.variance);
        result.heterogeneity.chi_square = std::max(within.value() - combined, 0.0);
        result.heterogeneity.degrees_of_freedom = informative - 1;
        result.heterogeneity.p = chi_square_upper_tail(result.heterogeneity.chi_square, informative - 1);
    }
    result.stratum_statistic = std::move(sums.stratum_statistic);
    result.stratum_variance = std::move(sums.stratum_variance);
}

// The bound check of a stratified U: on a bound, the exact probability there is the product
// of the strata's, each U_s being on its stratum's bound.
bool on_stratified_bound(const PreciseContext& context, const SupportBounds& bounds, std::span<const double> runs,
                         SchemeResult& result) {
    result.bound = test_support_bounds(result.statistic, bounds);
    check_arithmetic_faults();
    if (result.bound == BoundHit::none) return false;
    const std::span<const int32_t> start = context.sample.stratum_start;
    const auto G = static_cast<size_t>(context.sample.G);
    double probability = 1.0;
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        const auto first = static_cast<size_t>(start[s]);
        probability *=
            bound_probability(runs.subspan(first, static_cast<size_t>(start[s + 1]) - first),
                              context.stratum_group_size.subspan(s * G, G), context.group_scores, result.bound);
    }
    result.bound_probability = probability;
    return true;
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
    const bool stratified = !sample.stratum_start.empty();
    run_scheme_steps(result, [&](SchemeStage& stage) {
        PreciseSchemeSums sums = stratified ? precise_stratified_scheme_sums(
                                                  result.scheme, sample, context.at_risk, context.stratum_group_size,
                                                  context.group_scores, parallel, options.keep_scores)
                                            : precise_scheme_sums(result.scheme, sample, context.at_risk,
                                                                  context.group_scores, parallel, options.keep_scores);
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
        if (stratified) take_strata(sums, result);
        check_arithmetic_faults();

        // From here the steps take the scores in any order: the runs.
        stage = SchemeStage::support_bounds;
        const SupportBounds bounds = bounds_of_runs(context, sums, parallel);
        const double tolerance =
            direction_tolerance(bounds.bound_tolerance, largest_magnitude(context.group_scores), sums.hazard_total);
        result.direction = direction_of(result.statistic, tolerance);
        // The bound test takes U as computed: the bounds of a support that is all 0 are
        // rounded as U is.
        const bool on_bound = stratified ? on_stratified_bound(context, bounds, sums.runs, result)
                                         : analysis_detail::on_support_bound(bounds, sums.runs, sample.group_size,
                                                                             context.group_scores, result);
        NormalTails tails = normal.tails;
        if (result.direction == Direction::none) take_statistic_as_zero(result, tails);
        result.normal_p = one_sided_tail(tails, result.direction);
        if (on_bound) return;

        stage = SchemeStage::saddlepoint;
        result.saddlepoint = stratified ? stratified_saddlepoint(*context.saddlepoint_layout, sums.runs,
                                                                 result.statistic, result.direction, options.threads)
                                        : precise_saddlepoint(sums.runs, sample.group_size, context.group_scores,
                                                              result.statistic, result.direction, options.threads);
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
    for (double& U_s : result.stratum_statistic) U_s = scale.to_coefficients(U_s);
    for (double& variance : result.stratum_variance) variance = std::ldexp(variance, 2 * scale.exponent);
    if (!result.saddlepoint.t_hat.empty()) {
        result.saddlepoint.t_hat.back() = std::ldexp(result.saddlepoint.t_hat.back(), -scale.exponent);
    }
    clear_arithmetic_faults();
}

// The groups' observed and expected events, summed over the strata, each stratum's expected
// events from its own risk sets. The strata are summarised in rounds: a round's pieces of
// strata side by side when `parallel`, each stratum into its own place in the round's
// buffer, then added in stratum order, so that the sums are the same on every thread count.
std::vector<GroupSummary> summarise_strata_groups(const SortedSample& sample, std::span<const double> at_risk,
                                                  std::span<const int32_t> stratum_group_size, bool parallel) {
    const auto events_of = [&](size_t first, size_t end) {
        return [&sample, first, end](size_t i) {
            const size_t row = first + i;
            if (i > 0 && !(sample.time[row] > sample.time[row - 1])) return 0.0;
            size_t last = row;
            while (last < end && sample.status[last] != 0.0 && sample.time[last] == sample.time[row]) ++last;
            return static_cast<double>(last - row);
        };
    };
    if (sample.stratum_start.empty()) {
        return analysis_detail::summarise_groups(sample.group_size, sample.status, sample.group, at_risk,
                                                 events_of(0, sample.time.size()));
    }
    constexpr size_t strata_piece = 4096, strata_round = 16 * strata_piece;
    const auto G = static_cast<size_t>(sample.G);
    const size_t S = sample.stratum_start.size() - 1;
    std::vector<GroupSummary> groups(G), stratum(std::min(S, strata_round) * G);
    for (size_t first = 0; first < S; first += strata_round) {
        const size_t last = std::min(S, first + strata_round);
        for_blocks(blocks_of(last - first, strata_piece), parallel, [&](size_t piece) {
            std::vector<double> in_risk_set(G);
            const size_t end = std::min(last, first + (piece + 1) * strata_piece);
            for (size_t s = first + piece * strata_piece; s < end; ++s) {
                const auto from = static_cast<size_t>(sample.stratum_start[s]);
                const size_t rows = static_cast<size_t>(sample.stratum_start[s + 1]) - from;
                analysis_detail::summarise_groups_into(
                    stratum_group_size.subspan(s * G, G), std::span<const double>(sample.status).subspan(from, rows),
                    std::span<const int32_t>(sample.group).subspan(from, rows), at_risk.subspan(from, rows),
                    events_of(from, from + rows), std::span<GroupSummary>(stratum).subspan((s - first) * G, G),
                    in_risk_set);
            }
        });
        for (size_t s = first; s < last; ++s) {
            for (size_t g = 0; g < G; ++g) {
                const GroupSummary& part = stratum[(s - first) * G + g];
                groups[g].size += part.size;
                groups[g].events += part.events;
                groups[g].expected += part.expected;
            }
        }
    }
    return groups;
}

// Each stratum's rows, event rows and groups with rows: counts, formed in pieces of strata
// side by side when `parallel`.
std::vector<StratumSummary> summarise_strata(const SortedSample& sample, std::span<const int32_t> stratum_group_size,
                                             bool parallel) {
    const auto S = static_cast<size_t>(sample.stratum_start.empty() ? 0 : sample.strata());
    std::vector<StratumSummary> strata(S);
    const auto G = static_cast<size_t>(sample.G);
    for_row_pieces(S, parallel, [&](size_t from, size_t to, size_t) {
        for (size_t s = from; s < to; ++s) {
            StratumSummary& stratum = strata[s];
            const auto first = static_cast<size_t>(sample.stratum_start[s]);
            const auto end = static_cast<size_t>(sample.stratum_start[s + 1]);
            stratum.rows = static_cast<int32_t>(end - first);
            for (size_t i = first; i < end; ++i) stratum.events += sample.status[i] != 0.0 ? 1 : 0;
            for (size_t g = 0; g < G; ++g) stratum.groups_present += stratum_group_size[s * G + g] > 0 ? 1 : 0;
        }
    });
    return strata;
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
    std::vector<int32_t> stratum_group_size;
    const bool parallel = threads.count() > 1;
    // A stratified sample's saddlepoint layout is formed beside the risk sets.
    std::optional<StratifiedSaddlepointLayout> saddlepoint_layout;
    threads.run([&] {
        if (!sample.stratum_start.empty()) stratum_group_size = stratum_group_sizes(sample, parallel);
        const auto risk_sets = [&] {
            at_risk = compute_at_risk_of_strata(sample.time, sample.stratum_start, parallel);
        };
        const auto layout = [&] {
            if (!sample.stratum_start.empty())
                saddlepoint_layout.emplace(sample.stratum_start, stratum_group_size, working);
        };
        if (parallel) {
            tbb::parallel_invoke(risk_sets, layout);
        } else {
            risk_sets();
            layout();
        }
    });
    const SquareMatrix trend_matrix =
        analysis_detail::trend_matrix_of(sample.G, analysis.trend_scale.identity() ? options.group_scores : working);
    const PreciseContext context{sample,
                                 at_risk,
                                 trend_matrix,
                                 working,
                                 stratum_group_size,
                                 saddlepoint_layout ? &*saddlepoint_layout : nullptr};
    AnalysisOptions scheme_options = options;
    scheme_options.threads = threads.count();
    analysis_detail::run_schemes(
        analysis, threads, options, options.added_schemes, observer,
        [&](SchemeResult& result) {
            run_precise_scheme(context, scheme_options, result);
            to_coefficient_scale(analysis.trend_scale, result);
        },
        [&] { return summarise_strata_groups(sample, at_risk, stratum_group_size, parallel); });
    threads.run([&] { analysis.strata = summarise_strata(sample, stratum_group_size, parallel); });
    return analysis;
}

}  // namespace sptrend
