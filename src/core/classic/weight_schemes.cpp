#include "classic/weight_schemes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "numeric/large_arrays.h"
#include "numeric/numerical_kernels.h"
#include "numeric/row_blocks.h"

namespace sptrend {

RowVector<double> compute_at_risk_of_unsorted(std::span<const double> time) {
    // The earlier rows with a smaller time are counted through the ranks of the times in
    // a Fenwick tree: N log N instead of N squared comparisons.
    const size_t N = time.size();
    RowVector<double> at_risk = unwritten_rows<double>(N);
    std::vector<double> distinct(time.begin(), time.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<int64_t> tree(distinct.size() + 1, 0);
    for (size_t i = 0; i < N; ++i) {
        const size_t rank = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), time[i]) -
                                                distinct.begin());  // times strictly smaller: ranks 0..rank-1
        int64_t smaller = 0;
        for (size_t k = rank; k > 0; k -= k & (~k + 1)) smaller += tree[k];
        at_risk[i] = static_cast<double>(N) - static_cast<double>(smaller);
        for (size_t k = rank + 1; k <= distinct.size(); k += k & (~k + 1)) ++tree[k];
    }
    return at_risk;
}

std::vector<double> compute_at_risk(std::span<const double> time, bool parallel) {
    const RowVector<double> at_risk =
        ascends(time, parallel) ? compute_at_risk_of_sorted(time, parallel) : compute_at_risk_of_unsorted(time);
    return {at_risk.begin(), at_risk.end()};
}

namespace {

// Gwl: w_i = product over rows j = 1..i (row i included, every earlier row whatever its
// time) of (1 - ties_j status_j / (R_j + 1)). Each w_i extends w_(i-1) by one factor,
// exactly the product the direct form builds from j = 1.
void peto_prentice_weights(const ConsoleSample& sample, std::span<const double> at_risk, std::vector<double>& weight) {
    double product = 1.0;
    for (size_t i = 0; i < weight.size(); ++i) {
        double x = (sample.ties[i] * sample.status[i]) / (at_risk[i] + 1.0);
        product = (1.0 - x) * product;
        weight[i] = product;
    }
}

// Hrf: w_i = product over rows j < i with time_j < time_i (strictly; row i never) of
// (1 - ties_j status_j / R_j), in row order. When those rows are a prefix 1..c of the
// file (always so for a file sorted by time), w_i is the prefix product of the first c
// factors, carried forward; otherwise the product is formed row by row.
void harrington_fleming_weights(const ConsoleSample& sample, std::span<const double> at_risk,
                                std::vector<double>& weight) {
    const auto& time = sample.time;
    size_t n = weight.size();
    // prefix_product[c] is the product of the factors of rows 1..c, formed only as far
    // as some row needs it, so no factor is formed that the row-by-row product would not form.
    std::vector<double> prefix_product = large_vector<double>(n + 1);
    std::vector<double> prefix_max_time = large_vector<double>(n + 1);  // the largest time among rows 1..c
    prefix_product[0] = 1.0;
    size_t formed = 0;
    for (size_t j = 0; j < n; ++j) prefix_max_time[j + 1] = j == 0 ? time[0] : std::fmax(prefix_max_time[j], time[j]);
    for (size_t i = 0; i < n; ++i) {
        // Rows before i with a smaller time: N - R_i of them (at_risk counts them).
        size_t smaller = static_cast<size_t>(static_cast<double>(n) - at_risk[i]);
        if (smaller == 0 || prefix_max_time[smaller] < time[i]) {
            for (; formed < smaller; ++formed) {
                double y = (sample.ties[formed] * sample.status[formed]) / at_risk[formed];
                prefix_product[formed + 1] = (1.0 - y) * prefix_product[formed];
            }
            weight[i] = prefix_product[smaller];
            continue;
        }
        double product = 1.0;
        for (size_t j = 0; j < i; ++j) {
            if (time[i] > time[j]) {
                double y = (sample.ties[j] * sample.status[j]) / at_risk[j];
                product = (1.0 - y) * product;
            }
        }
        weight[i] = product;
    }
}

}  // namespace

std::vector<double> compute_weights(WeightScheme scheme, const ConsoleSample& sample, std::span<const double> at_risk) {
    std::vector<double> weight = large_vector(at_risk.size(), 0.0);
    switch (weight_family(scheme)) {
        case WeightFamily::constant:
            for (auto& w : weight) w = 1.0;
            break;
        case WeightFamily::peto_prentice:
            peto_prentice_weights(sample, at_risk, weight);
            break;
        case WeightFamily::at_risk:
            for (size_t i = 0; i < weight.size(); ++i) weight[i] = at_risk[i];
            break;
        case WeightFamily::root_at_risk:
            for (size_t i = 0; i < weight.size(); ++i) weight[i] = checked_sqrt(at_risk[i]);
            break;
        case WeightFamily::kaplan_meier:
            harrington_fleming_weights(sample, at_risk, weight);
            break;
        case WeightFamily::fleming_harrington:
            // The console program runs the standard schemes alone; the family with
            // exponents is the command line's, in the precise arithmetic.
            throw std::invalid_argument("the classic arithmetic forms the standard schemes' weights only");
    }
    check_arithmetic_faults();
    return weight;
}

std::vector<double> compute_scores(const ConsoleSample& sample, std::span<const double> at_risk,
                                   std::span<const double> weight) {
    // Storing the running sum as a float rounds it at every step; a sum beyond the
    // largest float is an overflow of that store.
    constexpr double float_overflow = 0x1.ffffffp127;
    std::vector<double> score = large_vector(weight.size(), 0.0);
    float running = 0.0f;
    for (size_t i = 0; i < score.size(); ++i) {
        double term = ((sample.ties[i] * sample.status[i]) * weight[i]) / at_risk[i];
        double sum = term + static_cast<double>(running);
        if (std::fabs(sum) >= float_overflow) throw MathError(MathFault::overflow);
        running = accumulate_hazard(running, term);
        score[i] = static_cast<double>(running) - weight[i] * sample.status[i];
    }
    check_arithmetic_faults();
    return score;
}

GroupIndicator build_group_indicator(const ConsoleSample& sample) { return GroupIndicator(sample.group); }

}  // namespace sptrend
