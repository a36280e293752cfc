// A seeded sweep of small stratified designs, the saddlepoint and the normal p against the
// exact mid-p by enumeration of the within-stratum arrangements: prints the median and 90th
// percentile of the relative error of each, by design class, and checks that the
// saddlepoint's errors stay within bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "support/stratified_designs.h"

namespace sptrend {
namespace {

using test_support::exact_stratified_mid_p;
using test_support::StratifiedRows;

struct DesignClass {
    const char* name;
    int32_t G;
    int strata_low, strata_high;  // strata drawn in [low, high]
    int rows_low, rows_high;      // rows per stratum
    bool one_of_each;             // every stratum holds each group once (matched sets)
};

// 2-4 strata of 5-8 rows in two groups, 2-3 strata of 5-7 rows in three; matched pairs and
// triples, 12-16 pairs and 6-8 triples (S = N/2, N/3).
const DesignClass classes[] = {
    {"2-4 strata, 2 groups", 2, 2, 4, 5, 8, false},
    {"2-3 strata, 3 groups", 3, 2, 3, 5, 7, false},
    {"matched pairs", 2, 12, 16, 2, 2, true},
    {"matched triples", 3, 6, 8, 3, 3, true},
};

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto k = static_cast<size_t>(std::floor(q * static_cast<double>(values.size() - 1) + 0.5));
    return values[k];
}

StratifiedRows draw_design(const DesignClass& c, std::mt19937_64& random) {
    StratifiedRows rows;
    const int S = c.strata_low + static_cast<int>(random() % static_cast<uint64_t>(c.strata_high - c.strata_low + 1));
    const double effect = 0.2 + 0.8 * std::uniform_real_distribution<double>()(random);
    for (int32_t s = 0; s < S; ++s) {
        const int n = c.rows_low + static_cast<int>(random() % static_cast<uint64_t>(c.rows_high - c.rows_low + 1));
        const double stratum_rate = 0.5 + std::uniform_real_distribution<double>()(random);
        for (int i = 0; i < n; ++i) {
            const int32_t g = c.one_of_each ? 1 + i : 1 + static_cast<int32_t>((i + s) % c.G);
            const double rate = stratum_rate * std::exp(effect * (g - 1));
            const double t = std::round(4.0 * std::exponential_distribution<double>(rate)(random)) / 4.0;
            rows.add(t, random() % 5 != 0, g, s);
        }
    }
    return rows;
}

TEST(StratifiedSaddlepointSweep, AgainstTheExactMidPByDesignClass) {
    std::mt19937_64 random(20261225);
    std::printf("%-22s %6s %12s %12s %12s %12s\n", "design class", "cases", "sp median", "sp 90%", "normal med",
                "normal 90%");
    for (const DesignClass& c : classes) {
        std::vector<double> saddlepoint_error, normal_error;
        for (int design = 0; design < 60; ++design) {
            const StratifiedRows rows = draw_design(c, random);
            const SortedSample sample = rows.sample(c.G);
            const Analysis analysis = analyse_precise(sample);
            for (const SchemeResult& result : analysis.schemes) {
                if (result.bound != BoundHit::none || result.direction == Direction::none) continue;
                if (result.saddlepoint.status != SaddlepointStatus::ok) continue;
                const double mid_p = exact_stratified_mid_p(sample, result, analysis.group_scores);
                if (!(mid_p > 0.0)) continue;
                saddlepoint_error.push_back(std::fabs(result.saddlepoint.p - mid_p) / mid_p);
                normal_error.push_back(std::fabs(result.normal_p - mid_p) / mid_p);
            }
        }
        ASSERT_GT(saddlepoint_error.size(), 100u) << c.name;
        const double sp_median = quantile(saddlepoint_error, 0.5), sp_90 = quantile(saddlepoint_error, 0.9);
        const double normal_median = quantile(normal_error, 0.5), normal_90 = quantile(normal_error, 0.9);
        std::printf("%-22s %6zu %12.4g %12.4g %12.4g %12.4g\n", c.name, saddlepoint_error.size(), sp_median, sp_90,
                    normal_median, normal_90);
        EXPECT_LT(sp_median, 0.2) << c.name;
        EXPECT_LT(sp_90, 0.5) << c.name;
    }
}

}  // namespace
}  // namespace sptrend
