// The console's analysis: the classic arithmetic's steps for each scheme, on data.txt's rows
// in file order.
#include <vector>

#include "analysis/analysis.h"
#include "analysis/scheme_runs.h"
#include "classic/saddlepoint.h"
#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "numeric/row_blocks.h"

namespace sptrend {

namespace {

using analysis_detail::run_scheme_steps;

// The run-wide inputs of every scheme.
struct ClassicContext {
    const ConsoleSample& sample;
    std::span<const double> at_risk;
    const SquareMatrix& trend_matrix;
    std::span<const double> group_scores;
};

// One scheme in the classic arithmetic: weights, scores and U; the bound test and U's
// direction; the null covariance and the normal tail; the saddlepoint. Each step ends with
// the check of the floating-point flags, so a fault is charged to the step that raised it.
void run_classic_scheme(const ClassicContext& context, SchemeResult& result) {
    const ConsoleSample& sample = context.sample;
    run_scheme_steps(result, [&](SchemeStage& stage) {
        const std::vector<double> weight = compute_weights(result.scheme.row, sample, context.at_risk);
        result.score = compute_scores(sample, context.at_risk, weight);
        const GroupIndicator group_indicator = build_group_indicator(sample);
        TrendStatistic trend = compute_trend_statistic(result.score, group_indicator, context.trend_matrix);
        result.statistic = trend.statistic;
        result.group_score_sum = std::move(trend.group_score_sum);
        check_arithmetic_faults();

        stage = SchemeStage::support_bounds;
        const SupportBounds bounds = compute_support_bounds(result.score, sample.group_size, context.trend_matrix);
        result.direction = direction_of(result.statistic, bounds.bound_tolerance);
        if (analysis_detail::on_support_bound(bounds, result.score, sample.group_size, context.group_scores, result)) {
            return;
        }

        stage = SchemeStage::normal_approximation;
        result.null_covariance = compute_null_covariance(context.at_risk, sample.ties, sample.status, weight,
                                                         build_group_at_risk(sample.group_size, group_indicator));
        const NormalApproximation normal =
            normal_approximation(result.statistic, result.null_covariance, context.trend_matrix, result.direction);
        result.variance = normal.trend_variance;
        result.z = normal.normal_z;
        result.normal_p = normal.normal_p_value;
        check_arithmetic_faults();

        stage = SchemeStage::saddlepoint;
        const SaddlepointResult saddle =
            saddlepoint_p_value(sample.N, sample.G, sample.group_size, result.score, context.trend_matrix,
                                result.statistic, result.direction, result.library_messages);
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

std::vector<GroupSummary> summarise_groups(const ConsoleSample& sample, std::span<const double> at_risk) {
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

Analysis analyse_classic(const ConsoleSample& sample, const AnalysisOptions& options, const SchemeObserver& observer) {
    Analysis analysis;
    analysis.group_scores = analysis_detail::group_scores_in_use(sample.G, options);
    analysis_detail::AnalysisThreads threads(options.threads);
    RowVector<double> at_risk;
    threads.run([&] {
        const bool parallel = threads.count() > 1;
        at_risk = ascends(sample.time, parallel) ? compute_at_risk_of_sorted(sample.time, parallel)
                                                 : compute_at_risk_of_unsorted(sample.time);
    });
    const SquareMatrix trend_matrix = analysis_detail::trend_matrix_of(sample.G, options.group_scores);
    const ClassicContext context{sample, at_risk, trend_matrix, analysis.group_scores};
    analysis_detail::run_schemes(
        analysis, threads, options, {}, observer, [&](SchemeResult& result) { run_classic_scheme(context, result); },
        [&] { return summarise_groups(sample, at_risk); });
    return analysis;
}

}  // namespace sptrend
