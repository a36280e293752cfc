// The saddlepoint solution and Skovgaard's tail: the four-row and six-row examples
// against 40-digit reference solutions of the same equations, the zero test and its
// record, groups of size 0, and a Newton loop that runs out of passes.
#include "classic/saddlepoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "classic/cumulant_model.h"
#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "console/run_driver.h"
#include "numeric/numerical_kernels.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

namespace fs = std::filesystem;

class SaddlepointTest : public test_support::CleanFlagsTest {
protected:
    LibraryMessages warnings;  // the library's warnings, which these tests do not look at
};

struct Solved {
    SaddlepointSolution solution;
    double det_H = 0.0;
    double det_0 = 0.0;
    SkovgaardTail tail;
};

Solved solve(const std::vector<double>& score, const std::vector<int32_t>& sizes, double U) {
    const int32_t N = static_cast<int32_t>(score.size());
    const int32_t G = static_cast<int32_t>(sizes.size());
    const SquareMatrix A = build_trend_matrix(G);
    const CumulantModel model = build_contrasts(N, G, sizes, score, A);
    Solved s;
    LibraryMessages warnings;
    s.solution = solve_saddlepoint(model, U, warnings);
    s.det_H = determinant(s.solution.H);
    s.det_0 = determinant(null_nuisance_matrix(model));
    s.tail = skovgaard_tail(s.solution.t_hat, s.solution.K, s.det_H, s.det_0, U, sizes, direction_of(U, 0.0));
    return s;
}

double nuisance_sum(const std::vector<double>& t_hat, const std::vector<int32_t>& sizes) {
    double S = 0.0;
    for (size_t j = 0; j + 1 < t_hat.size(); ++j) S += t_hat[j] * sizes[j];
    return S;
}

const std::vector<double> four_scores = {1.0, -1.0, 2.0, -2.0};
const std::vector<int32_t> four_sizes = {2, 2};

// Reference values: the same saddlepoint equations solved by Newton's method in 40-digit
// arithmetic, with exact pi in the density. The program's iterate after a last change
// below 1e-6 is quadratically close (error below 1e-11), so t, K, det_H, w and u are
// compared to 1e-11. p differs by the single-precision pi of the density, about 1.4e-8
// relative on phi times |1/w - 1/u| (about 0.25), so 1e-8.
TEST_F(SaddlepointTest, FourRowExampleConvergesAtPassFive) {
    const Solved s = solve(four_scores, four_sizes, 1.5);
    EXPECT_EQ(s.solution.newton_passes, 5);
    EXPECT_TRUE(s.solution.converged);
    ASSERT_EQ(s.solution.t_hat.size(), 2u);
    EXPECT_NEAR(s.solution.t_hat[0], 0.0, 1e-11);
    EXPECT_NEAR(s.solution.t_hat[1], 0.67399639398392319, 1e-11);
    EXPECT_NEAR(s.solution.K, 0.53502379278688278, 1e-11);
    EXPECT_NEAR(s.det_H, 1.3607679730218978, 1e-11);
    EXPECT_EQ(s.det_0, 1.0);  // 4 * 1/2 * 1/2, exact
    EXPECT_NEAR(nuisance_sum(s.solution.t_hat, four_sizes), 0.0, 1e-11);
    EXPECT_NEAR(s.tail.w, 0.97567494401465696, 1e-11);
    EXPECT_NEAR(s.tail.u, 0.78623000270912416, 1e-11);
    EXPECT_NEAR(s.tail.p, 0.22582341255634973, 1e-8);
}

TEST_F(SaddlepointTest, FourRowExampleChangesOfTheIterates) {
    // The loop stops at the first pass whose change is at most 1e-6 in every component.
    // The iterates themselves, from the model's two operations: the change at pass 4 is
    // about 2.8e-6, at pass 5 far below the tolerance.
    const CumulantModel model = build_contrasts(4, 2, four_sizes, four_scores, build_trend_matrix(2));
    std::vector<double> t = {0.0, 0.0};
    std::vector<double> next(2), g(2);
    SquareMatrix H(2);
    std::vector<double> change;
    for (int pass = 1; pass <= 5; ++pass) {
        saddlepoint_gradient(model, t, g, 1.5);
        hessian_newton_step(model, t, next, H, g, warnings);
        change.push_back(std::fmax(std::fabs(next[0] - t[0]), std::fabs(next[1] - t[1])));
        t = next;
    }
    EXPECT_NEAR(change[0], 0.6, 1e-15);
    EXPECT_GT(change[3], newton_tolerance);
    EXPECT_NEAR(change[3], 2.8e-6, 0.1e-6);
    EXPECT_LT(change[4], 1e-10);
    const Solved s = solve(four_scores, four_sizes, 1.5);
    EXPECT_NEAR(s.solution.t_hat[0], t[0], 1e-14) << "the fifth iterate is the solution";
    EXPECT_NEAR(s.solution.t_hat[1], t[1], 1e-14) << "the fifth iterate is the solution";
}

TEST_F(SaddlepointTest, FourRowExampleMirroredForNegativeStatistic) {
    const Solved up = solve(four_scores, four_sizes, 1.5);
    const Solved down = solve(four_scores, four_sizes, -1.5);
    EXPECT_EQ(down.solution.newton_passes, 5);
    EXPECT_NEAR(down.solution.t_hat[0], 0.0, 1e-11);
    EXPECT_NEAR(down.solution.t_hat[1], -0.67399639398392319, 1e-11);
    EXPECT_NEAR(down.tail.w, -up.tail.w, 1e-12);
    EXPECT_NEAR(down.tail.u, -up.tail.u, 1e-12);
    // The lower-tail branch gives the same probability for the mirrored statistic.
    EXPECT_NEAR(down.tail.p, up.tail.p, 1e-12);
}

TEST_F(SaddlepointTest, DensityUsesSinglePrecisionPi) {
    // p from the returned w and u with pi as a float: (2 * 3.1415927f)^(-1/2) lies
    // 1.4e-8 (relative) below 1/sqrt(2 pi), which moves p by about 1e-9, far more than
    // the few units of rounding in which the two forms of the same formula differ.
    const Solved s = solve(four_scores, four_sizes, 1.5);
    const double w = s.tail.w;
    const double u = s.tail.u;
    const double pi_single = static_cast<double>(3.1415927f);
    const double phi_single = std::exp(-(w * w) / 2.0) / std::sqrt(2.0 * pi_single);
    const double phi_exact = std::exp(-(w * w) / 2.0) / std::sqrt(2.0 * std::numbers::pi);
    const double upper = 1.0 - DNORDF(w);
    const double p_single = upper - phi_single * (1.0 / w - 1.0 / u);
    const double p_exact = upper - phi_exact * (1.0 / w - 1.0 / u);
    EXPECT_NEAR(phi_single / phi_exact, 1.0 - 1.39e-8, 0.01e-8);
    EXPECT_NEAR(s.tail.p, p_single, 1e-15);
    EXPECT_GT(std::fabs(s.tail.p - p_exact), 5e-10);
}

TEST_F(SaddlepointTest, ZeroStatisticGivesTheZeroSolution) {
    const SquareMatrix A = build_trend_matrix(2);
    const CumulantModel model = build_contrasts(4, 2, four_sizes, four_scores, A);
    const SaddlepointSolution solution = solve_saddlepoint(model, 0.0, warnings);
    EXPECT_EQ(solution.newton_passes, 1);
    EXPECT_TRUE(solution.converged);
    EXPECT_EQ(solution.t_hat, (std::vector<double>{0.0, 0.0}));

    EXPECT_TRUE(
        saddlepoint_p_value(4, 2, four_sizes, four_scores, A, 0.0, direction_of(0.0, 0.0), warnings).zero_solution);
}

TEST_F(SaddlepointTest, CompletePassGivesTheSkovgaardPValue) {
    const SquareMatrix A = build_trend_matrix(2);
    const SaddlepointResult result =
        saddlepoint_p_value(4, 2, four_sizes, four_scores, A, 1.5, direction_of(1.5, 0.0), warnings);
    EXPECT_FALSE(result.zero_solution);
    EXPECT_EQ(result.newton_passes, 5);
    EXPECT_NEAR(result.p, 0.22582341255634973, 1e-8);
}

// The six-row sample of a traced run under Lrk (scores from the library, with their float
// rounding). The reference solves the equations with the exact scores -5/6, 1/6, -7/12,
// -1/4, 3/4, 3/4; the scores differ from those by under 1e-7, which moves every value
// below by less than 1e-6, the tolerance.
TEST_F(SaddlepointTest, SixRowExampleConvergesAtPassFour) {
    ConsoleSample sample;
    sample.N = 6;
    sample.G = 2;
    sample.group_size = {3, 3};
    sample.time = {1, 2, 3, 4, 5, 6};
    sample.status = {1, 0, 1, 1, 0, 1};
    sample.ties = {1, 1, 1, 1, 1, 1};
    sample.group = {1, 2, 1, 2, 2, 1};
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> score =
        compute_scores(sample, at_risk, compute_weights(WeightScheme::Lrk, sample, at_risk));
    const double U = compute_trend_statistic(score, build_group_indicator(sample), build_trend_matrix(2)).statistic;
    const Solved s = solve(score, sample.group_size, U);
    EXPECT_EQ(s.solution.newton_passes, 4);
    EXPECT_TRUE(s.solution.converged);
    EXPECT_NEAR(s.solution.t_hat[0], -0.0017773617596437998, 1e-6);
    EXPECT_NEAR(s.solution.t_hat[1], 1.2709977689224452, 1e-6);
    EXPECT_NEAR(s.solution.K, 0.43320917048067984, 1e-6);
    EXPECT_NEAR(nuisance_sum(s.solution.t_hat, sample.group_size), -0.0053320852789313994, 1e-6);
    EXPECT_NEAR(s.det_H, 0.59274822955175288, 1e-6);
    EXPECT_EQ(s.det_0, 1.5);  // 6 * 1/2 * 1/2, exact
    EXPECT_NEAR(s.tail.w, 0.90420195773807694, 1e-6);
    EXPECT_NEAR(s.tail.u, 0.79897702552971314, 1e-6);
    EXPECT_NEAR(s.tail.p, 0.22155359988881733, 1e-6);
}

TEST_F(SaddlepointTest, NullNuisanceMatrixForThreeGroups) {
    // Sizes 2, 3, 5 of N = 10: H0 = N (diag(pi) - pi pi^T) over groups 1 and 2.
    const std::vector<double> score(10, 0.5);
    const std::vector<int32_t> sizes = {2, 3, 5};
    const CumulantModel model = build_contrasts(10, 3, sizes, score, build_trend_matrix(3));
    const SquareMatrix h0 = null_nuisance_matrix(model);
    ASSERT_EQ(h0.order, 2);
    EXPECT_NEAR(h0(1, 1), 1.6, 4 * DBL_EPSILON);
    EXPECT_NEAR(h0(2, 2), 2.1, 4 * DBL_EPSILON);
    EXPECT_NEAR(h0(1, 2), -0.6, 4 * DBL_EPSILON);
    EXPECT_EQ(h0(1, 2), h0(2, 1));
    // det = 1.6 * 2.1 - 0.36 = 3.0, which is N^(G-1) pi_1 pi_2 ... pi_G = 100 * 0.03.
    EXPECT_NEAR(determinant(h0), 3.0, 16 * DBL_EPSILON);
}

// Three groups, scores in pairs +a, -a (so every sum over rows of an odd function of the
// score cancels exactly in row order), U = 0.
const std::vector<double> paired_scores = {1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 1.5, -1.5};

TEST_F(SaddlepointTest, ThreeGroupsWithExactZeroSolutionFailTheZeroTest) {
    // Sizes 2, 2, 4 of 8: the shares are binary fractions, the gradient at t = 0 is
    // exactly 0 and the solution is exactly (0, 0, 0).
    const std::vector<int32_t> sizes = {2, 2, 4};
    const SquareMatrix A = build_trend_matrix(3);
    const CumulantModel model = build_contrasts(8, 3, sizes, paired_scores, A);
    ASSERT_EQ(solve_saddlepoint(model, 0.0, warnings).t_hat, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(
        saddlepoint_p_value(8, 3, sizes, paired_scores, A, 0.0, direction_of(0.0, 0.0), warnings).zero_solution);
}

TEST_F(SaddlepointTest, ThreeGroupsZeroTestLooksAtTheSecondComponentNotTheLast) {
    // Sizes 2, 2, 2 of 6: the quotients 2/6 of the gradient at t = 0 are not binary
    // fractions, and their rounding leaves the nuisance components a few units of 1e-16
    // away from 0, while the statistic component stays exactly 0 (its sums cancel in
    // pairs). With t_3 = 0 and t_2 not 0 the zero test passes, and the tail then divides
    // by u = 0: a math error.
    const std::vector<int32_t> sizes = {2, 2, 2};
    const std::vector<double> score = {1.0, -1.0, 2.0, -2.0, 0.5, -0.5};
    const SquareMatrix A = build_trend_matrix(3);
    const CumulantModel model = build_contrasts(6, 3, sizes, score, A);
    const SaddlepointSolution solution = solve_saddlepoint(model, 0.0, warnings);
    ASSERT_EQ(solution.t_hat[2], 0.0) << "fixture: the statistic component must be exactly 0";
    ASSERT_NE(solution.t_hat[1], 0.0) << "fixture: the second component must not be exactly 0";
    EXPECT_LT(std::fabs(solution.t_hat[1]), 1e-14);

    try {
        saddlepoint_p_value(6, 3, sizes, score, A, 0.0, direction_of(0.0, 0.0), warnings);
        ADD_FAILURE() << "no MathError";
    } catch (const MathError& error) {
        EXPECT_EQ(error.fault(), MathFault::divide_by_zero);
    }
}

struct EmptyGroupCase {
    const char* name;
    std::vector<double> score;
    std::vector<int32_t> sizes;
    double U;
};

TEST_F(SaddlepointTest, GroupOfSizeZeroEndsInTheSingularMatrixStop) {
    // A group of size 0 makes the Hessian singular at every point; with shares 1/3, 2/3, 0
    // rounding leaves a pivot of about 1e-17 rather than 0, and the stop must not depend
    // on it.
    const std::vector<EmptyGroupCase> cases = {
        {"shares 1/3, 2/3, 0", {0.5, -1.0, 0.5}, {1, 2, 0}, 0.3},
        {"shares 1/3, 2/3, 0, other scores", {-0.75, 0.25, 0.5}, {1, 2, 0}, -0.2},
        {"empty first group of three", {0.5, -1.0, 0.5}, {0, 2, 1}, 0.3},
        {"empty middle group", {0.5, -1.0, 0.5, 0.25}, {2, 0, 2}, 0.1},
        {"empty first group of two", {0.5, -1.0, 0.5}, {0, 3}, 0.2},
        {"empty last group of two", {0.5, -1.0, 0.5}, {3, 0}, 0.2},
        {"empty group, zero statistic", {1.0, -1.0, 2.0, -2.0}, {2, 2, 0}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t N = static_cast<int32_t>(c.score.size());
        const int32_t G = static_cast<int32_t>(c.sizes.size());
        const SquareMatrix A = build_trend_matrix(G);
        CapturedLibraryMessages messages;
        EXPECT_THROW(messages.run([&] {
            saddlepoint_p_value(N, G, c.sizes, c.score, A, c.U, direction_of(c.U, 0.0), messages.lines);
        }),
                     LibraryStop);
        ASSERT_EQ(messages.lines.size(), 1u);
        EXPECT_NE(messages.lines[0].find("DLINRG"), std::string::npos) << messages.lines[0];
        EXPECT_NE(messages.lines[0].find("The input matrix is singular."), std::string::npos) << messages.lines[0];
        clear_arithmetic_faults();
    }
}

TEST_F(SaddlepointTest, ExhaustedPassLimitUsesTheLastIterate) {
    // The four-row example with every score and U scaled by 1e-15 has the same solution
    // in the products t_G * B(i, j), so the same p, but t_G near 6.7e14, where one unit in
    // the last place is 0.125. The test on the change is absolute (1e-6), and rounding in
    // the gradient keeps moving t_G by a few units, so the loop never converges and ends
    // after 200 passes; the 200th iterate still gives the p of the unscaled example.
    const double scale = 1e-15;
    std::vector<double> score;
    for (double a : four_scores) score.push_back(a * scale);
    const Solved s = solve(score, four_sizes, 1.5 * scale);
    EXPECT_EQ(s.solution.newton_passes, newton_pass_limit);
    EXPECT_EQ(s.solution.newton_passes, 200);
    EXPECT_FALSE(s.solution.converged);
    EXPECT_NEAR(s.solution.t_hat[1] * scale, 0.67399639398392319, 1e-9);
    // The same p as the unscaled pass (rounding of the products at t_G ~ 1e15: 1e-9).
    const Solved unscaled = solve(four_scores, four_sizes, 1.5);
    EXPECT_NEAR(s.tail.p, unscaled.tail.p, 1e-9);
}

TEST_F(SaddlepointTest, StatisticOnTheSupportBoundHasNoSolution) {
    // U = 3 is the largest value of the four-row statistic (group 2 holding 1 and 2). The
    // equations have no solution there: Newton's iterates run off towards infinity until
    // the Hessian vanishes in rounding, and the library stops the run. The bound test of
    // a pass keeps such a statistic from ever reaching the saddlepoint.
    CapturedLibraryMessages messages;
    const CumulantModel model = build_contrasts(4, 2, four_sizes, four_scores, build_trend_matrix(2));
    EXPECT_THROW(messages.run([&] { solve_saddlepoint(model, 3.0, messages.lines); }), LibraryStop);
    ASSERT_FALSE(messages.lines.empty());
    EXPECT_NE(messages.lines.back().find("The input matrix is singular."), std::string::npos);
    clear_arithmetic_faults();
}

struct TailFaultCase {
    const char* name;
    std::vector<double> t_hat;
    double K;
    double U;
    MathFault fault;
};

TEST_F(SaddlepointTest, TailFaultsEndInMathErrors) {
    const std::vector<int32_t> sizes = {2, 2};
    const std::vector<TailFaultCase> cases = {
        // (K - S) - t_G U = 0.5 > 0: the root of a negative number.
        {"positive quantity under the root", {0.0, 1.0}, 1.0, 0.5, MathFault::sqrt_domain},
        // t_G = 0: (K - S) = -0.5 gives w = 1, but u = 0 and 1/u divides by zero.
        {"u zero", {0.1, 0.0}, -0.3, 1.0, MathFault::divide_by_zero},
        // (K - S) - t_G U = 0 exactly: w = 0 and 1/w divides by zero.
        {"w zero", {0.0, 1.0}, 0.5, 0.5, MathFault::divide_by_zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_arithmetic_faults();
        try {
            skovgaard_tail(c.t_hat, c.K, 1.0, 1.0, c.U, sizes, direction_of(c.U, 0.0));
            ADD_FAILURE() << "no MathError";
        } catch (const MathError& error) {
            EXPECT_EQ(error.fault(), c.fault);
        }
        clear_arithmetic_faults();
    }
}

TEST_F(SaddlepointTest, ZeroStatisticWithNonzeroSolutionTakesTheLowerBranch) {
    // Scores that do not sum to 0 move the solution off the origin even at U = 0; the
    // branch for U <= 0 is then p = Phi(w) + phi (1/w - 1/u).
    const std::vector<double> score = {1.0, 0.5, 2.0, -1.0};
    const Solved s = solve(score, four_sizes, 0.0);
    ASSERT_NE(s.solution.t_hat[1], 0.0);
    const double w = s.tail.w;
    const double u = s.tail.u;
    const double phi = std::exp(-(w * w) / 2.0) / std::sqrt(2.0 * static_cast<double>(3.1415927f));
    EXPECT_NEAR(s.tail.p, DNORDF(w) + phi * (1.0 / w - 1.0 / u), 1e-15);
    // The model's statistic is the sum of a_i (c_g - c_G) over the rows, that is
    // U - c_G * (sum of a_i); it is U itself only when the scores add up to 0 (as the
    // scores of untied times do). Here they add up to 2.5, so x_G = 0 stands for
    // S_2 = 2.5, and five of the six assignments lie at or below it: the lower tail
    // holds most of the mass.
    EXPECT_GT(s.tail.p, 0.5);
    EXPECT_LT(s.tail.p, 1.0);
}

}  // namespace
}  // namespace sptrend
