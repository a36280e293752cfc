// The tail events whose probabilities make up the permutation p-values of one score vector,
// shared by the exact recursion and the Monte Carlo counts so that both compare alike.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "perm/permutation.h"

namespace sptrend::perm_detail {

// A tail event of U': U' >= t, U' > t, U' <= t or U' < t.
enum class Side { at_least, above, at_most, below };

struct TailQuery {
    Side side;
    double threshold;
};

inline bool in_tail(const TailQuery& query, double value) {
    switch (query.side) {
        case Side::at_least:
            return value >= query.threshold;
        case Side::above:
            return value > query.threshold;
        case Side::at_most:
            return value <= query.threshold;
        case Side::below:
            return value < query.threshold;
    }
    return false;
}

// The events of one score vector. With d = |U - E U'| and the tolerance tol:
//   [0] at least as extreme as U in the direction (ties within tol included),
//   [1] more extreme than U (beyond U by more than tol),
//   [2], [3] the two tails of |U' - E U'| >= d, present only when d > tol (else p = 1).
struct TailQueries {
    double statistic = 0.0;
    double mean = 0.0;
    double tolerance = 0.0;
    int count = 0;
    std::array<TailQuery, 4> query{};
    bool two_sided_is_one = false;
};

TailQueries make_tail_queries(const PermutationInput& input, std::span<const double> score, Direction direction);

}  // namespace sptrend::perm_detail
