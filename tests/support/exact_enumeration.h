// The exact conditional distribution of a trend statistic by listing every assignment of
// the rows to groups of the given sizes (the rows of group G first, then those of group G-1
// from the rest, and so on; group 1 takes what is left): the independent check of the
// saddlepoint's tail on small samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace sptrend::test_support {

struct ExactTail {
    int64_t assignments = 0;
    int64_t beyond = 0;  // strictly beyond U in the direction of U (above for U > 0, else below)
    int64_t at = 0;      // equal to U up to the rounding of the sums
    double p() const { return static_cast<double>(beyond + at) / static_cast<double>(assignments); }
    double mid_p() const { return (static_cast<double>(beyond) + 0.5 * static_cast<double>(at)) / assignments; }
};

// The tail of U = sum over rows of c_group * a_row at the observed U; `coefficient` holds c_g
// (empty: 0, 1, ..., G - 1). Sums of a few dozen scores taken in different orders agree to far
// better than 1e-9 of U, and distinct values of U lie much further apart.
inline ExactTail enumerate_tail(const std::vector<double>& score, const std::vector<int32_t>& sizes, double U,
                                std::vector<double> coefficient = {}) {
    const int n = static_cast<int>(score.size());
    const int G = static_cast<int>(sizes.size());
    if (coefficient.empty()) {
        for (int g = 0; g < G; ++g) coefficient.push_back(g);
    }
    const double same = 1e-9 * std::max(1.0, std::fabs(U));
    ExactTail tail;
    std::vector<char> used(static_cast<size_t>(n), 0);
    std::function<void(int, int, int, double)> place = [&](int g, int first, int left, double sum) {
        if (left == 0) {
            if (g == 2) {
                double total = sum;
                for (int i = 0; i < n; ++i) {
                    if (!used[static_cast<size_t>(i)]) total += coefficient[0] * score[static_cast<size_t>(i)];
                }
                ++tail.assignments;
                if (std::fabs(total - U) <= same)
                    ++tail.at;
                else if (U > 0 ? total > U : total < U)
                    ++tail.beyond;
                return;
            }
            place(g - 1, 0, sizes[static_cast<size_t>(g - 2)], sum);
            return;
        }
        for (int i = first; i <= n - left; ++i) {
            if (used[static_cast<size_t>(i)]) continue;
            used[static_cast<size_t>(i)] = 1;
            place(g, i + 1, left - 1, sum + coefficient[static_cast<size_t>(g - 1)] * score[static_cast<size_t>(i)]);
            used[static_cast<size_t>(i)] = 0;
        }
    };
    place(G, 0, sizes[static_cast<size_t>(G - 1)], 0.0);
    return tail;
}

}  // namespace sptrend::test_support
