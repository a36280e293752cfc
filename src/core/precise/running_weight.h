// The terms of one scheme's pass over sorted rows that every way of taking the rows shares:
// the weight of a row as a running product formed in row order, the Fleming-Harrington
// weight of a Kaplan-Meier value, and a row's terms of the null covariance.
#pragma once

#include <cstddef>
#include <vector>

#include "model/compensated_sum.h"
#include "model/schemes.h"
#include "numeric/numerical_kernels.h"

namespace sptrend::statistics_detail {

// Adds one row's terms f e b_g (delta_gh - b_h) to the covariance's sums (G by G, h major),
// with the row's risk set R, its events d, e = w^2 d, and count[g] = Y_g at the row; `b` is
// room for G values.
inline void add_covariance_terms(double R, double d, double e, const std::vector<double>& count, std::vector<double>& b,
                                 std::vector<CompensatedSum>& sums) {
    // A row without events adds nothing. A risk set of one (R_i = 1) would make f a
    // division by 0, but its only member's b is 1 and b (1 - b) = 0, so it adds nothing
    // either; the last row of a sorted file is such a row.
    if (e == 0.0 || R <= 1.0) return;
    const size_t G = count.size();
    const double f = (R - d) / (R - 1.0);
    for (size_t g = 0; g < G; ++g) b[g] = count[g] / R;
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g < G; ++g) {
            // (1 - b_g) rather than b_g - b_g^2 keeps the diagonal term's precision.
            const double term = g == h ? f * e * b[g] * (1.0 - b[g]) : -(f * e * b[g] * b[h]);
            sums[h * G + g].add(term);
        }
    }
}

// The weight of row i of a sorted sample for the family, formed in row order within a block
// of rows: `carried_*` are the running products the rows before the block leave, the rest is
// the block's own, so that a block's weights can be formed once the blocks before it have
// given their products, without their rows. In the first block the carried products are 1
// and every weight is the one the rows from the start would form. A new family is one more
// branch here.
template <WeightFamily family>
struct RunningWeight {
    // kaplan_meier also stands for fleming_harrington below: both carry the same product.
    double carried_product = 1.0;  // peto_prentice, kaplan_meier: the factors of the rows before the block
    double carried_current = 1.0;  // kaplan_meier: the weight of the time the block starts in
    double product = 1.0;          // peto_prentice: the block's factors through row i; kaplan_meier: before row i
    double current = 1.0;          // kaplan_meier: the block's factors before the current time's first row
    bool time_started = false;     // kaplan_meier: a time starts in the block at or before row i

    // The weight of row i, with R its risk set and d its events (d_i).
    double at(double R, double d, bool first_of_time) {
        if constexpr (family == WeightFamily::constant) {
            return 1.0;
        } else if constexpr (family == WeightFamily::peto_prentice) {
            const double x = d / (R + 1.0);
            product = (1.0 - x) * product;
            return carried_product * product;
        } else if constexpr (family == WeightFamily::at_risk) {
            return R;
        } else if constexpr (family == WeightFamily::root_at_risk) {
            return checked_sqrt(R);
        } else {
            // kaplan_meier and fleming_harrington: the Kaplan-Meier product over the rows of
            // earlier times (the Fleming-Harrington weight is formed from it by the pass);
            // row i's own factor joins the product after its weight is taken.
            if (first_of_time) {
                current = product;
                time_started = true;
            }
            const double y = d / R;
            product = (1.0 - y) * product;
            return time_started ? carried_product * current : carried_current;
        }
    }

    // The carried products of the next block, this block's rows having been formed.
    RunningWeight next_block() const {
        RunningWeight next;
        next.carried_product = carried_product * product;
        next.carried_current = time_started ? carried_product * current : carried_current;
        return next;
    }
};

// x^e with the exponents 0 and 1 exact (x^0 = 1 for every x, 0^0 included), so that FH(0,0)
// is the log-rank weight and FH(1,0) the Kaplan-Meier weight to the last bit.
inline double power_of(double x, double e) {
    if (e == 0.0) return 1.0;
    if (e == 1.0) return x;
    return checked_pow(x, e);
}

// The Fleming-Harrington weight S^rho (1 - S)^gamma of the Kaplan-Meier value S.
inline double fleming_harrington_weight(double S, double rho, double gamma) {
    return power_of(S, rho) * power_of(1.0 - S, gamma);
}

}  // namespace sptrend::statistics_detail
