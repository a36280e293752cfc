// What both analyses share: the probability at a support bound and the threads a process may use.
#include "analysis/analysis.h"

#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/special_functions.h"

namespace sptrend {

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
    double log_p = -log_factorial(static_cast<int64_t>(N));
    for (int64_t b : block_size) log_p += log_factorial(b);
    size_t start = 0;
    while (start < N) {
        size_t end = start + 1;
        while (end < N && sorted[end] - sorted[end - 1] <= tie_tolerance) ++end;
        log_p += log_factorial(static_cast<int64_t>(end - start));
        int64_t block_first = 0;
        for (int64_t b : block_size) {
            const auto lo = std::max<int64_t>(block_first, static_cast<int64_t>(start));
            const auto hi = std::min<int64_t>(block_first + b, static_cast<int64_t>(end));
            if (hi > lo) log_p -= log_factorial(hi - lo);
            block_first += b;
        }
        start = end;
    }
    return std::exp(log_p);
}

TrendScale trend_scale_of(std::span<const double> coefficient) {
    TrendScale scale;
    if (coefficient.empty()) return scale;
    double low = coefficient[0];
    double high = coefficient[0];
    for (double c : coefficient) {
        if (!std::isfinite(c)) return scale;
        low = std::min(low, c);
        high = std::max(high, c);
    }
    // The range is [1/2, 1) times 2^exponent; a range beyond the doubles is taken by halves.
    const double range = high - low;
    if (!(range > 0.0)) return scale;
    int exponent = 0;
    if (std::isinf(range)) {
        std::frexp(high / 2.0 - low / 2.0, &exponent);
        ++exponent;
    } else {
        std::frexp(range, &exponent);
        if (std::fabs(low) > range) scale.shift = low;
    }
    constexpr int window = 32;
    if (exponent - 1 < -window || exponent > window) scale.exponent = exponent;
    return scale;
}

std::vector<double> TrendScale::scaled(std::span<const double> coefficient) const {
    std::vector<double> result(coefficient.begin(), coefficient.end());
    if (identity()) return result;
    for (double& c : result) c = std::ldexp(c - shift, -exponent);
    return result;
}

int available_threads() { return std::max(1, tbb::info::default_concurrency()); }

int thread_count(int requested) { return std::clamp(requested, 1, available_threads()); }

}  // namespace sptrend
