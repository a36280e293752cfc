// The shared special functions against independent values (mpmath at 40 digits): the
// chi-square tail's finite sum where e^-h underflows and for large shapes, log-gamma without
// the global sign, and the incomplete beta with its quantile.
#include "model/special_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sptrend {
namespace {

TEST(ChiSquareUpperTail, FiniteSumForWholeAndHalfShapesFarOutAndLarge) {
    // mpmath: gammainc(k / 2, x / 2, inf, regularized=True). The rows with x / 2 > 745, where
    // e^-h underflows, take the scaled sum; the relative error grows with h, about h u.
    struct Row {
        double x;
        int32_t df;
        double q;
        double relative;
    };
    const Row rows[] = {
        {0.25, 1, 0.61707507745197379272, 1e-15},       {40.0, 1, 2.5396285894708649707e-10, 1e-14},
        {12.5, 7, 0.08526927515826927513, 1e-14},       {0.001, 9, 0.99999999999999997331, 1e-15},
        {1400.0, 3, 2.9456193610163087457e-303, 1e-12}, {1480.0, 1200, 4.7389706009679941606e-8, 1e-12},
        {1600.0, 1500, 0.036026446704026616885, 1e-12}, {2000.0, 2000, 0.4957947558197844915, 1e-12},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(chi_square_upper_tail(r.x, r.df), r.q, r.relative * r.q) << r.x << " " << r.df;
    }
    // Beyond what a double holds the tail is 0, never a NaN or a negative number.
    EXPECT_EQ(chi_square_upper_tail(3000.0, 4), 0.0);
    EXPECT_EQ(chi_square_upper_tail(1e-300, 2), 1.0);
}

TEST(ChiSquareUpperTail, EdgesAndTheCapReportedAsNaN) {
    EXPECT_EQ(chi_square_upper_tail(0.0, 3), 1.0);
    EXPECT_EQ(chi_square_upper_tail(-1.0, 3), 1.0);
    EXPECT_EQ(chi_square_upper_tail(INFINITY, 3), 0.0);
    EXPECT_TRUE(std::isnan(chi_square_upper_tail(std::nan(""), 3)));
    EXPECT_TRUE(std::isnan(chi_square_upper_tail(1.0, 0)));
    EXPECT_TRUE(std::isnan(chi_square_upper_tail(1.0, chi_square_largest_degrees + 1)));
    EXPECT_FALSE(std::isnan(chi_square_upper_tail(1.0, chi_square_largest_degrees)));
}

TEST(LogGamma, StdLgammaValuesWithoutWritingSigngam) {
    for (double x : {0.5, 1.0, 3.25, 10.5, 171.0, 1e6, -0.5, -2.5}) {
        signgam = 7;
        const double value = log_gamma(x);
        EXPECT_EQ(signgam, 7) << x;
        EXPECT_EQ(value, std::lgamma(x)) << x;
    }
    // mpmath: loggamma.
    EXPECT_NEAR(log_gamma(10.5), 13.940625219403763633, 4e-15 * 13.94);
    EXPECT_NEAR(log_factorial(170), 706.57306224578734711, 4e-15 * 706.6);
    EXPECT_EQ(log_factorial(0), 0.0);
}

TEST(IncompleteBeta, ValuesAndTheQuantileInvertsThem) {
    // mpmath: betainc(a, b, 0, x, regularized=True).
    struct Row {
        double x, a, b, value;
    };
    const Row rows[] = {
        {0.3, 2.0, 5.0, 0.57982499999999997601},
        {0.9, 10.0, 3.0, 0.88913002225500005678},
        {0.001, 0.5, 0.5, 0.020135041633377491182},
        {0.5, 200.0, 180.0, 0.15212954940791282968},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(regularized_incomplete_beta(r.x, r.a, r.b), r.value, 1e-13 * r.value) << r.x;
        EXPECT_NEAR(beta_quantile(r.value, r.a, r.b), r.x, 1e-12 * r.x) << r.x;
    }
    EXPECT_EQ(regularized_incomplete_beta(0.0, 2.0, 3.0), 0.0);
    EXPECT_EQ(regularized_incomplete_beta(1.0, 2.0, 3.0), 1.0);
}

TEST(Direction, OnlyAUBeyondTheRoundingBoundHasASign) {
    struct Row {
        double U, tolerance;
        Direction direction;
    };
    const Row rows[] = {
        {1.0, 0.0, Direction::upper},     {1e-300, 0.0, Direction::upper},   {0.0, 0.0, Direction::none},
        {-0.0, 0.0, Direction::none},     {-1.0, 0.0, Direction::lower},     {1e-20, 1e-15, Direction::none},
        {-1e-20, 1e-15, Direction::none}, {1e-15, 1e-15, Direction::none},   {-1e-15, 1e-15, Direction::none},
        {2e-15, 1e-15, Direction::upper}, {-2e-15, 1e-15, Direction::lower}, {std::nan(""), 0.0, Direction::lower},
    };
    for (const Row& r : rows) EXPECT_EQ(direction_of(r.U, r.tolerance), r.direction) << r.U << " " << r.tolerance;
    // A U of 0 takes the upper tail's p-values; its name is "none".
    EXPECT_TRUE(upper_tail(Direction::none));
    EXPECT_FALSE(upper_tail(Direction::lower));
    EXPECT_STREQ(direction_text(Direction::none), "none");
}

}  // namespace
}  // namespace sptrend
