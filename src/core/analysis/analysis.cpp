#include "analysis/analysis.h"

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "classic/saddlepoint.h"
#include "numeric/large_arrays.h"
#include "numeric/row_blocks.h"
#include "precise/precise_saddlepoint.h"
#include "precise/precise_statistics.h"

namespace sptrend {

namespace {

// The trend coefficients as the first column of the trend matrix.
SquareMatrix trend_matrix_of(int32_t G, const std::vector<double>& group_scores) {
    SquareMatrix matrix = build_trend_matrix(G);
    for (int32_t g = 1; g <= G && !group_scores.empty(); ++g) {
        matrix(g, 1) = group_scores[static_cast<size_t>(g - 1)];
    }
    return matrix;
}

// The run-wide inputs of every scheme.
struct SchemeContext {
    const SampleData& sample;
    std::span<const double> at_risk;
    const SquareMatrix& trend_matrix;
    std::span<const double> group_scores;
    bool sorted;  // the rows are in ascending order of time
};

// Runs the steps of one scheme; a numerical stop raised in them is kept in the result with
// the step that was under way (`steps` keeps `stage` current), and the floating-point flags
// are clear at both ends, so nothing passes from one scheme to the next. The steps run
// isolated: while a step waits for its own work side by side, this thread takes none of
// another scheme's, whose flags would reach the step's check.
template <typename Steps>
void run_scheme_steps(SchemeResult& result, Steps&& steps) {
    SchemeStage stage = SchemeStage::statistic;
    clear_arithmetic_faults();
    try {
        tbb::this_task_arena::isolate([&] { steps(stage); });
    } catch (const MathError& error) {
        result.stop = NumericalStop{NumericalStop::Kind::math_error, stage, error.fault(), {}};
    } catch (const LibraryStop& stop) {
        result.stop = NumericalStop{NumericalStop::Kind::library_stop, stage, {}, stop.message()};
    } catch (const std::bad_alloc&) {
        result.stop = NumericalStop{NumericalStop::Kind::out_of_memory, stage, {}, {}};
    } catch (const std::length_error&) {
        result.stop = NumericalStop{NumericalStop::Kind::out_of_memory, stage, {}, {}};
    }
    clear_arithmetic_faults();
}

// The bound check's verdict: true when U lies on a bound, with the exact probability there
// (from the scheme's scores, in any order).
bool on_support_bound(const SchemeContext& context, const SupportBounds& bounds, std::span<const double> score,
                      SchemeResult& result) {
    result.bound = test_support_bounds(result.statistic, bounds);
    check_arithmetic_faults();
    if (result.bound == BoundHit::none) return false;
    result.bound_probability = bound_probability(score, context.sample.group_size, context.group_scores, result.bound);
    return true;
}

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

// One scheme in the classic arithmetic: weights, scores and U; the bound test; the null
// covariance and the normal tail; the saddlepoint. Each step ends with the check of the
// floating-point flags, so a fault is charged to the step that raised it.
void run_classic_scheme(const SchemeContext& context, SchemeResult& result) {
    const SampleData& sample = context.sample;
    run_scheme_steps(result, [&](SchemeStage& stage) {
        const std::vector<double> weight = compute_weights(result.scheme, sample, context.at_risk);
        result.score = compute_scores(sample, context.at_risk, weight);
        const GroupIndicator group_indicator = build_group_indicator(sample);
        TrendStatistic trend = compute_trend_statistic(result.score, group_indicator, context.trend_matrix);
        result.statistic = trend.statistic;
        result.group_score_sum = std::move(trend.group_score_sum);
        check_arithmetic_faults();

        stage = SchemeStage::support_bounds;
        if (on_support_bound(context, compute_support_bounds(result.score, sample.group_size, context.trend_matrix),
                             result.score, result)) {
            return;
        }

        stage = SchemeStage::normal_approximation;
        result.null_covariance = compute_null_covariance(context.at_risk, sample.ties, sample.status, weight,
                                                         build_group_at_risk(sample.group_size, group_indicator));
        const NormalApproximation normal =
            normal_approximation(result.statistic, result.null_covariance, context.trend_matrix);
        result.variance = normal.trend_variance;
        result.z = normal.normal_z;
        result.normal_p = normal.normal_p_value;
        check_arithmetic_faults();

        stage = SchemeStage::saddlepoint;
        const SaddlepointResult saddle =
            saddlepoint_p_value(sample.N, sample.G, sample.group_size, result.score, context.trend_matrix,
                                result.statistic, result.library_messages);
        check_arithmetic_faults();
        // The classic p is the formula's value as it stands, never clamped.
        SaddlepointOutcome& outcome = result.saddlepoint;
        outcome.status = saddle.zero_solution ? SaddlepointStatus::zero_solution : SaddlepointStatus::ok;
        outcome.p = outcome.raw_p = saddle.zero_solution ? SchemeResult::nan : saddle.p;
        outcome.t_hat = saddle.t_hat;
        outcome.newton_passes = saddle.newton_passes;
        outcome.converged = saddle.converged;
    });
}

// One scheme in the precise arithmetic. A fault of the statistics (which the checks of
// the sample rule out) still ends the scheme as a stop; the saddlepoint step reports its
// own failures in its outcome.
//
// For rows sorted by time the scores, the group sums and the covariance come from one pass
// that forms each weight as it goes, and lays out the scores as the two ascending runs the
// support bounds and the saddlepoint take (the scores in row order only when the caller
// keeps them); otherwise the weights are formed first, as the classic arithmetic forms
// them, and the steps run in the order that holds the fewest rows at once.
void run_precise_scheme(const SchemeContext& context, const AnalysisOptions& options, SchemeResult& result) {
    const SampleData& sample = context.sample;
    run_scheme_steps(result, [&](SchemeStage& stage) {
        RowVector<double> runs;  // sorted rows: the scores as two runs
        size_t event_rows = 0;
        if (context.sorted) {
            PreciseSchemeSums sums = precise_scheme_sums(result.scheme, sample, context.at_risk, context.group_scores,
                                                         options.threads > 1, options.keep_scores);
            result.score = std::move(sums.score);
            runs = std::move(sums.runs);
            event_rows = sums.event_rows;
            result.statistic = sums.trend.statistic;
            result.group_score_sum = std::move(sums.trend.group_score_sum);
            result.null_covariance = std::move(sums.null_covariance);
            check_arithmetic_faults();
            stage = SchemeStage::normal_approximation;
        } else {
            std::vector<double> weight = compute_weights(result.scheme, sample, context.at_risk);
            result.score = precise_scores(context.at_risk, sample.ties, sample.status, weight);
            PreciseTrend trend = precise_trend_statistic(result.score, sample.group, context.group_scores);
            result.statistic = trend.statistic;
            result.group_score_sum = std::move(trend.group_score_sum);
            check_arithmetic_faults();
            stage = SchemeStage::normal_approximation;
            result.null_covariance = precise_null_covariance(context.at_risk, sample.ties, sample.status, weight,
                                                             sample.group, sample.group_size);
        }

        // The variance of U and the test of equal groups come before the bound check: they
        // hold at a bound too, where only the p-values of U are not approximated.
        const PreciseNormal normal =
            precise_normal_approximation(result.statistic, result.null_covariance, context.group_scores);
        result.variance = normal.trend_variance;
        result.z = normal.z;
        result.normal_p = normal.p;
        result.normal_p_two_sided = normal.tails.two_sided;
        const GroupChiSquare equality = group_chi_square(result.group_score_sum, result.null_covariance);
        result.equality = {equality.chi_square, equality.degrees_of_freedom, equality.p_value};
        check_arithmetic_faults();

        // The steps from here take the scores in any order: the runs of sorted rows, else the
        // scores in row order.
        const std::span<const double> score = context.sorted ? std::span<const double>(runs) : result.score;
        stage = SchemeStage::support_bounds;
        // The runs give the bounds with no selection; the selection stays for other rows, or
        // should a run not ascend.
        std::optional<SupportBounds> runs_bounds;
        if (context.sorted) {
            runs_bounds = support_bounds_of_ascending_runs(runs, event_rows, sample.group_size, context.trend_matrix,
                                                           options.threads > 1);
        }
        SupportBounds bounds;
        if (runs_bounds) {
            bounds = *runs_bounds;
        } else {
            std::vector<double> blocked_scores;
            reserve_large(blocked_scores, score.size(), options.threads > 1);
            blocked_scores.assign(score.begin(), score.end());
            partition_at_bound_blocks(blocked_scores, sample.group_size, context.group_scores);
            double absolute_sum = 0.0;
            for (double a : score) absolute_sum += std::fabs(a);
            bounds = support_bounds_of_sorted(blocked_scores, absolute_sum, sample.group_size, context.trend_matrix);
        }
        if (on_support_bound(context, bounds, score, result)) return;

        stage = SchemeStage::saddlepoint;
        result.saddlepoint =
            precise_saddlepoint(score, sample.group_size, context.group_scores, result.statistic, options.threads);
    });
}

std::vector<GroupSummary> summarise_groups(const SampleData& sample, std::span<const double> at_risk) {
    const auto G = static_cast<size_t>(sample.G);
    std::vector<GroupSummary> groups(G);
    for (size_t g = 0; g < G; ++g) groups[g].size = sample.group_size[g];
    // Y(g, i) carried forward: the rows of group g from row i on.
    std::vector<double> in_risk_set(G);
    for (size_t g = 0; g < G; ++g) in_risk_set[g] = sample.group_size[g];
    for (size_t i = 0; i < sample.time.size(); ++i) {
        const double events = sample.ties[i] * sample.status[i];
        const auto g = static_cast<size_t>(sample.group[i] - 1);
        groups[g].events += sample.status[i];
        if (events != 0.0) {
            for (size_t h = 0; h < G; ++h) groups[h].expected += events * in_risk_set[h] / at_risk[i];
        }
        in_risk_set[g] -= 1.0;
    }
    return groups;
}

}  // namespace

double bound_probability(std::span<const double> score, std::span<const int32_t> group_size,
                         std::span<const double> group_scores, BoundHit hit) {
    // At a bound the scores are dealt in sorted order into the groups in the order of their
    // coefficients (descending for the lowest value, ascending for the highest). Any deal
    // that gives the same value can only exchange equal scores between groups, or scores
    // between groups of equal coefficients: the probability is the number of such deals over
    // the number of all deals, N! / prod n_g!.
    const size_t N = score.size();
    const size_t G = group_size.size();
    std::vector<double> coefficient(G);
    for (size_t g = 0; g < G; ++g) coefficient[g] = group_scores.empty() ? static_cast<double>(g) : group_scores[g];
    std::vector<size_t> order(G);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return hit == BoundHit::upper ? coefficient[x] < coefficient[y] : coefficient[x] > coefficient[y];
    });
    // Blocks of equal coefficients take one block of sorted scores between them.
    std::vector<int64_t> block_size;
    for (size_t k = 0; k < G; ++k) {
        if (k > 0 && coefficient[order[k]] == coefficient[order[k - 1]])
            block_size.back() += group_size[order[k]];
        else
            block_size.push_back(group_size[order[k]]);
    }
    std::vector<double> sorted(score.begin(), score.end());
    std::sort(sorted.begin(), sorted.end());
    double scale = 0.0;
    for (double a : sorted) scale = std::max(scale, std::fabs(a));
    const double tie_tolerance = 64.0 * 2.220446049250313e-16 * scale;

    // log P = log(count of such deals) + sum log n_g! - log N!, where the count is, for each
    // block, b! / prod n_g! over its groups, times, for each run of equal scores, k! over the
    // product of the factorials of its parts in each block. The n_g! cancel.
    double log_p = -std::lgamma(static_cast<double>(N) + 1.0);
    for (int64_t b : block_size) log_p += std::lgamma(static_cast<double>(b) + 1.0);
    size_t start = 0;
    while (start < N) {
        size_t end = start + 1;
        while (end < N && sorted[end] - sorted[end - 1] <= tie_tolerance) ++end;
        log_p += std::lgamma(static_cast<double>(end - start) + 1.0);
        int64_t block_first = 0;
        for (int64_t b : block_size) {
            const auto lo = std::max<int64_t>(block_first, static_cast<int64_t>(start));
            const auto hi = std::min<int64_t>(block_first + b, static_cast<int64_t>(end));
            if (hi > lo) log_p -= std::lgamma(static_cast<double>(hi - lo) + 1.0);
            block_first += b;
        }
        start = end;
    }
    return std::exp(log_p);
}

int available_threads() { return std::max(1, tbb::info::default_concurrency()); }

Analysis analyse(const SampleData& sample, const AnalysisOptions& options, const SchemeObserver& observer) {
    Analysis analysis;
    analysis.group_scores = options.group_scores;
    if (analysis.group_scores.empty()) {
        for (int32_t g = 0; g < sample.G; ++g) analysis.group_scores.push_back(static_cast<double>(g));
    }
    // More threads than the process may use would only be refused (with a warning).
    const int threads = std::clamp(options.threads, 1, available_threads());
    std::optional<tbb::task_arena> arena;
    if (threads > 1) arena.emplace(threads);
    auto on_threads = [&](const auto& fn) {
        if (arena)
            arena->execute(fn);
        else
            fn();
    };

    bool sorted = true;
    RowVector<double> at_risk;
    on_threads([&] {
        sorted = ascends(sample.time, threads > 1);
        at_risk =
            sorted ? compute_at_risk_of_sorted(sample.time, threads > 1) : compute_at_risk_of_unsorted(sample.time);
    });
    const SquareMatrix trend_matrix = trend_matrix_of(sample.G, options.group_scores);
    const SchemeContext context{sample, at_risk, trend_matrix, analysis.group_scores, sorted};

    // The schemes share nothing but the read-only context, so they run concurrently; each
    // one's arithmetic is the same as in a sequential run (every sum keeps its order, and
    // the floating-point flags belong to the thread that raises them).
    AnalysisOptions scheme_options = options;
    scheme_options.threads = threads;
    std::vector<SchemeResult> results(all_schemes.size());
    auto run_scheme = [&](size_t k) {
        results[k].scheme = all_schemes[k];
        if (options.policy == ArithmeticPolicy::precise)
            run_precise_scheme(context, scheme_options, results[k]);
        else
            run_classic_scheme(context, results[k]);
        if (!options.keep_scores) std::vector<double>().swap(results[k].score);
    };
    if (threads == 1) {
        for (size_t k = 0; k < results.size(); ++k) run_scheme(k);
        analysis.groups = summarise_groups(sample, at_risk);
    } else {
        // The groups' table needs only the sample and the risk sets: it is formed beside
        // the schemes, as one more task.
        auto run_task = [&](size_t k) {
            if (k < results.size())
                run_scheme(k);
            else
                analysis.groups = summarise_groups(sample, at_risk);
        };
        on_threads([&] { tbb::parallel_for(size_t{0}, results.size() + 1, run_task, tbb::simple_partitioner()); });
    }
    // The results reach the observer in scheme order; what comes after a scheme at which
    // it ends the analysis is dropped.
    for (SchemeResult& result : results) {
        analysis.schemes.push_back(std::move(result));
        if (observer && !observer(analysis.schemes.back())) break;
    }
    return analysis;
}

}  // namespace sptrend
