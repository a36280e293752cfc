// The pass of a stratified sample's small strata (two to four groups, a fixed-size pass with its
// two-row strata formed once for each set of inputs) against the pass of an unstratified
// sample: every stratum's scores, U_s and var U_s are those of its rows taken alone, to the
// bit, for every scheme, on designs of pairs, triples and strata of mixed sizes with ties,
// censored rows and groups missing from strata.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/risk_sets.h"
#include "model/schemes.h"
#include "precise/precise_statistics.h"
#include "precise/sorted_sample.h"

namespace sptrend {
namespace {

struct Rows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group, stratum;
};

// S strata from a fixed integer generator: of `size` rows (0: 1 to 7 rows), times on a coarse
// grid (ties within and across strata), about a quarter censored, groups at random.
Rows make_rows(int32_t S, int32_t G, int32_t size) {
    Rows rows;
    uint64_t state = 0x5851f42d4c957f2dULL;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    };
    for (int32_t s = 0; s < S; ++s) {
        const int32_t n = size > 0 ? size : 1 + static_cast<int32_t>(next() % 7);
        for (int32_t i = 0; i < n; ++i) {
            rows.time.push_back(static_cast<double>(next() % 12));
            rows.event.push_back(next() % 4 == 0 ? 0 : 1);
            rows.group.push_back(1 + static_cast<int32_t>(next() % static_cast<uint32_t>(G)));
            rows.stratum.push_back(s);
        }
    }
    return rows;
}

TEST(StratumSums, EveryStratumIsItsRowsAloneToTheBit) {
    struct Design {
        int32_t G, size, S;
    };
    for (const Design& d : {Design{2, 2, 400}, Design{3, 2, 400}, Design{4, 2, 400}, Design{2, 3, 300},
                            Design{3, 0, 300}, Design{4, 0, 300}}) {
        SCOPED_TRACE(testing::Message() << "G " << d.G << " size " << d.size);
        const Rows rows = make_rows(d.S, d.G, d.size);
        const SortedSample sample = build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, d.G, d.S);
        const RowVector<double> at_risk = compute_at_risk_of_strata(sample.time, sample.stratum_start);
        std::vector<double> c = default_group_coefficients(d.G);
        c.back() = 2.5;  // a coefficient of 0, and others not in steps of 1
        std::vector<Scheme> schemes(all_schemes.begin(), all_schemes.end());
        schemes.push_back(fleming_harrington(0.5, 2.0));
        for (const Scheme& scheme : schemes) {
            SCOPED_TRACE(scheme_name(scheme));
            const PreciseSchemeSums whole = precise_scheme_sums(scheme, sample, at_risk, c, false, true);
            for (int32_t s = 0; s < d.S; ++s) {
                const auto first = static_cast<size_t>(sample.stratum_start[static_cast<size_t>(s)]);
                const auto end = static_cast<size_t>(sample.stratum_start[static_cast<size_t>(s) + 1]);
                const std::vector<double> time(sample.time.begin() + first, sample.time.begin() + end);
                std::vector<char> event;
                for (size_t i = first; i < end; ++i) event.push_back(sample.status[i] != 0.0 ? 1 : 0);
                const std::vector<int32_t> group(sample.group.begin() + first, sample.group.begin() + end);
                const SortedSample alone = build_sorted_sample(time, event, group, d.G);
                const PreciseSchemeSums part =
                    precise_scheme_sums(scheme, alone, compute_at_risk_of_sorted(alone.time), c, false, true);
                ASSERT_EQ(whole.stratum_statistic[s], part.trend.statistic) << "stratum " << s;
                ASSERT_EQ(whole.stratum_variance[s], precise_trend_variance(part.null_covariance, c))
                    << "stratum " << s;
                ASSERT_EQ(whole.stratum_event_rows[s], part.event_rows) << "stratum " << s;
                for (size_t i = first; i < end; ++i) {
                    ASSERT_EQ(whole.score[i], part.score[i - first]) << "row " << i;
                    ASSERT_EQ(whole.runs[i], part.runs[i - first]) << "row " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace sptrend
