// An independent check of the whole chain from the sample to the saddlepoint p-value.
//
// Under the null hypothesis every assignment of the N scores to groups of the given sizes
// is equally likely, so the conditional distribution of U given the sizes can be found
// exactly by listing every assignment. The double saddlepoint approximation is a
// continuous approximation of that discrete distribution; its tail is close to the
// mid-p (the probability beyond U plus half the probability at U). Here the scores come
// from the library, the enumeration and the tail counts are written from scratch, and
// the library's Skovgaard p-value must meet the mid-p within a tolerance that the same
// formula with a wrong determinant, a wrong sign or the wrong tail does not meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "classic/cumulant_model.h"
#include "classic/saddlepoint.h"
#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "console/run_driver.h"
#include "numeric/numerical_kernels.h"
#include "support/exact_enumeration.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

const std::vector<test_support::PermutationSample>& samples = test_support::permutation_samples;

using test_support::enumerate_tail;
using test_support::ExactTail;

struct CaseResult {
    std::string name;
    ExactTail exact;
    double skovgaard = 0.0;
    double tolerance = 0.0;
    // The same tail formula gone wrong in one place each.
    double unit_det_0 = 0.0;    // det_0 taken as 1
    double swapped_dets = 0.0;  // det_H and det_0 exchanged
    double other_tail = 0.0;    // the tail on the other side of U
    double wrong_sign = 0.0;    // the correction phi (1/w - 1/u) with the wrong sign
};

// The tolerance. The relative error of the double saddlepoint tail is of order 1/N; on
// these samples (all 25 sample and scheme pairs) it was measured at most 3.5% of the
// mid-p and at most 7e-4 absolute. The tolerance is 6% of the mid-p, capped at 1.5e-3:
// a margin of at least 1.7 over the largest error measured in each sense.
double tail_tolerance(double mid_p) { return std::min(0.06 * mid_p, 1.5e-3); }

std::vector<CaseResult> run_all_cases() {
    std::vector<CaseResult> results;
    for (const auto& s : samples) {
        ConsoleSample sample;
        sample.N = static_cast<int32_t>(s.status.size());
        sample.G = s.G;
        sample.group_size.assign(static_cast<size_t>(s.G), 0);
        for (int32_t g : s.group) ++sample.group_size[static_cast<size_t>(g - 1)];
        for (int32_t i = 1; i <= sample.N; ++i) {
            sample.time.push_back(i);
            sample.ties.push_back(1.0);
        }
        sample.status.assign(s.status.begin(), s.status.end());
        sample.group.assign(s.group.begin(), s.group.end());
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        const SquareMatrix A = build_trend_matrix(s.G);
        for (WeightScheme scheme : all_schemes) {
            CaseResult r;
            r.name = std::string(s.name) + " " + std::string(scheme_label(scheme));
            const std::vector<double> score = compute_scores(sample, at_risk, compute_weights(scheme, sample, at_risk));
            const double U = compute_trend_statistic(score, build_group_indicator(sample), A).statistic;
            // U from its definition, as a check on the fixture.
            double direct = 0.0;
            for (size_t i = 0; i < score.size(); ++i) direct += (s.group[i] - 1) * score[i];
            EXPECT_NEAR(U, direct, 1e-12) << r.name;

            r.exact = enumerate_tail(score, sample.group_size, U);
            const CumulantModel model = build_contrasts(sample.N, s.G, sample.group_size, score, A);
            LibraryMessages warnings;
            const SaddlepointSolution solution = solve_saddlepoint(model, U, warnings);
            EXPECT_TRUE(solution.converged) << r.name;
            const double det_H = determinant(solution.H);
            const double det_0 = determinant(null_nuisance_matrix(model));
            const auto& t = solution.t_hat;
            const SkovgaardTail tail =
                skovgaard_tail(t, solution.K, det_H, det_0, U, sample.group_size, direction_of(U, 0.0));
            r.skovgaard = tail.p;
            r.tolerance = tail_tolerance(r.exact.mid_p());

            r.unit_det_0 = skovgaard_tail(t, solution.K, det_H, 1.0, U, sample.group_size, direction_of(U, 0.0)).p;
            r.swapped_dets = skovgaard_tail(t, solution.K, det_0, det_H, U, sample.group_size, direction_of(U, 0.0)).p;
            r.other_tail = 1.0 - tail.p;
            const double phi = std::exp(-(tail.w * tail.w) / 2.0) / std::sqrt(2.0 * std::numbers::pi);
            const double correction = phi * (1.0 / tail.w - 1.0 / tail.u);
            r.wrong_sign = U > 0 ? (1.0 - DNORDF(tail.w)) + correction : DNORDF(tail.w) - correction;
            results.push_back(r);
        }
    }
    return results;
}

std::string table(const std::vector<CaseResult>& results) {
    std::ostringstream out;
    out.precision(6);
    out << "case | mid-p | exact p | Skovgaard | tol | det_0=1 | swapped | other tail | wrong sign\n";
    for (const auto& r : results) {
        out << r.name << " | " << r.exact.mid_p() << " | " << r.exact.p() << " | " << r.skovgaard << " | "
            << r.tolerance << " | " << r.unit_det_0 << " | " << r.swapped_dets << " | " << r.other_tail << " | "
            << r.wrong_sign << "\n";
    }
    return out.str();
}

using ExactPermutation = test_support::CleanFlagsTest;

TEST_F(ExactPermutation, SkovgaardTailMeetsTheExactMidP) {
    const std::vector<CaseResult> results = run_all_cases();
    ASSERT_EQ(results.size(), samples.size() * all_schemes.size());
    for (const auto& r : results) {
        EXPECT_NEAR(r.skovgaard, r.exact.mid_p(), r.tolerance) << r.name << "\n" << table(results);
    }
}

// A wrong form of the tail formula and a case that shows it: there the right form meets the
// exact mid-p and the wrong one misses it by more than the tolerance.
struct WrongForm {
    const char* id;             // the case's name in the test list
    double CaseResult::*value;  // the wrong form's p
    const char* sample;         // the name of a sample in `samples`
    WeightScheme scheme;
};

void PrintTo(const WrongForm& c, std::ostream* os) { *os << c.id; }

// Each form in two groups and in three. The exchange of the two determinants can land inside
// the tolerance where det_H happens to be close to det_0 (N=18 Lrk does), so its cases are
// ones where the two differ; the wrong sign of the correction is shown in three groups where
// it even turns the tail negative (5/5/5 Gwl).
const WrongForm wrong_forms[] = {
    {"UnitDet0_G2", &CaseResult::unit_det_0, "N=14, sizes 7/7", WeightScheme::Lrk},
    {"UnitDet0_G3", &CaseResult::unit_det_0, "N=14, sizes 3/6/5", WeightScheme::Lrk},
    {"SwappedDeterminants_G2", &CaseResult::swapped_dets, "N=14, sizes 7/7", WeightScheme::Lrk},
    {"SwappedDeterminants_G3", &CaseResult::swapped_dets, "N=14, sizes 3/6/5", WeightScheme::Gwl},
    {"OtherTail_G2", &CaseResult::other_tail, "N=22, sizes 11/11", WeightScheme::Hrf},
    {"OtherTail_G3", &CaseResult::other_tail, "N=14, sizes 3/6/5", WeightScheme::Twr},
    {"WrongSignOfTheCorrection_G2", &CaseResult::wrong_sign, "N=14, sizes 7/7", WeightScheme::Lrk},
    {"WrongSignOfTheCorrection_G3", &CaseResult::wrong_sign, "N=15, sizes 5/5/5", WeightScheme::Gwl},
};

class ExactPermutationWrongForm : public test_support::CleanFlagsTest, public testing::WithParamInterface<WrongForm> {};

TEST_P(ExactPermutationWrongForm, MissesTheMidPWhereTheRightFormMeetsIt) {
    const WrongForm& c = GetParam();
    static const std::vector<CaseResult> results = run_all_cases();
    const std::string name = std::string(c.sample) + " " + std::string(scheme_label(c.scheme));
    const auto r = std::find_if(results.begin(), results.end(), [&](const CaseResult& x) { return x.name == name; });
    ASSERT_NE(r, results.end()) << name << " is not a case";
    EXPECT_NEAR(r->skovgaard, r->exact.mid_p(), r->tolerance) << name << "\n" << table(results);
    EXPECT_GT(std::fabs((*r).*c.value - r->exact.mid_p()), r->tolerance) << name << "\n" << table(results);
}

INSTANTIATE_TEST_SUITE_P(NamedCases, ExactPermutationWrongForm, testing::ValuesIn(wrong_forms),
                         [](const testing::TestParamInfo<WrongForm>& info) { return std::string(info.param.id); });

TEST_F(ExactPermutation, ContinuousTailApproximatesTheMidPNotTheExactP) {
    // Where the distribution has real mass at U (the integer scores of Ghn have many
    // assignments at each value), the Skovgaard tail lies nearer the mid-p than the
    // exact p. The cases with a negligible mass at U are left out.
    const std::vector<CaseResult> results = run_all_cases();
    int compared = 0;
    for (const auto& r : results) {
        const double mass_at_U = static_cast<double>(r.exact.at) / static_cast<double>(r.exact.assignments);
        if (mass_at_U < 2.0 * r.tolerance) continue;
        ++compared;
        EXPECT_LT(std::fabs(r.skovgaard - r.exact.mid_p()), std::fabs(r.skovgaard - r.exact.p())) << r.name << "\n"
                                                                                                  << table(results);
    }
    EXPECT_GE(compared, 3) << "the fixture must hold cases with mass at U\n" << table(results);
}

}  // namespace
}  // namespace sptrend
