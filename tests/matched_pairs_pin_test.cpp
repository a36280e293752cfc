// A matched-pairs sample (pairs of one row of group 1 and one of group 2, tied times, censored
// rows) analysed with every scheme: a few of its results pinned to the bit, on one thread and
// on four, so that a change to how the stratified passes are computed shows any bit it moves.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "analysis/analysis.h"
#include "precise/sorted_sample.h"

namespace sptrend {
namespace {

struct PairRows {
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group, stratum;
};

// 2P rows in P pairs from a fixed integer generator (no library distribution, so the rows are
// the same everywhere): times 0..49 (many ties), about a quarter censored, a few pairs both
// in one time.
PairRows matched_pairs(int32_t P) {
    PairRows rows;
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    };
    for (int32_t i = 0; i < 2 * P; ++i) {
        const int32_t g = 1 + i % 2;
        rows.time.push_back(static_cast<double>(next() % (g == 1 ? 50U : 45U)));
        rows.event.push_back(next() % 4 == 0 ? 0 : 1);
        rows.group.push_back(g);
        rows.stratum.push_back(i / 2);
    }
    return rows;
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// A digest of a vector's bits: any bit that moves changes it.
uint64_t digest(const std::vector<double>& values) {
    uint64_t h = 0x243f6a8885a308d3ULL;
    for (double v : values) {
        h ^= bits(v);
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
        h ^= h >> 31;
    }
    return h;
}

struct Pinned {
    uint64_t statistic, variance, normal_p, saddlepoint_p, heterogeneity, strata_u, strata_var;
};

TEST(MatchedPairsPin, EverySchemeToTheBitOnOneThreadAndOnFour) {
    const PairRows rows = matched_pairs(3000);
    const SortedSample sample =
        build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, 2, 3000, false);
    // Lrk, Gwl, Ghn, Twr, Hrf: the standard schemes in the table's order.
    const std::vector<Pinned> expected = {
        {0xc060600000000000ULL, 0x4081900000000000ULL, 0x3e519938d70a8109ULL, 0x3e510a066d2149f3ULL,
         0x40a152edc7841982ULL, 0x9ca590b13b739e1bULL, 0xd74526f6f20daeb3ULL},
        {0xc055d55555555556ULL, 0x406f38e38e38e390ULL, 0x3e519938d70a8109ULL, 0x3e510a066d214b1eULL,
         0x40a152edc7841982ULL, 0x6085ebf603d79701ULL, 0xf239820fd34db240ULL},
        {0xc070600000000000ULL, 0x40a1900000000000ULL, 0x3e519938d70a8109ULL, 0x3e510a066d2149f2ULL,
         0x40a152edc7841982ULL, 0xfbfe3ae2607ff469ULL, 0xecec9a10be55b395ULL},
        {0xc06728621ce63737ULL, 0x4091900000000001ULL, 0x3e519938d70a80c2ULL, 0x3e510a066d215ae0ULL,
         0x40a152edc7841981ULL, 0xe5329f9d72c145a2ULL, 0x1016e3e347e9b92bULL},
        {0xc060600000000000ULL, 0x4081900000000000ULL, 0x3e519938d70a8109ULL, 0x3e510a066d2149f3ULL,
         0x40a152edc7841982ULL, 0x9ca590b13b739e1bULL, 0xd74526f6f20daeb3ULL},
    };
    for (int threads : {1, 4}) {
        AnalysisOptions options;
        options.threads = threads;
        options.keep_scores = false;
        const Analysis analysis = analyse_precise(sample, options);
        ASSERT_EQ(analysis.schemes.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            const SchemeResult& r = analysis.schemes[k];
            const Pinned got{bits(r.statistic),
                             bits(r.variance),
                             bits(r.normal_p),
                             bits(r.saddlepoint.p),
                             bits(r.heterogeneity.chi_square),
                             digest(r.stratum_statistic),
                             digest(r.stratum_variance)};
            const Pinned& want = expected[k];
            SCOPED_TRACE(testing::Message() << "scheme " << k << ", threads " << threads);
            EXPECT_EQ(got.statistic, want.statistic);
            EXPECT_EQ(got.variance, want.variance);
            EXPECT_EQ(got.normal_p, want.normal_p);
            EXPECT_EQ(got.saddlepoint_p, want.saddlepoint_p);
            EXPECT_EQ(got.heterogeneity, want.heterogeneity);
            EXPECT_EQ(got.strata_u, want.strata_u);
            EXPECT_EQ(got.strata_var, want.strata_var);
        }
    }
}

// The groups' observed and expected events of more pairs than one piece of strata holds, so
// that the pieces are summarised side by side: the same bits on one thread, on four and on
// fifteen; the events observed counted from the rows, and the expected adding up to them.
TEST(MatchedPairsPin, GroupSummariesAcrossPiecesToTheBitOnEveryThreadCount) {
    const int32_t P = 10000;
    const PairRows rows = matched_pairs(P);
    const SortedSample sample = build_stratified_sample(rows.time, rows.event, rows.group, rows.stratum, 2, P, false);
    double observed[2] = {0.0, 0.0};
    for (size_t i = 0; i < rows.event.size(); ++i) observed[rows.group[i] - 1] += rows.event[i] != 0 ? 1.0 : 0.0;
    std::vector<uint64_t> first;
    for (int threads : {1, 4, 15}) {
        AnalysisOptions options;
        options.threads = threads;
        options.keep_scores = false;
        const Analysis analysis = analyse_precise(sample, options);
        ASSERT_EQ(analysis.groups.size(), 2U);
        std::vector<uint64_t> got;
        for (size_t g = 0; g < 2; ++g) {
            const GroupSummary& group = analysis.groups[g];
            EXPECT_EQ(group.size, P);
            EXPECT_EQ(group.events, observed[g]);
            got.push_back(static_cast<uint64_t>(group.size));
            got.push_back(bits(group.events));
            got.push_back(bits(group.expected));
        }
        EXPECT_NEAR(analysis.groups[0].expected + analysis.groups[1].expected, observed[0] + observed[1], 1e-8);
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << "threads " << threads;
    }
}

}  // namespace
}  // namespace sptrend
