// The cumulant model of the saddlepoint approximation: contrasts and shares, the
// gradient and Hessian at t = 0 against their closed forms, at other points against
// finite differences of an independently written cumulant, and one Newton step.
#include "classic/cumulant_model.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "classic/trend_test.h"
#include "numeric/numerical_kernels.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

class CumulantModelTest : public test_support::CleanFlagsTest {
protected:
    LibraryMessages warnings;  // the library's warnings, which these tests do not look at
};

// K(t) = sum over i of log(sum over j < G of pi_j exp(t_G d_j a_i + t_j) + pi_G), with
// d_j = j - G, written here from the model and not from the library's sums.
double cumulant(const std::vector<double>& score, const std::vector<int32_t>& sizes, const std::vector<double>& t) {
    const size_t G = sizes.size();
    double N = 0.0;
    for (int32_t n : sizes) N += n;
    double K = 0.0;
    for (double a : score) {
        double M = static_cast<double>(sizes[G - 1]) / N;
        for (size_t j = 0; j + 1 < G; ++j) {
            const double d = static_cast<double>(j + 1) - static_cast<double>(G);
            M += static_cast<double>(sizes[j]) / N * std::exp(t[G - 1] * d * a + t[j]);
        }
        K += std::log(M);
    }
    return K;
}

TEST_F(CumulantModelTest, ContrastsAndShares) {
    const std::vector<double> score = {0.5, -1.0, 2.0, 0.25, -1.75};
    const std::vector<int32_t> sizes = {1, 3, 1};
    const CumulantModel model = build_contrasts(5, 3, sizes, score, build_trend_matrix(3));
    EXPECT_EQ(model.trend_contrast, (std::vector<double>{-2.0, -1.0}));
    ASSERT_EQ(model.group_share.size(), 3u);
    EXPECT_EQ(model.group_share[0], 1.0 / 5.0);
    EXPECT_EQ(model.group_share[1], 3.0 / 5.0);
    EXPECT_EQ(model.group_share[2], 1.0 / 5.0);
    for (int64_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(model.score_contrast(i, 1), -2.0 * score[static_cast<size_t>(i - 1)]);
        EXPECT_EQ(model.score_contrast(i, 2), -1.0 * score[static_cast<size_t>(i - 1)]);
    }
}

// N = 4, G = 2, sizes 2 and 2, scores 1, -1, 2, -2, U = 1.5: d_1 = -1, and at t = 0 every
// M_i = 1. Every term is a product of exact binary fractions, so g and H are exact;
// the step needs 1/2.5, one rounding, so it is met to 2 eps.
TEST_F(CumulantModelTest, FourRowExampleAtTheOrigin) {
    const std::vector<double> score = {1.0, -1.0, 2.0, -2.0};
    const std::vector<int32_t> sizes = {2, 2};
    const CumulantModel model = build_contrasts(4, 2, sizes, score, build_trend_matrix(2));
    EXPECT_EQ(model.trend_contrast, (std::vector<double>{-1.0}));
    const std::vector<double> t = {0.0, 0.0};
    std::vector<double> g(2, 99.0);
    saddlepoint_gradient(model, t, g, 1.5);
    EXPECT_EQ(g, (std::vector<double>{0.0, -1.5}));

    SquareMatrix H(2);
    std::vector<double> tilt_new(2, 99.0);
    hessian_newton_step(model, t, tilt_new, H, g, warnings);
    EXPECT_EQ(H(1, 1), 1.0);
    EXPECT_EQ(H(1, 2), 0.0);
    EXPECT_EQ(H(2, 1), 0.0);
    EXPECT_EQ(H(2, 2), 2.5);
    EXPECT_EQ(tilt_new[0], 0.0);
    EXPECT_NEAR(tilt_new[1], 0.6, 2 * DBL_EPSILON);
    // Neither the point nor the gradient is changed by the step.
    EXPECT_EQ(t, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(g, (std::vector<double>{0.0, -1.5}));

    // With U = 0 the gradient at the origin is exactly 0 and so is the step.
    saddlepoint_gradient(model, t, g, 0.0);
    EXPECT_EQ(g, (std::vector<double>{0.0, 0.0}));
    hessian_newton_step(model, t, tilt_new, H, g, warnings);
    EXPECT_EQ(tilt_new, (std::vector<double>{0.0, 0.0}));
}

// At t = 0 with sizes that add up to N: g_j = 0 (j < G), g_G = (sum pi_j d_j)(sum a) - U,
// H(j,j) = N pi_j (1 - pi_j), H(j,k) = -N pi_j pi_k, H(j,G) = pi_j (d_j - dbar) sum a,
// H(G,G) = (sum a^2)(sum pi_j d_j^2 - dbar^2), dbar = sum over j < G of pi_j d_j.
TEST_F(CumulantModelTest, ClosedFormsAtTheOriginForFourGroups) {
    const std::vector<double> score = {0.7, -1.3, 0.2, 2.1, -0.4, 0.9, -1.6, 0.35, 1.2};
    const std::vector<int32_t> sizes = {2, 3, 1, 3};
    const int32_t N = 9;
    const int32_t G = 4;
    const double U = 0.8;
    const CumulantModel model = build_contrasts(N, G, sizes, score, build_trend_matrix(G));
    std::vector<double> pi(G), d(G - 1);
    for (int j = 0; j < G; ++j) pi[j] = static_cast<double>(sizes[j]) / N;
    for (int j = 0; j < G - 1; ++j) d[j] = static_cast<double>(j + 1 - G);
    double sum_a = 0.0, sum_a2 = 0.0, dbar = 0.0, d2bar = 0.0;
    for (double a : score) {
        sum_a += a;
        sum_a2 += a * a;
    }
    for (int j = 0; j < G - 1; ++j) {
        dbar += pi[j] * d[j];
        d2bar += pi[j] * d[j] * d[j];
    }
    const std::vector<double> t(G, 0.0);
    std::vector<double> g(G);
    saddlepoint_gradient(model, t, g, U);
    SquareMatrix H(G);
    std::vector<double> tilt_new(G);
    hessian_newton_step(model, t, tilt_new, H, g, warnings);

    // Sums of nine terms of size up to 10 in both forms: 1e-13 absolute.
    const double tol = 1e-13;
    for (int j = 0; j < G - 1; ++j) EXPECT_NEAR(g[j], 0.0, tol) << j;
    EXPECT_NEAR(g[G - 1], dbar * sum_a - U, tol);
    for (int j = 1; j <= G - 1; ++j) {
        EXPECT_NEAR(H(j, j), N * pi[j - 1] * (1.0 - pi[j - 1]), tol) << j;
        for (int k = j + 1; k <= G - 1; ++k) {
            EXPECT_NEAR(H(j, k), -N * pi[j - 1] * pi[k - 1], tol) << j << "," << k;
            EXPECT_EQ(H(j, k), H(k, j));
        }
        EXPECT_NEAR(H(j, G), pi[j - 1] * (d[j - 1] - dbar) * sum_a, tol) << j;
        EXPECT_EQ(H(j, G), H(G, j));
    }
    EXPECT_NEAR(H(G, G), sum_a2 * (d2bar - dbar * dbar), tol);

    // The step solves H s = g: H (t - tilt_new) reproduces g.
    for (int j = 1; j <= G; ++j) {
        double hs = 0.0;
        for (int k = 1; k <= G; ++k) hs += H(j, k) * (t[k - 1] - tilt_new[k - 1]);
        EXPECT_NEAR(hs, g[j - 1], 1e-12) << j;
    }
}

// Away from the origin the gradient is grad K - x and the Hessian the second derivatives
// of K. Central differences with step h have a truncation error of about h^2 / 6 times a
// third derivative (here below 50) and a rounding error of about eps |K| / h: with
// h = 1e-5 both lie below 1e-8, the tolerance.
TEST_F(CumulantModelTest, GradientAndHessianAreTheDerivativesOfTheCumulant) {
    const std::vector<double> score = {0.7, -1.3, 0.2, 2.1, -0.4, 0.9, -1.6, 0.35};
    const std::vector<int32_t> sizes = {3, 2, 3};
    const int32_t G = 3;
    const double U = -1.1;
    const CumulantModel model = build_contrasts(8, G, sizes, score, build_trend_matrix(G));
    const std::vector<std::vector<double>> points = {{0.3, -0.2, 0.45}, {-0.8, 0.5, -0.3}, {0.0, 0.0, 1.2}};
    const std::vector<double> x = {3.0, 2.0, U};
    const double h = 1e-5;
    for (const auto& t : points) {
        SCOPED_TRACE(::testing::Message() << "t = (" << t[0] << ", " << t[1] << ", " << t[2] << ")");
        std::vector<double> g(G);
        saddlepoint_gradient(model, t, g, U);
        SquareMatrix H(G);
        std::vector<double> tilt_new(G);
        double K = 0.0;
        final_hessian_and_cumulant(model, t, tilt_new, H, g, K, warnings);
        // The same sum of logarithms in a different order of operations: 1e-13 relative.
        EXPECT_NEAR(K, cumulant(score, sizes, t), 1e-13 * std::fabs(K));
        for (int k = 0; k < G; ++k) {
            std::vector<double> up = t, down = t;
            up[k] += h;
            down[k] -= h;
            const double dK = (cumulant(score, sizes, up) - cumulant(score, sizes, down)) / (2 * h);
            EXPECT_NEAR(g[k], dK - x[k], 1e-8) << "g_" << k + 1;
            std::vector<double> g_up(G), g_down(G);
            saddlepoint_gradient(model, up, g_up, U);
            saddlepoint_gradient(model, down, g_down, U);
            for (int j = 0; j < G; ++j) {
                EXPECT_NEAR(H(j + 1, k + 1), (g_up[j] - g_down[j]) / (2 * h), 1e-8) << "H" << j + 1 << k + 1;
            }
        }
    }
}

TEST_F(CumulantModelTest, OverflowingExponentialIsAMathError) {
    // t_G = 1000 with B(i, 1) = -a_i = 1: exp(1000) exceeds the largest 8-byte real.
    const std::vector<double> score = {-1.0, 1.0};
    const std::vector<int32_t> sizes = {1, 1};
    const CumulantModel model = build_contrasts(2, 2, sizes, score, build_trend_matrix(2));
    const std::vector<double> t = {0.0, 1000.0};
    std::vector<double> g(2);
    try {
        saddlepoint_gradient(model, t, g, 0.0);
        ADD_FAILURE() << "no MathError";
    } catch (const MathError& error) {
        EXPECT_EQ(error.fault(), MathFault::exp_overflow);
    }
}

}  // namespace
}  // namespace sptrend
