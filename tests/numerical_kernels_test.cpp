// The numerical library layer: inverse, LU factors and determinant on small matrices
// whose results are known by hand, the library's fatal, warning and terminal messages,
// the sort with its permutation, the normal distribution function, the checked
// elementary functions and the floating-point fault checks, also across blocks on threads.
#include "numeric/numerical_kernels.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "console/math_error_numbers.h"
#include "numeric/row_blocks.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

constexpr double eps = DBL_EPSILON;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string singular_text =
    "The input matrix is singular.  Some of the diagonal elements of the upper triangular matrix U of the LU "
    "factorization are close to zero.";

// ---------------------------------------------------------------------------------------
// DLINRG: matrices (column-major) with an inverse known in closed form. A backward-stable
// inverse of an n-by-n matrix is accurate to about n * condition * eps relative to its
// largest entry; the tolerance is 4 times that.

struct InverseCase {
    const char* name;
    int n;
    std::vector<double> a;         // column-major
    std::vector<double> expected;  // column-major inverse
    double condition;              // the 1-norm condition number ||A|| ||A^-1||
};

TEST(Dlinrg, InvertsMatricesWithKnownInverse) {
    const std::vector<InverseCase> cases = {
        {"1x1", 1, {4.0}, {0.25}, 1.0},
        // [[4, 7], [2, 6]] has determinant 10 and inverse [[0.6, -0.7], [-0.2, 0.4]].
        {"2x2 general", 2, {4.0, 2.0, 7.0, 6.0}, {0.6, -0.2, -0.7, 0.4}, 14.3},
        // [[0, 1], [1, 0]] needs a row interchange: the first pivot is 0.
        {"2x2 zero leading entry", 2, {0.0, 1.0, 1.0, 0.0}, {0.0, 1.0, 1.0, 0.0}, 1.0},
        // [[2, -1, 0], [-1, 2, -1], [0, -1, 2]]: inverse = [[3, 2, 1], [2, 4, 2], [1, 2, 3]] / 4.
        {"3x3 tridiagonal",
         3,
         {2.0, -1.0, 0.0, -1.0, 2.0, -1.0, 0.0, -1.0, 2.0},
         {0.75, 0.5, 0.25, 0.5, 1.0, 0.5, 0.25, 0.5, 0.75},
         8.0},
        // [[1, 2, 3], [0, 1, 4], [5, 6, 0]]: determinant 1, inverse [[-24, 18, 5], [20, -15, -4], [-5, 4, 1]].
        {"3x3 unit determinant",
         3,
         {1.0, 0.0, 5.0, 2.0, 1.0, 6.0, 3.0, 4.0, 0.0},
         {-24.0, 20.0, -5.0, 18.0, -15.0, 4.0, 5.0, -4.0, 1.0},
         441.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLibraryMessages messages;
        const std::vector<double> original = c.a;
        std::vector<double> inverse(c.a.size(), -99.0);
        DLINRG(c.n, c.a.data(), c.n, inverse.data(), c.n, messages.lines);
        double largest = 0.0;
        for (double x : c.expected) largest = std::max(largest, std::fabs(x));
        for (size_t k = 0; k < inverse.size(); ++k)
            EXPECT_NEAR(inverse[k], c.expected[k], 4 * c.n * c.condition * eps * largest) << k;
        EXPECT_EQ(c.a, original) << "A must not be changed";
        EXPECT_TRUE(messages.lines.empty()) << "a well-conditioned matrix draws no message";
    }
}

TEST(Dlinrg, SingularMatrixIsFatalWithTheLibraryMessage) {
    // [[1, 2], [2, 4]]: the second column is twice the first.
    const std::vector<double> a = {1.0, 2.0, 2.0, 4.0};
    std::vector<double> inverse(4);
    CapturedLibraryMessages messages;
    EXPECT_THROW(messages.run([&] { DLINRG(2, a.data(), 2, inverse.data(), 2, messages.lines); }), LibraryStop);
    ASSERT_EQ(messages.lines.size(), 1u);
    const std::string& line = messages.lines[0];
    EXPECT_EQ(line.substr(0, 4), "*** ") << "plain text: the console adds its own line control";
    EXPECT_TRUE(contains(line, "FATAL")) << line;
    EXPECT_TRUE(contains(line, "DLINRG")) << line;
    EXPECT_TRUE(contains(line, singular_text)) << line;
}

TEST(Dlinrg, ZeroMatrixAndZeroColumnAreFatal) {
    const std::vector<std::vector<double>> matrices = {
        {0.0, 0.0, 0.0, 0.0},
        {1.0, 3.0, 0.0, 0.0},                           // second column zero
        {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},  // middle row and column zero
    };
    for (const auto& a : matrices) {
        const int n = a.size() == 4 ? 2 : 3;
        std::vector<double> inverse(a.size());
        CapturedLibraryMessages messages;
        EXPECT_THROW(messages.run([&] { DLINRG(n, a.data(), n, inverse.data(), n, messages.lines); }), LibraryStop);
        ASSERT_EQ(messages.lines.size(), 1u);
        EXPECT_TRUE(contains(messages.lines[0], singular_text)) << messages.lines[0];
    }
}

TEST(Dlinrg, IllConditionedMatrixWarnsWithRcondAndReturnsTheInverse) {
    // [[1, 1], [1, 1 + d]] with d = 2^-52: the pivots are 1 and d (both exact), the
    // 1-norm condition number is about 4 / d, so RCOND is about d / 4 < machine epsilon.
    const double d = std::ldexp(1.0, -52);
    const std::vector<double> a = {1.0, 1.0, 1.0, 1.0 + d};
    std::vector<double> inverse(4);
    CapturedLibraryMessages messages;
    ASSERT_NO_THROW(DLINRG(2, a.data(), 2, inverse.data(), 2, messages.lines));
    ASSERT_EQ(messages.lines.size(), 1u);
    const std::string& line = messages.lines[0];
    EXPECT_TRUE(contains(line, "WARNING")) << line;
    EXPECT_TRUE(contains(line, "DLINRG")) << line;
    const std::string head =
        "The matrix is too ill-conditioned. An estimate of the reciprocal of its L1 condition number is RCOND = ";
    const std::string tail = ".  The inverse might not be accurate.";
    const size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
    const std::string value = line.substr(at + head.size(), line.size() - tail.size() - at - head.size());
    const double rcond = std::stod(value);
    EXPECT_GT(rcond, 0.0) << value;
    EXPECT_LE(rcond, eps) << value;
    // ||A||_1 = 2 + d and ||A^-1||_1 = (2 + d) / d, so RCOND = d / (2 + d)^2; the printed
    // value has 7 significant digits and the 1-norm estimator finds the exact norm here.
    EXPECT_NEAR(rcond, d / ((2.0 + d) * (2.0 + d)), 1e-6 * d) << value;
    // The inverse 1/d [[1 + d, -1], [-1, 1]] is formed from exact factors.
    const std::vector<double> expected = {(1.0 + d) / d, -1.0 / d, -1.0 / d, 1.0 / d};
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(inverse[k], expected[k], 4 * eps * std::fabs(expected[k])) << k;
}

// ---------------------------------------------------------------------------------------
// DLFTRG and DLFDRG: LU factors with partial pivoting and the determinant as mantissa and
// power of ten.

TEST(Dlftrg, FactorsWithPartialPivotingAndLeavesAUnchanged) {
    // A = [[1, 2], [3, 4]]: the larger entry 3 of column 1 becomes the pivot, so row 2 is
    // interchanged with row 1: IPVT = (2, 2), L = [[1, 0], [1/3, 1]], U = [[3, 4], [0, 2/3]].
    const std::vector<double> a = {1.0, 3.0, 2.0, 4.0};
    const std::vector<double> original = a;
    std::vector<double> fac(4, -99.0);
    std::vector<int32_t> ipvt(2, -1);
    CapturedLibraryMessages messages;
    DLFTRG(2, a.data(), 2, fac.data(), 2, ipvt.data());
    EXPECT_EQ(a, original);
    EXPECT_EQ(ipvt, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(fac[0], 3.0);                   // U(1,1)
    EXPECT_NEAR(fac[1], 1.0 / 3.0, eps);      // L(2,1)
    EXPECT_EQ(fac[2], 4.0);                   // U(1,2)
    EXPECT_NEAR(fac[3], 2.0 / 3.0, 2 * eps);  // U(2,2) = 2 - 4/3
    EXPECT_TRUE(messages.lines.empty());

    // Without an interchange: [[4, 3], [2, 1]] keeps its first row, L(2,1) = 1/2, U(2,2) = -1/2.
    const std::vector<double> b = {4.0, 2.0, 3.0, 1.0};
    DLFTRG(2, b.data(), 2, fac.data(), 2, ipvt.data());
    EXPECT_EQ(ipvt, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(fac, (std::vector<double>{4.0, 0.5, 3.0, -0.5}));
}

TEST(Dlftrg, SingularMatrixIsFatalAndNamesTheRoutine) {
    const std::vector<double> a = {2.0, 4.0, 1.0, 2.0};
    std::vector<double> fac(4);
    std::vector<int32_t> ipvt(2);
    CapturedLibraryMessages messages;
    EXPECT_THROW(messages.run([&] { DLFTRG(2, a.data(), 2, fac.data(), 2, ipvt.data()); }), LibraryStop);
    ASSERT_EQ(messages.lines.size(), 1u);
    EXPECT_TRUE(contains(messages.lines[0], "DLFTRG")) << messages.lines[0];
    EXPECT_TRUE(contains(messages.lines[0], "FATAL")) << messages.lines[0];
    EXPECT_TRUE(contains(messages.lines[0], singular_text)) << messages.lines[0];
}

struct DeterminantCase {
    const char* name;
    int n;
    std::vector<double> a;  // column-major
    double mantissa;        // expected DET1
    double exponent;        // expected DET2, exact
};

TEST(Dlfdrg, DeterminantAsMantissaAndPowerOfTen) {
    // Each case goes through DLFTRG first. The mantissa takes n factors and is multiplied
    // by 10 or by 0.1 about twice per power of ten it passes, each a rounding of half a
    // unit, so it is compared to (16 + 2 |exponent|) eps; the exponent is a count and is
    // exact. The determinants lie away from powers of ten, where a last-bit error would
    // move the mantissa to the other end of [1, 10).
    const std::vector<DeterminantCase> cases = {
        {"1x1", 1, {7.0}, 7.0, 0.0},
        {"pivoting gives a negative determinant", 2, {1.0, 3.0, 2.0, 4.0}, -2.0, 0.0},
        {"no pivoting, negative", 2, {4.0, 2.0, 3.0, 1.0}, -2.0, 0.0},
        {"diagonal 200, 300, 0.5 is 3e4", 3, {200.0, 0.0, 0.0, 0.0, 300.0, 0.0, 0.0, 0.0, 0.5}, 3.0, 4.0},
        {"small determinant 0.0025", 2, {0.05, 0.0, 0.0, 0.05}, 2.5, -3.0},
        // 1e200 * 1e200 lies far beyond the largest 8-byte real; the form still holds it.
        {"beyond the range of a double", 2, {1e200, 0.0, 0.0, 1e200}, 1.0, 400.0},
        {"beyond the range below", 2, {1e-200, 0.0, 0.0, 1e-200}, 1.0, -400.0},
        // [[2, 1, 1], [4, 3, 3], [8, 7, 9]] has determinant 4; the pivot 8 is in row 3.
        {"3x3 with interchanges", 3, {2.0, 4.0, 8.0, 1.0, 3.0, 7.0, 1.0, 3.0, 9.0}, 4.0, 0.0},
        // [[0, 1], [1, 0]]: one interchange, determinant -1.
        {"permutation matrix", 2, {0.0, 1.0, 1.0, 0.0}, -1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> fac(c.a.size());
        std::vector<int32_t> ipvt(static_cast<size_t>(c.n));
        DLFTRG(c.n, c.a.data(), c.n, fac.data(), c.n, ipvt.data());
        double det1 = 0.0;
        double det2 = 0.0;
        DLFDRG(c.n, fac.data(), c.n, ipvt.data(), det1, det2);
        EXPECT_NEAR(det1, c.mantissa, (16 + 2 * std::fabs(c.exponent)) * eps * std::fabs(c.mantissa));
        EXPECT_EQ(det2, c.exponent);
        EXPECT_GE(std::fabs(det1), 1.0);
        EXPECT_LT(std::fabs(det1), 10.0);
    }
}

TEST(Dlfdrg, ZeroFactorStopsTheLoopAtOnce) {
    // Factors given directly: diagonal 50, 0, 7 with no interchanges. After the first
    // factor DET1 = 5, DET2 = 1; the zero factor makes DET1 = 0 and the loop stops there,
    // so the last factor is never taken in and DET2 stays 1.
    const std::vector<double> fac = {50.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 7.0};
    const std::vector<int32_t> ipvt = {1, 2, 3};
    double det1 = -1.0;
    double det2 = -1.0;
    DLFDRG(3, fac.data(), 3, ipvt.data(), det1, det2);
    EXPECT_EQ(det1, 0.0);
    EXPECT_EQ(det2, 1.0);
}

TEST(NumericalLibrary, OrderBelowOneIsTerminal) {
    double value = 1.0;
    double out = 0.0;
    int32_t pivot = 1;
    double det1 = 0.0;
    double det2 = 0.0;
    LibraryMessages warnings;
    const std::vector<std::pair<const char*, std::function<void(int)>>> routines = {
        {"DLINRG", [&](int n) { DLINRG(n, &value, 1, &out, 1, warnings); }},
        {"DLFTRG", [&](int n) { DLFTRG(n, &value, 1, &out, 1, &pivot); }},
        {"DLFDRG", [&](int n) { DLFDRG(n, &value, 1, &pivot, det1, det2); }},
        {"DSVRGP", [&](int n) { DSVRGP(n, &value, &out, &pivot); }},
    };
    for (const auto& [routine, call] : routines) {
        for (int n : {0, -3}) {
            SCOPED_TRACE(std::string(routine) + " n=" + std::to_string(n));
            CapturedLibraryMessages messages;
            const auto& routine_call = call;  // a lambda cannot capture a structured binding in clang 14
            EXPECT_THROW(messages.run([&] { routine_call(n); }), LibraryStop);
            ASSERT_EQ(messages.lines.size(), 1u);
            const std::string& line = messages.lines[0];
            EXPECT_TRUE(contains(line, "TERMINAL")) << line;
            EXPECT_TRUE(contains(line, routine)) << line;
            EXPECT_TRUE(contains(
                line, "The order of the matrix must be positive while N = " + std::to_string(n) + " is given."))
                << line;
        }
    }
}

// ---------------------------------------------------------------------------------------
// DSVRGP: an ascending sort that carries the permutation along.

TEST(Dsvrgp, SortsAscendingAndMovesThePermutation) {
    const std::vector<double> ra = {3.5, -1.0, 2.0, 0.0, -7.25, 2.5};
    const std::vector<double> original = ra;
    std::vector<double> rb(ra.size(), 99.0);
    std::vector<int32_t> iperm = {1, 2, 3, 4, 5, 6};
    DSVRGP(6, ra.data(), rb.data(), iperm.data());
    EXPECT_EQ(ra, original) << "RA must not be changed";
    EXPECT_EQ(rb, (std::vector<double>{-7.25, -1.0, 0.0, 2.0, 2.5, 3.5}));
    EXPECT_EQ(iperm, (std::vector<int32_t>{5, 2, 4, 3, 6, 1}));
}

TEST(Dsvrgp, EqualValuesKeepAPermutationThatPointsAtThem) {
    // With ties the order of the permutation among equal values is free; each entry must
    // still point at a row holding the sorted value, and every row appears once.
    const std::vector<double> ra = {2.0, 1.0, 2.0, 1.0, 1.0};
    std::vector<double> rb(5);
    std::vector<int32_t> iperm = {1, 2, 3, 4, 5};
    DSVRGP(5, ra.data(), rb.data(), iperm.data());
    EXPECT_EQ(rb, (std::vector<double>{1.0, 1.0, 1.0, 2.0, 2.0}));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ra[static_cast<size_t>(iperm[i] - 1)], rb[i]) << i;
    std::vector<int32_t> seen = iperm;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(Dsvrgp, LargeInputsSortLikeAComparisonSort) {
    // Large inputs take a radix sort on the bit patterns; mix the signs, both zeros,
    // repeats, subnormals and extremes so that every byte of the keys matters.
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> uniform(-1e6, 1e6);
    const std::vector<double> special = {0.0, -0.0, 4.9e-324, -4.9e-324, 1.7e308, -1.7e308, 1.0, -1.0};
    for (size_t n : {size_t{5000}, size_t{70000}}) {
        std::vector<double> ra(n);
        for (size_t i = 0; i < n; ++i) {
            ra[i] = i % 7 == 0 ? special[i % special.size()] : i % 5 == 0 ? ra[i / 2] : uniform(random);
        }
        std::vector<double> rb(n);
        std::vector<int32_t> iperm(n);
        std::iota(iperm.begin(), iperm.end(), 1);
        DSVRGP(static_cast<int>(n), ra.data(), rb.data(), iperm.data());
        std::vector<double> expected = ra;
        std::sort(expected.begin(), expected.end());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(rb[i], expected[i]) << "n=" << n << " i=" << i;
            ASSERT_EQ(ra[static_cast<size_t>(iperm[i] - 1)], rb[i]) << "n=" << n << " i=" << i;
        }
        std::vector<int32_t> seen = iperm;
        std::sort(seen.begin(), seen.end());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], static_cast<int32_t>(i + 1));
    }
}

// ---------------------------------------------------------------------------------------
// DNORDF.

TEST(Dnordf, ValuesAcrossTheRange) {
    // Reference values of Phi from a 30-digit evaluation of 0.5 erfc(-x / sqrt 2). The
    // rounding of x / sqrt 2 (half an ulp) is magnified by erfc's condition number, about
    // x^2 + 1 in the lower tail, and erfc adds a few ulps: (4 + x^2) eps relative.
    struct Case {
        double x;
        double expected;
    };
    const std::vector<Case> cases = {
        {0.0, 0.5},
        {1.96, 0.97500210485177956},
        {-1.96, 0.024997895148220436},
        {-1.0, 0.15865525393145705},
        {1.0, 0.84134474606854295},
        {-10.0, 7.6198530241605261e-24},
    };
    for (const auto& c : cases) {
        clear_arithmetic_faults();
        EXPECT_NEAR(DNORDF(c.x), c.expected, (4 + c.x * c.x) * eps * c.expected) << c.x;
        EXPECT_NO_THROW(check_arithmetic_faults()) << c.x;
    }
    EXPECT_EQ(DNORDF(0.0), 0.5);
    EXPECT_EQ(DNORDF(40.0), 1.0);
}

TEST(Dnordf, FarLowerTailUnderflowsWithoutAFault) {
    // Phi(-38) is about 2.885e-316, a subnormal; Phi(-40) is about 3.7e-350, below the
    // smallest subnormal, so 0. Underflow is not a fault of the run.
    for (double x : {-38.0, -40.0, -1000.0}) {
        clear_arithmetic_faults();
        const double p = DNORDF(x);
        EXPECT_GE(p, 0.0) << x;
        EXPECT_LT(p, DBL_MIN) << x;
        EXPECT_NO_THROW(check_arithmetic_faults()) << x;
    }
    EXPECT_NEAR(DNORDF(-38.0), 2.8854e-316, 0.001e-316);
    EXPECT_EQ(DNORDF(-40.0), 0.0);
}

// ---------------------------------------------------------------------------------------
// Checked elementary functions.

struct MathErrorCase {
    const char* name;
    std::function<double()> call;
    MathFault fault;
    int number;
    const char* description;
};

TEST(CheckedFunctions, EachFaultKindWithItsNumberAndText) {
    const std::vector<MathErrorCase> cases = {
        {"sqrt(-1)", [] { return checked_sqrt(-1.0); }, MathFault::sqrt_domain, 6101, "sqrt: DOMAIN error"},
        {"sqrt(-1e-300)", [] { return checked_sqrt(-1e-300); }, MathFault::sqrt_domain, 6101, "sqrt: DOMAIN error"},
        {"log(-1)", [] { return checked_log(-1.0); }, MathFault::log_domain, 6102, "log: DOMAIN error"},
        {"log(0)", [] { return checked_log(0.0); }, MathFault::log_singularity, 6103, "log: SING error"},
        {"log(-0)", [] { return checked_log(-0.0); }, MathFault::log_singularity, 6103, "log: SING error"},
        {"exp(710)", [] { return checked_exp(710.0); }, MathFault::exp_overflow, 6104, "exp: OVERFLOW error"},
        {"exp(1e308)", [] { return checked_exp(1e308); }, MathFault::exp_overflow, 6104, "exp: OVERFLOW error"},
        {"(-2)**0.5", [] { return checked_pow(-2.0, 0.5); }, MathFault::pow_domain, 6105, "**: DOMAIN error"},
        {"0**-1", [] { return checked_pow(0.0, -1.0); }, MathFault::pow_singularity, 6106, "**: SING error"},
        {"10**400", [] { return checked_pow(10.0, 400.0); }, MathFault::pow_overflow, 6107, "**: OVERFLOW error"},
        {"(-10)**401", [] { return checked_pow(-10.0, 401.0); }, MathFault::pow_overflow, 6107, "**: OVERFLOW error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_arithmetic_faults();
        try {
            c.call();
            ADD_FAILURE() << "no MathError";
        } catch (const MathError& error) {
            EXPECT_EQ(error.fault(), c.fault);
            EXPECT_EQ(math_error_number(error.fault()), c.number);
            EXPECT_STREQ(error.description(), c.description);
            EXPECT_STREQ(error.what(), c.description);
        }
    }
    clear_arithmetic_faults();
}

TEST(CheckedFunctions, ValuesInsideTheDomain) {
    struct Case {
        const char* name;
        double value;
        double expected;
    };
    // Exact results where the C library's correctly rounded functions give them exactly;
    // the others within 2 eps relative (the library's stated accuracy is below 1 ulp).
    const double largest_exp_argument = std::log(DBL_MAX);
    const std::vector<Case> cases = {
        {"sqrt(0)", checked_sqrt(0.0), 0.0},       {"sqrt(2.25)", checked_sqrt(2.25), 1.5},
        {"log(1)", checked_log(1.0), 0.0},         {"log(e)", checked_log(std::exp(1.0)), 1.0},
        {"exp(0)", checked_exp(0.0), 1.0},         {"exp(-800) underflows to 0", checked_exp(-800.0), 0.0},
        {"(-2)**3", checked_pow(-2.0, 3.0), -8.0}, {"0**0", checked_pow(0.0, 0.0), 1.0},
        {"10**-3", checked_pow(10.0, -3.0), 1e-3}, {"10**-400 underflows to 0", checked_pow(10.0, -400.0), 0.0},
        {"4**-0.5", checked_pow(4.0, -0.5), 0.5},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.value, c.expected, 2 * eps * std::fabs(c.expected)) << c.name;
    // exp just below the overflow threshold gives a finite value near DBL_MAX.
    const double near_top = checked_exp(largest_exp_argument - 1e-9);
    EXPECT_TRUE(std::isfinite(near_top));
    EXPECT_GT(near_top, 0.99 * DBL_MAX);
    clear_arithmetic_faults();
    EXPECT_NO_THROW(check_arithmetic_faults());
}

TEST(CheckedFunctions, SignTransfer) {
    struct Case {
        double a;
        double b;
        double expected;
    };
    const std::vector<Case> cases = {
        {2.0, 3.0, 2.0}, {2.0, -3.0, -2.0}, {-2.0, 3.0, 2.0},  {-2.0, -3.0, -2.0},
        {2.0, 0.0, 2.0}, {2.0, -0.0, 2.0},  {-2.0, -0.0, 2.0}, {1.0, -1e-300, -1.0},
    };
    for (const auto& c : cases) {
        const double r = sign_transfer(c.a, c.b);
        EXPECT_EQ(r, c.expected) << c.a << " " << c.b;
        EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.a << " " << c.b;
    }
}

// ---------------------------------------------------------------------------------------
// Floating-point fault flags. volatile keeps the compiler from folding the operations.

TEST(ArithmeticFaults, InvalidDivideByZeroAndOverflowAreReported) {
    volatile double zero = 0.0;
    volatile double one = 1.0;
    volatile double largest = DBL_MAX;
    volatile double sink = 0.0;
    struct Case {
        const char* name;
        std::function<void()> operation;
        MathFault fault;
        int number;
    };
    const std::vector<Case> cases = {
        {"0/0", [&] { sink = zero / zero; }, MathFault::invalid, 6201},
        {"1/0", [&] { sink = one / zero; }, MathFault::divide_by_zero, 6202},
        {"DBL_MAX*2", [&] { sink = largest * 2.0; }, MathFault::overflow, 6203},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_arithmetic_faults();
        c.operation();
        try {
            check_arithmetic_faults();
            ADD_FAILURE() << "no MathError";
        } catch (const MathError& error) {
            EXPECT_EQ(error.fault(), c.fault);
            EXPECT_EQ(math_error_number(error.fault()), c.number);
        }
        // The flags were cleared by the report.
        EXPECT_NO_THROW(check_arithmetic_faults());
    }
    EXPECT_EQ(std::string(MathError(MathFault::invalid).description()), "floating-point error: invalid");
    EXPECT_EQ(std::string(MathError(MathFault::divide_by_zero).description()), "floating-point error: divide by zero");
    EXPECT_EQ(std::string(MathError(MathFault::overflow).description()), "floating-point error: overflow");
}

TEST(ArithmeticFaults, UnderflowAndInexactAloneAreNotFaults) {
    volatile double tiny = DBL_MIN;
    volatile double third = 1.0 / 3.0;
    volatile double sink = 0.0;
    clear_arithmetic_faults();
    sink = tiny * tiny;  // underflows to 0
    sink = tiny / 3.0;   // subnormal
    sink = third * 3.0;  // inexact
    EXPECT_NO_THROW(check_arithmetic_faults());
    (void)sink;
}

TEST(ArithmeticFaults, ClearForgetsAnEarlierFault) {
    volatile double zero = 0.0;
    volatile double sink = 0.0;
    sink = zero / zero;
    clear_arithmetic_faults();
    EXPECT_NO_THROW(check_arithmetic_faults());
    (void)sink;
}

TEST(ArithmeticFaults, LibraryRoutinesLeaveNoFaultBehind) {
    // LAPACK may raise flags internally; the routines restore the caller's flags, so an
    // ill-conditioned inverse and a singular one leave nothing for the next check.
    const double d = std::ldexp(1.0, -52);
    const std::vector<double> ill = {1.0, 1.0, 1.0, 1.0 + d};
    const std::vector<double> singular = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> inverse(4);
    CapturedLibraryMessages messages;
    clear_arithmetic_faults();
    DLINRG(2, ill.data(), 2, inverse.data(), 2, messages.lines);
    EXPECT_NO_THROW(check_arithmetic_faults());
    EXPECT_THROW(messages.run([&] { DLINRG(2, singular.data(), 2, inverse.data(), 2, messages.lines); }), LibraryStop);
    EXPECT_NO_THROW(check_arithmetic_faults());
}

}  // namespace
}  // namespace sptrend

namespace sptrend {
namespace {

// A fault raised in a block on another thread reaches the caller's flags, and so its check,
// whether the blocks run side by side or in order; blocks that raise nothing leave them clear.
TEST(ForBlocks, CarriesTheBlocksFlagsToTheCaller) {
    tbb::task_arena arena(4);
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "side by side" : "in order");
        arena.execute([&] {
            clear_arithmetic_faults();
            for_blocks(64, parallel, [](size_t b) {
                volatile double zero = 0.0;
                volatile double x = b == 37 ? 1.0 / zero : 1.0;
                (void)x;
            });
            EXPECT_THROW(check_arithmetic_faults(), MathError);
            for_blocks(64, parallel, [](size_t b) {
                volatile double x = static_cast<double>(b) + 1.0;
                (void)x;
            });
            EXPECT_NO_THROW(check_arithmetic_faults());
        });
    }
}

}  // namespace
}  // namespace sptrend
