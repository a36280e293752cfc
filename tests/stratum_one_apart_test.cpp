// A stratum taken exactly with every row but one in one group: its values formed one per row
// against the arrangements dealt one by one, and a stratum of a million such rows analysed
// (dealing it recursed once per row and cost its rows squared).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "precise/stratified_model.h"
#include "support/stratified_designs.h"

namespace sptrend {
namespace {

using test_support::StratifiedRows;

TEST(StratumOneRowApart, ValuesAreTheDealtArrangements) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-3.0, 1.0);
    struct Case {
        size_t rows;
        std::vector<int32_t> (*sizes)(size_t);
    };
    const Case cases[] = {
        {65,
         [](size_t r) {
             return std::vector<int32_t>{static_cast<int32_t>(r - 1), 1};
         }},
        {300,
         [](size_t r) {
             return std::vector<int32_t>{1, static_cast<int32_t>(r - 1)};
         }},
        {129,
         [](size_t r) {
             return std::vector<int32_t>{0, static_cast<int32_t>(r - 1), 1};
         }},
        {200,
         [](size_t r) {
             return std::vector<int32_t>{static_cast<int32_t>(r - 1), 0, 1};
         }},
    };
    for (const Case& c : cases) {
        const std::vector<int32_t> n = c.sizes(c.rows);
        const std::vector<double> coefficient =
            n.size() == 2 ? std::vector<double>{-0.5, 0.5} : std::vector<double>{-1.0, 0.25, 0.75};
        std::vector<double> score(c.rows);
        double scale = 0.0;
        for (double& a : score) {
            a = uniform(random);
            scale += std::fabs(a);
        }
        ASSERT_TRUE(stratified_detail::one_row_apart(n.data(), n.size(), c.rows));
        std::vector<int32_t> left;
        std::vector<double> dealt, formed;
        stratified_detail::deal_values(score, n.data(), coefficient, left, dealt);
        stratified_detail::one_row_apart_values(score, n.data(), coefficient, formed);
        ASSERT_EQ(formed.size(), c.rows);
        ASSERT_EQ(dealt.size(), formed.size());
        std::sort(dealt.begin(), dealt.end());
        std::sort(formed.begin(), formed.end());
        for (size_t k = 0; k < formed.size(); ++k)
            EXPECT_NEAR(formed[k], dealt[k], 1e-13 * scale) << c.rows << " " << k;
    }
    const int32_t two_apart[] = {62, 2};
    EXPECT_FALSE(stratified_detail::one_row_apart(two_apart, 2, 64));
}

// A million rows in one stratum, one of them in the other group, beside a stratum of one group
// (a constant part of U): U's exact distribution is the scores' own, each row's equally likely
// to carry the other label, and the saddlepoint p follows its mid-p.
TEST(StratumOneRowApart, AMillionRowsAnalysed) {
    const int32_t rows = 1000000;
    std::mt19937_64 random(11);
    std::exponential_distribution<double> time(1.0);
    StratifiedRows design;
    for (int32_t i = 0; i < rows; ++i) design.add(time(random), random() % 10 < 7, i == 1234 ? 2 : 1, 0);
    for (int32_t i = 0; i < 20; ++i) design.add(time(random), true, 1, 1);
    const SortedSample sample = design.sample(2);
    const Analysis analysis = analyse_precise(sample);
    ASSERT_EQ(analysis.strata.size(), 2u);
    const SchemeResult& lrk = analysis.schemes.front();
    ASSERT_EQ(lrk.saddlepoint.status, SaddlepointStatus::ok);
    const double c_apart = analysis.group_scores[1] - analysis.group_scores[0];
    const auto first = static_cast<size_t>(sample.stratum_start[0]), end = static_cast<size_t>(sample.stratum_start[1]);
    size_t observed = first;
    while (observed < end && sample.group[observed] != 2) ++observed;
    ASSERT_LT(observed, end);
    double beyond = 0.0, at = 0.0;
    const bool upper = lrk.direction == Direction::upper;
    for (size_t i = first; i < end; ++i) {
        const double difference = c_apart * (lrk.score[i] - lrk.score[observed]);
        if (difference == 0.0)
            at += 1.0;
        else if (upper ? difference > 0.0 : difference < 0.0)
            beyond += 1.0;
    }
    const double mid_p = (beyond + 0.5 * at) / static_cast<double>(end - first);
    EXPECT_NEAR(lrk.saddlepoint.p, mid_p, 0.2 * mid_p);
}

}  // namespace
}  // namespace sptrend
