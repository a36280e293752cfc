// The one factorisation: L L^T of a positive definite matrix with its solve and log
// determinant, and the rules for small pivots: fail, or drop the component (a singular
// covariance whose rows sum to 0, a group without information).
#include "model/cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sptrend {
namespace {

TEST(Cholesky, FactorSolveAndLogDeterminant) {
    // [[4, 2], [2, 3]] = L L^T with L = [[2, 0], [1, sqrt 2]]: det 8, inverse [[3, -2], [-2, 4]] / 8.
    CholeskyFactor factor;
    ASSERT_TRUE(cholesky({4.0, 2.0, 2.0, 3.0}, 2, factor));
    EXPECT_EQ(factor.rank, 2u);
    EXPECT_DOUBLE_EQ(factor.L[0], 2.0);
    EXPECT_DOUBLE_EQ(factor.L[1], 1.0);
    EXPECT_DOUBLE_EQ(factor.L[3], std::sqrt(2.0));
    EXPECT_NEAR(cholesky_log_determinant(factor), std::log(8.0), 1e-15);
    const std::vector<double> x = cholesky_solve(factor, {1.0, 1.0});
    EXPECT_NEAR(x[0], 1.0 / 8.0, 1e-16);
    EXPECT_NEAR(x[1], 2.0 / 8.0, 1e-16);
}

TEST(Cholesky, SmallPivotsFailOrDrop) {
    // A covariance of three groups whose rows sum to 0 (rank 2), and the same with a group
    // of no information (a zero row and column): under `fail` the singular one is refused;
    // under `drop` the dependent or empty component leaves and the rank says so.
    const std::vector<double> singular = {2.0, -1.0, -1.0, -1.0, 2.0, -1.0, -1.0, -1.0, 2.0};
    const std::vector<double> empty_group = {2.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 2.0};
    CholeskyFactor factor;
    EXPECT_FALSE(cholesky(singular, 3, factor));
    EXPECT_FALSE(cholesky(empty_group, 3, factor));
    ASSERT_TRUE(cholesky(singular, 3, factor, SmallPivot::drop, 1e-9));
    EXPECT_EQ(factor.rank, 2u);
    EXPECT_EQ(factor.kept, (std::vector<char>{1, 1, 0}));
    ASSERT_TRUE(cholesky(empty_group, 3, factor, SmallPivot::drop, 1e-9));
    EXPECT_EQ(factor.kept, (std::vector<char>{1, 0, 1}));
    // The quadratic form over the kept components is that of the nonsingular part:
    // y = (1, 5, 1) in [[2, -1], [-1, 2]] (groups 1 and 3) is (2 + 2 + 2) / 3 = 2.
    const std::vector<double> z = cholesky_forward(factor, {1.0, 5.0, 1.0});
    EXPECT_EQ(z[1], 0.0);
    EXPECT_NEAR(z[0] * z[0] + z[2] * z[2], 2.0, 1e-15);
}

}  // namespace
}  // namespace sptrend
