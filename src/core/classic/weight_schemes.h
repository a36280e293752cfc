// The console's weights of the five schemes, the rank scores with their single-precision running sum,
// and the group indicator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "classic/console_sample.h"
#include "model/risk_sets.h"
#include "model/schemes.h"
#include "numeric/large_arrays.h"

namespace sptrend {

// R_i = N - (number of rows j < i with time_j < time_i): the size of the risk set of
// row i, for the rows of a data file in any order (compute_at_risk_of_sorted when they
// ascend). `parallel` lets a sorted file's rows be taken in blocks on the calling oneTBB
// arena's threads (the counts are the same).
std::vector<double> compute_at_risk(std::span<const double> time, bool parallel = false);
// The same for times in any order.
RowVector<double> compute_at_risk_of_unsorted(std::span<const double> time);

// w_i of the scheme for every row, in file order.
std::vector<double> compute_weights(WeightScheme scheme, const ConsoleSample& sample, std::span<const double> at_risk);

// One step of the score formula's running sum: the term is formed in 8-byte precision,
// the sum is stored in 4-byte precision, rounded at every step.
inline float accumulate_hazard(float running, double term) {
    return static_cast<float>(term + static_cast<double>(running));
}

// a_i = (running sum over rows 1..i of ties_j * status_j * w_j / R_j) - w_i * status_i.
std::vector<double> compute_scores(const ConsoleSample& sample, std::span<const double> at_risk,
                                   std::span<const double> weight);

// Z(g, i) = 1 when row i is in group g. The group column already holds it, so the
// indicator is a view of that column rather than a G-by-N table.
class GroupIndicator {
public:
    explicit GroupIndicator(std::span<const int32_t> group) : group_(group) {}
    // Z(g, i) with 1-based g and i.
    int32_t operator()(int32_t g, int64_t i) const { return group_[static_cast<size_t>(i - 1)] == g ? 1 : 0; }
    // The group of row i (1-based).
    int32_t group_of(int64_t i) const { return group_[static_cast<size_t>(i - 1)]; }
    int64_t rows() const { return static_cast<int64_t>(group_.size()); }

private:
    std::span<const int32_t> group_;
};

GroupIndicator build_group_indicator(const ConsoleSample& sample);

}  // namespace sptrend
