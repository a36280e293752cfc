// The Kaplan-Meier (product-limit) estimate of survival per group, with Greenwood
// standard errors and pointwise 95% limits on the log-minus-log scale.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sptrend {

// One distinct time (event or censoring) of one group.
struct KaplanMeierRow {
    double time = 0;
    int64_t n_risk = 0;    // subjects of the group with time >= this time
    int64_t n_event = 0;   // events at this time
    int64_t n_censor = 0;  // censorings at this time
    double survival = 1;   // the estimate just after this time
    double std_err = 0;    // Greenwood standard error of the survival; NaN where survival is 0
    double lower = 0;      // 95% log-minus-log limits; NaN where survival is 0 or 1
    double upper = 0;
};

// The estimate of one group: its rows in ascending time, and its size.
struct KaplanMeierCurve {
    int32_t group = 0;  // 1..G
    int64_t n = 0;
    std::vector<KaplanMeierRow> rows;
};

// The standard normal quantile of 0.975 that sets the width of the pointwise limits.
inline constexpr double km_limit_quantile = 1.959963984540054;

// The estimate for groups 1..G (element g - 1 for group g; a group with no subjects has no
// rows) from time (>= 0), status (1 = event, 0 = censored) and group (1..G) of each
// subject, rows in any order. The three spans have the same length.
std::vector<KaplanMeierCurve> kaplan_meier(std::span<const double> time, std::span<const double> status,
                                           std::span<const int32_t> group, int32_t G);

// The estimated survival at time t: 1 before the first event, right-continuous.
double survival_at(const KaplanMeierCurve& curve, double t);

// The number of the group's subjects still at risk at time t (time >= t).
int64_t at_risk_at(const KaplanMeierCurve& curve, double t);

}  // namespace sptrend
