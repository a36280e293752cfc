#include "precise/kaplan_meier.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace sptrend {

namespace {

constexpr double undefined = std::numeric_limits<double>::quiet_NaN();

// The 95% pointwise limits of S on the log-minus-log scale, log(-log S) +- z se / log S,
// with se the standard error of log S (the square root of the Greenwood sum). Undefined
// at S = 0 and S = 1, where log(-log S) does not exist.
void set_log_log_limits(KaplanMeierRow& row, double greenwood_sum) {
    if (!(row.survival > 0 && row.survival < 1)) {
        row.lower = undefined;
        row.upper = undefined;
        return;
    }
    const double log_s = std::log(row.survival);
    const double centre = std::log(-log_s);
    const double half_width = km_limit_quantile * std::sqrt(greenwood_sum) / log_s;
    row.lower = std::exp(-std::exp(centre - half_width));
    row.upper = std::exp(-std::exp(centre + half_width));
}

}  // namespace

std::vector<KaplanMeierCurve> kaplan_meier(std::span<const double> time, std::span<const double> status,
                                           std::span<const int32_t> group, int32_t G) {
    std::vector<KaplanMeierCurve> curves(static_cast<size_t>(G));
    for (int32_t g = 1; g <= G; ++g) curves[static_cast<size_t>(g - 1)].group = g;

    // Subjects ordered by group, then time, so that each group's distinct times come out
    // ascending in one pass whatever the order of the input rows.
    std::vector<size_t> order(time.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (group[a] != group[b]) return group[a] < group[b];
        return time[a] < time[b];
    });
    for (size_t i : order) ++curves[static_cast<size_t>(group[i] - 1)].n;
    // Each group's rows take exactly their room: grown a row at a time, the rows of millions
    // of distinct times would take up to twice theirs, and three times while they move.
    std::vector<size_t> distinct(static_cast<size_t>(G), 0);
    for (size_t k = 0; k < order.size(); ++k) {
        const bool same = k > 0 && group[order[k]] == group[order[k - 1]] && time[order[k]] == time[order[k - 1]];
        if (!same) ++distinct[static_cast<size_t>(group[order[k]] - 1)];
    }
    for (size_t g = 0; g < curves.size(); ++g) curves[g].rows.reserve(distinct[g]);

    size_t k = 0;
    while (k < order.size()) {
        KaplanMeierCurve& curve = curves[static_cast<size_t>(group[order[k]] - 1)];
        int64_t at_risk = curve.n;
        double survival = 1;
        double greenwood_sum = 0;  // sum of d / (n (n - d)): the variance of log S
        bool greenwood_defined = true;
        while (k < order.size() && group[order[k]] == curve.group) {
            KaplanMeierRow row;
            row.time = time[order[k]];
            row.n_risk = at_risk;
            while (k < order.size() && group[order[k]] == curve.group && time[order[k]] == row.time) {
                if (status[order[k]] != 0) {
                    ++row.n_event;
                } else {
                    ++row.n_censor;
                }
                ++k;
            }
            const double n = static_cast<double>(row.n_risk);
            const double d = static_cast<double>(row.n_event);
            if (row.n_event > 0) {
                // Censorings at an event time are still at risk for its events: they leave
                // the risk set after it, as in the usual product-limit convention.
                survival *= (n - d) / n;
                if (row.n_event < row.n_risk) {
                    greenwood_sum += d / (n * (n - d));
                } else {
                    greenwood_defined = false;  // every subject at risk failed: S = 0
                }
            }
            row.survival = survival;
            row.std_err = greenwood_defined ? survival * std::sqrt(greenwood_sum) : undefined;
            set_log_log_limits(row, greenwood_sum);
            curve.rows.push_back(row);
            at_risk -= row.n_event + row.n_censor;
        }
    }
    return curves;
}

double survival_at(const KaplanMeierCurve& curve, double t) {
    // The last row with time <= t holds the estimate from its time on.
    auto after = std::upper_bound(curve.rows.begin(), curve.rows.end(), t,
                                  [](double value, const KaplanMeierRow& row) { return value < row.time; });
    return after == curve.rows.begin() ? 1.0 : std::prev(after)->survival;
}

int64_t at_risk_at(const KaplanMeierCurve& curve, double t) {
    // The first row with time >= t has everyone at risk at t in its risk set.
    auto first = std::lower_bound(curve.rows.begin(), curve.rows.end(), t,
                                  [](const KaplanMeierRow& row, double value) { return row.time < value; });
    return first == curve.rows.end() ? 0 : first->n_risk;
}

}  // namespace sptrend
