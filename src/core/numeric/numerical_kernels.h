// The numerical library layer: matrix inverse, LU factors and determinant over LAPACK,
// an ascending sort, the normal distribution function, and the checked elementary
// functions with the floating-point fault checks. No other file knows LAPACK exists.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace sptrend {

// The faults that end a computation as a math error; a front end reports them in its own
// format.
enum class MathFault {
    sqrt_domain,
    log_domain,
    log_singularity,
    exp_overflow,
    pow_domain,
    pow_singularity,
    pow_overflow,
    invalid,
    divide_by_zero,
    overflow,
};

struct MathErrorEntry {
    MathFault fault;
    const char* description;  // plain text: the function and the fault
};

// Every math error, with its description, at its fault's value.
inline constexpr std::array<MathErrorEntry, 10> math_error_table = {{
    {MathFault::sqrt_domain, "sqrt: DOMAIN error"},
    {MathFault::log_domain, "log: DOMAIN error"},
    {MathFault::log_singularity, "log: SING error"},
    {MathFault::exp_overflow, "exp: OVERFLOW error"},
    {MathFault::pow_domain, "**: DOMAIN error"},
    {MathFault::pow_singularity, "**: SING error"},
    {MathFault::pow_overflow, "**: OVERFLOW error"},
    {MathFault::invalid, "floating-point error: invalid"},
    {MathFault::divide_by_zero, "floating-point error: divide by zero"},
    {MathFault::overflow, "floating-point error: overflow"},
}};
static_assert(math_error_table.size() == static_cast<size_t>(MathFault::overflow) + 1);
static_assert([] {
    for (size_t k = 0; k < math_error_table.size(); ++k) {
        if (static_cast<size_t>(math_error_table[k].fault) != k) return false;
    }
    return true;
}());

// Thrown when a math fault ends the computation; the front end reports it.
class MathError : public std::exception {
public:
    explicit MathError(MathFault fault) : fault_(fault) {}
    MathFault fault() const { return fault_; }
    const char* description() const;
    const char* what() const noexcept override { return description(); }

private:
    MathFault fault_;
};

// The library's messages of one computation in the order they arose, each one line of plain
// text ("*** WARNING ERROR 1 from DLINRG.  ..."); a front end frames them as it shows them.
using LibraryMessages = std::vector<std::string>;

// Thrown with the library's fatal or terminal message; the computation ends there.
class LibraryStop : public std::exception {
public:
    explicit LibraryStop(std::string message) : message_(std::move(message)) {}
    // The message line, plain text.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Clears the invalid, divide-by-zero and overflow flags of the floating-point environment.
void clear_arithmetic_faults();
// Ends the run with a math error if any of those flags is raised since the last clear.
void check_arithmetic_faults();

// Checked elementary functions of 8-byte reals.
double checked_sqrt(double x);
double checked_log(double x);
// Above log(DBL_MAX) = 709.78... the exponential would exceed the largest 8-byte real.
inline constexpr double exp_largest_argument = 709.782712893383973096;
// Inline: the saddlepoint sweeps call it on the order of N G^2 times per Newton pass.
inline double checked_exp(double x) {
    if (x > exp_largest_argument) throw MathError(MathFault::exp_overflow);
    const double result = std::exp(x);
    if (std::isinf(result)) throw MathError(MathFault::exp_overflow);
    return result;
}
double checked_pow(double x, double y);
// |a| with the sign of b; b = +0 and b = -0 both give +|a|.
double sign_transfer(double a, double b);

// Throws the library's fatal "matrix is singular" stop for `routine`.
[[noreturn]] void report_singular_matrix(const char* routine);

// AINV = inverse of the n-by-n matrix A (column-major); A is not changed. A zero pivot is
// fatal; a reciprocal 1-norm condition estimate at most the machine epsilon adds a warning
// to `messages`.
void DLINRG(int n, const double* a, int lda, double* ainv, int ldainv, LibraryMessages& messages);
// LU factors of A with partial pivoting into FAC, pivot rows (1-based) into IPVT; A unchanged.
void DLFTRG(int n, const double* a, int lda, double* fac, int ldfac, int32_t* ipvt);
// Determinant from the LU factors as DET1 * 10^DET2 with 1 <= |DET1| < 10 (or DET1 = 0).
void DLFDRG(int n, const double* fac, int ldfac, const int32_t* ipvt, double& det1, double& det2);
// RB = RA sorted ascending; IPERM (1..n on entry) is moved along with the values.
void DSVRGP(int n, const double* ra, double* rb, int32_t* iperm);
// The standard normal distribution function, 0.5 erfc(-x / sqrt(2)).
double DNORDF(double x);

}  // namespace sptrend
