// The exact conditional distribution of a trend statistic by listing every assignment of
// the rows to groups of the given sizes (the rows of group G first, then those of group G-1
// from the rest, and so on; group 1 takes what is left): the independent check of the
// saddlepoint's tail on small samples, and the small samples the exact checks share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace sptrend::test_support {

// A sample of the exact checks: rows at the times 1..N, none tied, each with its status and
// group.
struct PermutationSample {
    const char* name;
    std::vector<double> status;  // times are 1..N, untied; ties 1
    std::vector<int32_t> group;
    int32_t G;
};

// Samples small enough to list every assignment, with censoring, in two and three groups; the
// later groups tend to hold the later times, so U lies in its upper tail (p from about 3e-4
// to 0.3).
inline const std::vector<PermutationSample> permutation_samples = {
    {"N=14, sizes 7/7", {1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1}, {1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2}, 2},
    {"N=18, sizes 8/10",
     {1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0},
     {1, 1, 1, 2, 1, 1, 2, 1, 2, 1, 2, 2, 2, 2, 1, 2, 2, 2},
     2},
    {"N=22, sizes 11/11",
     {1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1},
     {2, 1, 1, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2, 2, 2, 1},
     2},
    {"N=15, sizes 5/5/5",
     {1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1},
     {1, 1, 2, 1, 2, 1, 3, 2, 1, 3, 2, 3, 3, 2, 3},
     3},
    {"N=14, sizes 3/6/5", {1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1}, {3, 1, 1, 2, 1, 1, 2, 2, 3, 2, 3, 3, 2, 3}, 3},
};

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
