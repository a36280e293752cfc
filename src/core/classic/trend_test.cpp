#include "classic/trend_test.h"

#include <algorithm>
#include <cmath>

#include "numeric/numerical_kernels.h"

namespace sptrend {

TrendStatistic compute_trend_statistic(std::span<const double> score, const GroupIndicator& group_indicator,
                                       const SquareMatrix& trend_matrix) {
    const int32_t G = trend_matrix.order;
    TrendStatistic result;
    result.group_score_sum.assign(static_cast<size_t>(G), 0.0);
    // Adding Z(g, i) a_i = 0 to the other groups' sums changes nothing (a sum that starts
    // at +0 never becomes -0), so each score goes to its own group's sum only.
    for (int64_t i = 1; i <= group_indicator.rows(); ++i) {
        result.group_score_sum[static_cast<size_t>(group_indicator.group_of(i) - 1)] +=
            score[static_cast<size_t>(i - 1)];
    }
    for (int32_t g = 1; g <= G; ++g) {
        result.statistic += trend_matrix(g, 1) * result.group_score_sum[static_cast<size_t>(g - 1)];
    }
    check_arithmetic_faults();
    return result;
}

GroupAtRisk::GroupAtRisk(std::span<const int32_t> group_size, const GroupIndicator& group_indicator)
    : group_indicator_(group_indicator), count_(group_size.begin(), group_size.end()) {}

void GroupAtRisk::advance() {
    // Only row i's own group loses one; every other Y(g, .) subtracts Z(g, i) = 0.
    count_[static_cast<size_t>(group_indicator_.group_of(row_) - 1)] -= 1.0;
    ++row_;
}

GroupAtRisk build_group_at_risk(std::span<const int32_t> group_size, const GroupIndicator& group_indicator) {
    return GroupAtRisk(group_size, group_indicator);
}

SquareMatrix compute_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     GroupAtRisk group_at_risk) {
    const int32_t G = group_at_risk.groups();
    const int64_t N = static_cast<int64_t>(at_risk.size());
    SquareMatrix v(G);
    std::vector<double> b(static_cast<size_t>(G)), f_b(static_cast<size_t>(G));
    // Y(g, i) <= n_g and R_i >= 1, so |b_g| and |1 - b_g| are at most 1 + max n_g; with
    // |f| below this the products of a skipped row are finite.
    double largest_size = 0.0;
    for (int32_t g = 1; g <= G; ++g) largest_size = std::fmax(largest_size, std::fabs(group_at_risk(g)));
    const double largest_skipped_factor = 1e300 / ((largest_size + 1.0) * (largest_size + 1.0));
    // Every V(g, h) is summed over i = 1..N-1 in ascending order, as in the loops
    // g, h, i; taking i outermost only interleaves the independent sums. The last row
    // never contributes (R_N may be 1, and R_N - 1 would divide by 0).
    for (int64_t i = 1; i <= N - 1; ++i) {
        const size_t r = static_cast<size_t>(i - 1);
        const double f = (at_risk[r] - ties[r]) / (at_risk[r] - 1.0);
        const double e = ((weight[r] * weight[r]) * ties[r]) * status[r];
        // A row without events (e = 0: censored, or a later row of a tied time) adds
        // terms of +0 or -0 to every V(g, h). V starts at +0 and never becomes -0 (a sum
        // of nonzero terms that cancels is +0), and V + (+-0) = V, so skipping the row
        // leaves every value as it is. In a file with many tied times most rows are such
        // rows. The row is formed all the same when its products f b_g b_h could
        // overflow (only for absurd ties values), so that the fault they raise remains.
        if (e == 0.0 && std::fabs(f) <= largest_skipped_factor) {
            group_at_risk.advance();
            continue;
        }
        for (int32_t g = 1; g <= G; ++g) b[static_cast<size_t>(g - 1)] = group_at_risk(g) / at_risk[r];
        for (size_t g = 0; g < b.size(); ++g) f_b[g] = f * b[g];
        // Column h of V: the off-diagonal terms ((f b_g) b_h) e above and below the
        // diagonal, then the diagonal term ((f (1 - b_h)) b_h) e.
        for (size_t h = 0; h < b.size(); ++h) {
            double* __restrict column = v.data() + h * b.size();
            const double* __restrict fb = f_b.data();
            const double b_h = b[h];
            for (size_t g = 0; g < h; ++g) column[g] -= (fb[g] * b_h) * e;
            for (size_t g = h + 1; g < b.size(); ++g) column[g] -= (fb[g] * b_h) * e;
            column[h] += ((f * (1.0 - b_h)) * b_h) * e;
        }
        group_at_risk.advance();
    }
    check_arithmetic_faults();
    return v;
}

NormalApproximation normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                         const SquareMatrix& trend_matrix, Direction direction) {
    const int32_t G = trend_matrix.order;
    NormalApproximation result;
    // (A^T V A)(1, 1) = sum over k of (sum over j of A(j, 1) V(j, k)) A(k, 1).
    for (int32_t k = 1; k <= G; ++k) {
        double inner = 0.0;
        for (int32_t j = 1; j <= G; ++j) inner += trend_matrix(j, 1) * null_covariance(j, k);
        result.trend_variance += inner * trend_matrix(k, 1);
    }
    // A variance of 0 or below is not tested for: the square root or the division
    // raises the fault that ends the run.
    result.normal_z = statistic / checked_sqrt(result.trend_variance);
    check_arithmetic_faults();
    result.normal_p_value = direction == Direction::upper ? 1.0 - DNORDF(result.normal_z) : DNORDF(result.normal_z);
    check_arithmetic_faults();
    return result;
}

}  // namespace sptrend
