/*
 * Recomputes the scores, the trend statistic and its null covariance in separate passes over the
 * rows as given, and turns console samples into sorted ones. The scores of precise_scores feed
 * precise_trend_statistic; the covariance needs only the per-row inputs and the group sizes. The
 * spans describing rows must run in parallel, one entry per row, and group numbers start at 1.
 */
#include "support/precise_oracle.h"

#include <stdexcept>

#include "model/compensated_sum.h"

namespace sptrend::test_support {

std::vector<double> precise_scores(std::span<const double> at_risk, std::span<const double> ties,
                                   std::span<const double> status, std::span<const double> weight) {
    std::vector<double> score(weight.size(), 0.0);
    CompensatedSum hazard;
    for (size_t i = 0; i < score.size(); ++i) {
        // The row's own term goes in before its score is taken. Three untied events of weight 1
        // with at_risk 3, 2, 1 score 1/3 - 1 = -2/3, 5/6 - 1 = -1/6 and 11/6 - 1 = 5/6, which add
        // up to 0.
        hazard.add(ties[i] * status[i] * weight[i] / at_risk[i]);
        score[i] = hazard.value() - weight[i] * status[i];
    }
    return score;
}

PreciseTrend precise_trend_statistic(std::span<const double> score, std::span<const int32_t> group,
                                     std::span<const double> coefficient) {
    std::vector<CompensatedSum> sums(coefficient.size());
    for (size_t i = 0; i < score.size(); ++i) sums[static_cast<size_t>(group[i] - 1)].add(score[i]);
    PreciseTrend result;
    CompensatedSum statistic;
    for (size_t g = 0; g < sums.size(); ++g) {
        result.group_score_sum.push_back(sums[g].value());
        statistic.add(coefficient[g] * result.group_score_sum[g]);
    }
    result.statistic = statistic.value();
    return result;
}

SquareMatrix precise_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     std::span<const int32_t> group, std::span<const int32_t> group_size) {
    const size_t G = group_size.size();
    std::vector<double> count(group_size.begin(), group_size.end());  // Y_g at the current row
    std::vector<CompensatedSum> sums(G * G);
    std::vector<double> b(G);
    for (size_t i = 0; i < at_risk.size(); ++i) {
        const double R = at_risk[i];
        const double e = weight[i] * weight[i] * ties[i] * status[i];
        // A row without events adds nothing, nor does a risk set of one (its b (1 - b) is 0).
        if (e != 0.0 && R > 1.0) {
            // R > 1 keeps this divisor above zero. With R = 4, ties = 1, e = 1 and counts {2, 2},
            // f is 1 and each b is 0.5, so the row adds 0.25 on the diagonal and -0.25 off it.
            const double f = (R - ties[i]) / (R - 1.0);
            for (size_t g = 0; g < G; ++g) b[g] = count[g] / R;
            for (size_t h = 0; h < G; ++h) {
                for (size_t g = 0; g < G; ++g) {
                    sums[h * G + g].add(g == h ? f * e * b[g] * (1.0 - b[g]) : -(f * e * b[g] * b[h]));
                }
            }
        }
        // Comes after the row's terms, so a row counts in its own risk set, and outside the
        // condition, since rows without events leave it too.
        count[static_cast<size_t>(group[i] - 1)] -= 1.0;
    }
    SquareMatrix v(static_cast<int32_t>(G));
    for (size_t k = 0; k < sums.size(); ++k) v.values[k] = sums[k].value();
    return v;
}

SortedSample sorted_copy(const ConsoleSample& laid_out) {
    SortedSample sample;
    sample.N = laid_out.N;
    sample.G = laid_out.G;
    sample.group_size = laid_out.group_size;
    sample.group_events.assign(laid_out.group_size.size(), 0);
    const size_t N = laid_out.time.size();
    for (size_t i = 0; i < N; ++i) {
        const bool event = laid_out.status[i] != 0.0;
        // Checking neighbours is enough to prove the whole order. At equal times, statuses 1, 0
        // pass and 0, 1 throw; nothing is reordered here.
        if (i > 0 && (laid_out.time[i] < laid_out.time[i - 1] ||
                      (laid_out.time[i] == laid_out.time[i - 1] && event && laid_out.status[i - 1] == 0.0))) {
            throw std::invalid_argument("sorted_copy: the rows are not sorted by time with events first");
        }
        sample.time.push_back(laid_out.time[i]);
        sample.status.push_back(event ? 1.0 : 0.0);
        sample.group.push_back(laid_out.group[i]);
        if (event) ++sample.group_events[static_cast<size_t>(laid_out.group[i] - 1)];
    }
    return sample;
}

SortedSample sorted_by_core(const ConsoleSample& sample) {
    std::vector<char> event(sample.status.size());
    // Any nonzero status counts as an event, as in sorted_copy, but the rows may come in any
    // order.
    for (size_t i = 0; i < event.size(); ++i) event[i] = sample.status[i] != 0.0 ? 1 : 0;
    return build_sorted_sample(sample.time, event, sample.group, sample.G);
}

}  // namespace sptrend::test_support
