// The numerical library layer: matrix inverse, LU factors and determinant over LAPACK,
// an ascending sort, the normal distribution function, and the checked elementary
// functions with the floating-point fault checks. No other file knows LAPACK exists.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace sptrend {

// The faults that end a run through the math error report.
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
    int number;               // shown as M<number>
    const char* description;  // the text after "- "
};

// Every math error the program can report, with its number and description.
inline constexpr MathErrorEntry math_error_table[] = {
    {MathFault::sqrt_domain, 6101, "sqrt: DOMAIN error"},
    {MathFault::log_domain, 6102, "log: DOMAIN error"},
    {MathFault::log_singularity, 6103, "log: SING error"},
    {MathFault::exp_overflow, 6104, "exp: OVERFLOW error"},
    {MathFault::pow_domain, 6105, "**: DOMAIN error"},
    {MathFault::pow_singularity, 6106, "**: SING error"},
    {MathFault::pow_overflow, 6107, "**: OVERFLOW error"},
    {MathFault::invalid, 6201, "floating-point error: invalid"},
    {MathFault::divide_by_zero, 6202, "floating-point error: divide by zero"},
    {MathFault::overflow, 6203, "floating-point error: overflow"},
};

// Thrown when a math fault ends the run; the driver writes the report.
class MathError : public std::exception {
public:
    explicit MathError(MathFault fault) : fault_(fault) {}
    MathFault fault() const { return fault_; }
    int number() const;
    const char* description() const;
    const char* what() const noexcept override { return description(); }

private:
    MathFault fault_;
};

// Thrown after the library has shown a fatal or terminal message; the run ends
// through the stop message with exit status 1.
class LibraryStop : public std::exception {
public:
    const char* what() const noexcept override { return "numerical library stop"; }
};

// Where the library's messages go. Each message is one line whose first character is
// the console's line-control blank. The default writes to standard output.
using LibraryMessageSink = std::function<void(const std::string& line)>;
void set_library_message_sink(LibraryMessageSink sink);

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

// Shows the library's fatal "matrix is singular" message for `routine` and stops the run.
[[noreturn]] void report_singular_matrix(const char* routine);

// AINV = inverse of the n-by-n matrix A (column-major); A is not changed. A zero pivot is
// fatal; a reciprocal 1-norm condition estimate at most the machine epsilon draws a warning.
void DLINRG(int n, const double* a, int lda, double* ainv, int ldainv);
// LU factors of A with partial pivoting into FAC, pivot rows (1-based) into IPVT; A unchanged.
void DLFTRG(int n, const double* a, int lda, double* fac, int ldfac, int32_t* ipvt);
// Determinant from the LU factors as DET1 * 10^DET2 with 1 <= |DET1| < 10 (or DET1 = 0).
void DLFDRG(int n, const double* fac, int ldfac, const int32_t* ipvt, double& det1, double& det2);
// RB = RA sorted ascending; IPERM (1..n on entry) is moved along with the values.
void DSVRGP(int n, const double* ra, double* rb, int32_t* iperm);
// The standard normal distribution function, 0.5 erfc(-x / sqrt(2)).
double DNORDF(double x);

}  // namespace sptrend
