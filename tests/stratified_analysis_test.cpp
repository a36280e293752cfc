// The stratified analysis: survdiff(... + strata()) on three real samples, one stratum against
// the unstratified sample, the rows' and the strata's order, the group order, the support
// bounds, and the saddlepoint against the exact mid-p of small designs by enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "model/risk_sets.h"
#include "precise/precise_saddlepoint.h"
#include "precise/precise_statistics.h"
#include "precise/sorted_sample.h"
#include "precise/stratified_saddlepoint.h"
#include "support/stratified_designs.h"

namespace sptrend {
namespace {

using test_support::exact_stratified_mid_p;
using test_support::StratifiedRows;

// time,event,group,stratum (groups 1-based, strata 0-based).
StratifiedRows read_rows(const std::string& file) {
    std::ifstream in(std::string(SPTREND_SOURCE_DIR) + "/tests/fixtures/strata/" + file);
    StratifiedRows rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        double t = 0;
        int e = 0;
        int32_t g = 0, s = 0;
        fields >> t >> e >> g >> s;
        rows.add(t, e != 0, g, s);
    }
    return rows;
}

// survdiff(Surv(time, event) ~ factor(group) + strata(stratum), rho) in R survival 3.5: the
// chi-square, U = sum over g of (g - 1) (E_g - O_g), c^T V c, and E_g - O_g summed over the
// strata. rho = 0 is Lrk, rho = 1 Hrf (each stratum's own Kaplan-Meier estimate).
struct StratifiedSurvdiff {
    const char* file;
    int rho;
    double chi_square;
    double statistic;
    double variance;
    std::vector<double> expected_minus_observed;
};

const std::vector<StratifiedSurvdiff> survdiff_cases = {
    {"lung_sex_ph_ecog.csv",
     0,
     21.596238370451633,
     -37.1832554289199,
     74.527216295269497,
     {17.353974339119318, 1.7025846297379701, -18.283836847913992, -0.77272212094329507}},
    {"lung_sex_ph_ecog.csv",
     1,
     24.556145346342131,
     -26.489207464976687,
     32.647301199852905,
     {11.316677845994978, 3.2573116270013003, -13.975449327010892, -0.5985401459854014}},
    {"veteran_prior_celltype.csv",
     0,
     23.784607803668013,
     -7.302317501950462,
     178.32899021458994,
     {15.447766492699586, -14.627756306917369, -9.7854693623135454, 8.9654591765313327}},
    {"veteran_prior_celltype.csv",
     1,
     20.223014667624927,
     4.1445433108401737,
     58.99030282650677,
     {6.7619798927865151, -9.686536213648349, -5.0574105619030316, 7.981966882764862}},
    {"pbc_sex_stage.csv",
     0,
     69.094553462271563,
     -83.988935488282266,
     123.26168112309529,
     {10.076946460489443, 20.441615382836069, 12.87486534114182, -43.393427184467328}},
    {"pbc_sex_stage.csv",
     1,
     74.721036611676084,
     -68.708039920513215,
     77.1386983423007,
     {7.146198343052518, 17.207133850376906, 12.85517719060217, -37.208509384031487}},
};

constexpr double survdiff_tolerance = 1e-9;

const SchemeResult& scheme_of(const Analysis& analysis, WeightScheme scheme) {
    for (const SchemeResult& result : analysis.schemes) {
        if (result.scheme.row == scheme) return result;
    }
    return analysis.schemes.front();
}

TEST(StratifiedAnalysis, MatchesSurvdiffWithStrata) {
    for (const StratifiedSurvdiff& c : survdiff_cases) {
        SCOPED_TRACE(std::string(c.file) + " rho " + std::to_string(c.rho));
        const SortedSample sample = read_rows(c.file).sample(4);
        const Analysis analysis = analyse_precise(sample);
        const SchemeResult& result = scheme_of(analysis, c.rho == 0 ? WeightScheme::Lrk : WeightScheme::Hrf);
        ASSERT_FALSE(result.stop.has_value());
        EXPECT_NEAR(result.statistic, c.statistic, survdiff_tolerance * std::fabs(c.statistic));
        EXPECT_NEAR(result.variance, c.variance, survdiff_tolerance * c.variance);
        EXPECT_NEAR(result.equality.chi_square, c.chi_square, survdiff_tolerance * c.chi_square);
        EXPECT_EQ(result.equality.degrees_of_freedom, 3);
        for (size_t g = 0; g < 4; ++g) {
            EXPECT_NEAR(result.group_score_sum[g], c.expected_minus_observed[g],
                        survdiff_tolerance * std::fabs(c.expected_minus_observed[g]));
        }
        // The strata's U_s and var U_s add up to U and var U.
        ASSERT_EQ(result.stratum_statistic.size(), 2u);
        EXPECT_NEAR(result.stratum_statistic[0] + result.stratum_statistic[1], result.statistic,
                    1e-12 * std::fabs(result.statistic));
        EXPECT_NEAR(result.stratum_variance[0] + result.stratum_variance[1], result.variance, 1e-12 * result.variance);
        EXPECT_EQ(result.heterogeneity.degrees_of_freedom, 1);
        const double z = result.statistic / std::sqrt(result.variance);
        EXPECT_NEAR(result.z, z, 1e-12 * std::fabs(z));
        ASSERT_EQ(analysis.strata.size(), 2u);
        EXPECT_EQ(analysis.strata[0].rows + analysis.strata[1].rows, sample.N);
    }
}

// Each stratum of lung on its own, survdiff without strata on its rows (the men have no row
// of ph.ecog 3): the per-stratum values and the heterogeneity test formed from them.
TEST(StratifiedAnalysis, EachStratumIsItsOwnRowsSurvdiff) {
    const SortedSample sample = read_rows("lung_sex_ph_ecog.csv").sample(4);
    const Analysis analysis = analyse_precise(sample);
    const SchemeResult& lrk = scheme_of(analysis, WeightScheme::Lrk);
    const double U[2] = {-23.316547797523462, -13.86670763139643};
    const double V[2] = {52.673654628933818, 21.853561666335679};
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_NEAR(lrk.stratum_statistic[s], U[s], survdiff_tolerance * std::fabs(U[s]));
        EXPECT_NEAR(lrk.stratum_variance[s], V[s], survdiff_tolerance * V[s]);
    }
    const double heterogeneity =
        U[0] * U[0] / V[0] + U[1] * U[1] / V[1] - (U[0] + U[1]) * (U[0] + U[1]) / (V[0] + V[1]);
    EXPECT_NEAR(lrk.heterogeneity.chi_square, heterogeneity, 1e-9 * heterogeneity);
    EXPECT_GT(lrk.heterogeneity.p, 0.0);
    EXPECT_LT(lrk.heterogeneity.p, 1.0);
    EXPECT_EQ(analysis.strata[0].groups_present, 4);
    EXPECT_EQ(analysis.strata[1].groups_present, 3);
    int32_t events = 0;
    for (size_t i = 0; i < sample.time.size(); ++i) events += sample.status[i] != 0.0 ? 1 : 0;
    EXPECT_EQ(analysis.strata[0].events + analysis.strata[1].events, events);
}

// For every scheme, added Fleming-Harrington ones too, each stratum's U_s and var U_s are
// those of the unstratified analysis of its rows alone, and S_g and V are their sums.
TEST(StratifiedAnalysis, EveryStratumIsItsRowsAloneInEveryScheme) {
    const StratifiedRows rows = read_rows("pbc_sex_stage.csv");
    AnalysisOptions options;
    options.added_schemes = {fleming_harrington(0.0, 1.0), fleming_harrington(0.5, 2.0)};
    const Analysis whole = analyse_precise(rows.sample(4), options);
    std::vector<Analysis> alone;
    for (int32_t s = 0; s < 2; ++s) {
        StratifiedRows part;
        for (size_t i = 0; i < rows.time.size(); ++i)
            if (rows.stratum[i] == s) part.add(rows.time[i], rows.event[i] != 0, rows.group[i], 0);
        alone.push_back(analyse_precise(part.unstratified(4), options));
    }
    for (size_t k = 0; k < whole.schemes.size(); ++k) {
        const SchemeResult& w = whole.schemes[k];
        SCOPED_TRACE(scheme_name(w.scheme));
        for (size_t s = 0; s < 2; ++s) {
            const SchemeResult& a = alone[s].schemes[k];
            EXPECT_NEAR(w.stratum_statistic[s], a.statistic, 1e-13 * std::fabs(a.statistic));
            EXPECT_NEAR(w.stratum_variance[s], a.variance, 1e-13 * a.variance);
        }
        for (size_t g = 0; g < 4; ++g) {
            const double sum = alone[0].schemes[k].group_score_sum[g] + alone[1].schemes[k].group_score_sum[g];
            EXPECT_NEAR(w.group_score_sum[g], sum, 1e-13 * std::fabs(sum) + 1e-13);
            for (int32_t h = 1; h <= 4; ++h) {
                const auto G = static_cast<int32_t>(g) + 1;
                const double V = alone[0].schemes[k].null_covariance(G, h) + alone[1].schemes[k].null_covariance(G, h);
                EXPECT_NEAR(w.null_covariance(G, h), V, 1e-13 * std::fabs(V) + 1e-13);
            }
        }
    }
}

// A sample given as one stratum is the unstratified sample: the statistics to the bit, and
// the stratified saddlepoint the unstratified one's p to the rounding of two solvers (a
// large stratum takes the vectorised sweep, a small one the row-by-row one).
TEST(StratifiedAnalysis, OneStratumIsTheUnstratifiedSample) {
    for (const char* file : {"pbc_sex_stage.csv", "veteran_prior_celltype.csv"}) {
        SCOPED_TRACE(file);
        StratifiedRows rows = read_rows(file);
        std::fill(rows.stratum.begin(), rows.stratum.end(), 0);
        const SortedSample plain = rows.unstratified(4);
        SortedSample one = plain;
        one.stratum_start = {0, plain.N};
        const Analysis a = analyse_precise(plain);
        const Analysis b = analyse_precise(one);
        for (size_t k = 0; k < a.schemes.size(); ++k) {
            EXPECT_EQ(a.schemes[k].statistic, b.schemes[k].statistic);
            EXPECT_EQ(a.schemes[k].group_score_sum, b.schemes[k].group_score_sum);
            EXPECT_EQ(a.schemes[k].null_covariance.values, b.schemes[k].null_covariance.values);
            EXPECT_EQ(a.schemes[k].score, b.schemes[k].score);
            EXPECT_EQ(a.schemes[k].equality.chi_square, b.schemes[k].equality.chi_square);
            EXPECT_NEAR(b.schemes[k].saddlepoint.p, a.schemes[k].saddlepoint.p, 1e-9 * a.schemes[k].saddlepoint.p);
        }
        EXPECT_EQ(a.groups[3].expected, b.groups[3].expected);
    }
    // Past the large-stratum threshold: 4000 rows in one stratum.
    std::mt19937_64 random(3);
    StratifiedRows rows;
    for (int i = 0; i < 4000; ++i) {
        const int32_t g = 1 + static_cast<int32_t>(random() % 3);
        rows.add(std::floor(std::exponential_distribution<double>(0.1 * g)(random)), random() % 4 != 0, g, 0);
    }
    SortedSample one = rows.unstratified(3);
    const Analysis a = analyse_precise(one);
    one.stratum_start = {0, one.N};
    const Analysis b = analyse_precise(one);
    for (size_t k = 0; k < a.schemes.size(); ++k) {
        EXPECT_EQ(a.schemes[k].statistic, b.schemes[k].statistic);
        EXPECT_NEAR(b.schemes[k].saddlepoint.p, a.schemes[k].saddlepoint.p, 1e-9 * a.schemes[k].saddlepoint.p);
    }
}

// The rows' order and the strata's numbering change nothing but rounding; reversing the
// group order (and so the coefficients' order) negates U, every U_s and every S_g's order.
TEST(StratifiedAnalysis, OrderOfRowsAndStrataAndGroups) {
    StratifiedRows rows = read_rows("veteran_prior_celltype.csv");
    const Analysis base = analyse_precise(rows.sample(4));
    std::mt19937_64 random(17);
    StratifiedRows shuffled;
    std::vector<size_t> order(rows.time.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) shuffled.add(rows.time[i], rows.event[i] != 0, rows.group[i], 1 - rows.stratum[i]);
    const Analysis moved = analyse_precise(shuffled.sample(4));
    StratifiedRows reversed = rows;
    for (int32_t& g : reversed.group) g = 5 - g;
    const Analysis flipped = analyse_precise(reversed.sample(4));
    for (size_t k = 0; k < base.schemes.size(); ++k) {
        const SchemeResult& a = base.schemes[k];
        const SchemeResult& b = moved.schemes[k];
        const SchemeResult& r = flipped.schemes[k];
        SCOPED_TRACE(scheme_name(a.scheme));
        EXPECT_NEAR(b.statistic, a.statistic, 1e-13 * std::fabs(a.statistic));
        EXPECT_NEAR(b.variance, a.variance, 1e-13 * a.variance);
        EXPECT_NEAR(b.equality.chi_square, a.equality.chi_square, 1e-12 * a.equality.chi_square);
        EXPECT_NEAR(b.heterogeneity.chi_square, a.heterogeneity.chi_square, 1e-10 * a.heterogeneity.chi_square);
        EXPECT_NEAR(b.stratum_statistic[0], a.stratum_statistic[1], 1e-13 * std::fabs(a.stratum_statistic[1]));
        EXPECT_NEAR(b.saddlepoint.p, a.saddlepoint.p, 1e-10 * a.saddlepoint.p);
        EXPECT_NEAR(r.statistic, -a.statistic, 1e-12 * std::fabs(a.statistic));
        EXPECT_NEAR(r.stratum_statistic[1], -a.stratum_statistic[1], 1e-12 * std::fabs(a.stratum_statistic[1]));
        EXPECT_NEAR(r.variance, a.variance, 1e-12 * a.variance);
        EXPECT_NEAR(r.saddlepoint.p, a.saddlepoint.p, 1e-9 * a.saddlepoint.p);
        EXPECT_NE(r.direction, a.direction);
    }
}

// Every stratum's groups in the order of the times: U lies on its upper bound, whose
// probability is the product of the strata's 1 / (n_s choose n_s1); one stratum out of that
// order takes U off the bound.
TEST(StratifiedAnalysis, SupportBoundOfStrata) {
    StratifiedRows rows;
    const int sizes[3][2] = {{2, 3}, {3, 3}, {1, 2}};
    for (int32_t s = 0; s < 3; ++s) {
        double t = 1.0;
        for (int32_t g = 1; g <= 2; ++g)
            for (int k = 0; k < sizes[s][g - 1]; ++k) rows.add(t++, true, g, s);
    }
    const Analysis on_bound = analyse_precise(rows.sample(2));
    const SchemeResult& lrk = scheme_of(on_bound, WeightScheme::Lrk);
    EXPECT_EQ(lrk.bound, BoundHit::upper);
    EXPECT_NEAR(lrk.bound_probability, 1.0 / (10.0 * 20.0 * 3.0), 1e-15);
    std::swap(rows.group[0], rows.group[4]);  // stratum 0 out of order
    const Analysis moved = analyse_precise(rows.sample(2));
    const SchemeResult& off = scheme_of(moved, WeightScheme::Lrk);
    EXPECT_EQ(off.bound, BoundHit::none);
    EXPECT_EQ(off.saddlepoint.status, SaddlepointStatus::ok);
}

// A stratum's first row starts a new time even when the stratum before ends at the same
// time: its events, risk sets and weights are its own.
TEST(StratifiedAnalysis, NoTimeRunsAcrossAStratumBoundary) {
    StratifiedRows rows;
    rows.add(1, true, 1, 0);
    rows.add(5, true, 2, 0);
    rows.add(5, true, 1, 0);
    rows.add(5, true, 2, 1);
    rows.add(5, false, 1, 1);
    rows.add(7, true, 1, 1);
    const SortedSample sample = rows.sample(2);
    ASSERT_EQ(sample.stratum_start, (std::vector<int32_t>{0, 3, 6}));
    std::vector<double> events;
    for (size_t i = 0; i < 6; ++i) events.push_back(events_at_time(sample, i));
    EXPECT_EQ(events, (std::vector<double>{1, 2, 0, 1, 0, 1}));
    const RowVector<double> at_risk = compute_at_risk_of_strata(sample.time, sample.stratum_start);
    EXPECT_EQ(at_risk, (std::vector<double>{3, 2, 2, 3, 3, 1}));
    // Each stratum's log-rank U_s = E_2 - O_2 by hand: stratum 0, time 1: one event among 3
    // rows, 1 of group 2; time 5: 2 events among 2 rows, 1 of group 2, which has one of them;
    // stratum 1, time 5: one event (group 2's) among 3 rows, 1 of group 2.
    const Analysis analysis = analyse_precise(sample);
    const SchemeResult& lrk = scheme_of(analysis, WeightScheme::Lrk);
    EXPECT_NEAR(lrk.stratum_statistic[0], 1.0 / 3.0 + 1.0 - 1.0, 1e-15);
    EXPECT_NEAR(lrk.stratum_statistic[1], 1.0 / 3.0 - 1.0, 1e-15);
}

// The thread count changes nothing, to the bit, for many small strata and for a few large ones.
TEST(StratifiedAnalysis, SameBitsOnAnyThreads) {
    for (const int32_t S : {3, 20000}) {
        std::mt19937_64 random(41);
        StratifiedRows rows;
        for (int i = 0; i < 150000; ++i) {
            const int32_t g = 1 + static_cast<int32_t>(random() % 3);
            rows.add(std::floor(100.0 * std::exponential_distribution<double>(1.0 + 0.05 * g)(random)),
                     random() % 3 != 0, g, static_cast<int32_t>(random() % static_cast<uint64_t>(S)));
        }
        const SortedSample sample = rows.sample(3);
        AnalysisOptions one, four;
        four.threads = 4;
        const Analysis a = analyse_precise(sample, one);
        const Analysis b = analyse_precise(sample, four);
        for (size_t k = 0; k < a.schemes.size(); ++k) {
            SCOPED_TRACE(std::to_string(S) + " strata, " + scheme_name(a.schemes[k].scheme));
            EXPECT_EQ(a.schemes[k].statistic, b.schemes[k].statistic);
            EXPECT_EQ(a.schemes[k].null_covariance.values, b.schemes[k].null_covariance.values);
            EXPECT_EQ(a.schemes[k].stratum_variance, b.schemes[k].stratum_variance);
            EXPECT_EQ(a.schemes[k].saddlepoint.p, b.schemes[k].saddlepoint.p);
            EXPECT_EQ(a.schemes[k].saddlepoint.status, SaddlepointStatus::ok);
        }
    }
}

// The saddlepoint against the exact mid-p of small stratified designs: ties, a stratum with
// one group, a stratum of one row, three groups with coefficients that are not evenly spaced.
TEST(StratifiedAnalysis, SaddlepointNearTheExactMidP) {
    std::mt19937_64 random(29);
    for (int design = 0; design < 12; ++design) {
        const int32_t G = design % 3 == 2 ? 3 : 2;
        const int32_t S = 2 + design % 3;
        StratifiedRows rows;
        for (int32_t s = 0; s < S; ++s) {
            const int n = s == 0 && design % 4 == 1 ? 1 : 4 + static_cast<int>(random() % 4);
            for (int i = 0; i < n; ++i) {
                const int32_t g = s == 1 && design % 4 == 3 ? 1 : 1 + static_cast<int32_t>(i % G);
                const double rate = 1.0 + 0.6 * (g - 1);
                rows.add(std::round(2.0 * std::exponential_distribution<double>(rate)(random)), random() % 5 != 0, g,
                         s);
            }
        }
        AnalysisOptions options;
        if (G == 3) options.group_scores = {0.0, 1.0, 3.0};
        const SortedSample sample = rows.sample(G);
        const Analysis analysis = analyse_precise(sample, options);
        for (const SchemeResult& result : analysis.schemes) {
            SCOPED_TRACE("design " + std::to_string(design) + " " + scheme_name(result.scheme));
            if (result.bound != BoundHit::none || result.direction == Direction::none) continue;
            ASSERT_EQ(result.saddlepoint.status, SaddlepointStatus::ok) << result.saddlepoint.reason;
            const double mid_p = exact_stratified_mid_p(sample, result, analysis.group_scores);
            EXPECT_NEAR(result.saddlepoint.p, mid_p, 0.25 * mid_p + 0.01);
        }
    }
}

}  // namespace
}  // namespace sptrend
