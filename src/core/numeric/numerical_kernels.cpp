#include "numeric/numerical_kernels.h"

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

extern "C" {
// LAPACK's Fortran entry points (gfortran calling convention: hidden string lengths last).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void dgecon_(const char* norm, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, size_t norm_len);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda, double* work,
               size_t norm_len);
}

namespace sptrend {

namespace {

constexpr int trapped_faults = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

enum class MessageType { warning, fatal, terminal };

std::string library_message(MessageType type, int code, const char* routine, const std::string& text) {
    const char* kind = type == MessageType::warning ? "WARNING" : type == MessageType::fatal ? "FATAL" : "TERMINAL";
    return std::string("*** ") + kind + " ERROR " + std::to_string(code) + " from " + routine + ".  " + text;
}

// LAPACK may raise flags internally (an overflow in a scaling probe, an inexact result);
// those are not faults of the program, so the caller's flags are restored afterwards.
class SavedArithmeticFlags {
public:
    SavedArithmeticFlags() { std::fegetexceptflag(&flags_, FE_ALL_EXCEPT); }
    ~SavedArithmeticFlags() { std::fesetexceptflag(&flags_, FE_ALL_EXCEPT); }
    SavedArithmeticFlags(const SavedArithmeticFlags&) = delete;
    SavedArithmeticFlags& operator=(const SavedArithmeticFlags&) = delete;

private:
    std::fexcept_t flags_;
};

void require_positive_order(int n, const char* routine) {
    if (n < 1) {
        throw LibraryStop(
            library_message(MessageType::terminal, 1, routine,
                            "The order of the matrix must be positive while N = " + std::to_string(n) + " is given."));
    }
}

// A result the library returns with an infinity or NaN in it would carry the fault on
// silently; it is the overflow of the computation that produced it.
void require_finite(const double* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) throw MathError(MathFault::overflow);
    }
}

// Copies A into FAC and factorises it; returns false on a pivot at most the smallest
// normal number in magnitude (the matrix is singular to working precision).
bool factorise(int n, const double* a, int lda, double* fac, int ldfac, int* ipvt) {
    for (int j = 0; j < n; ++j) {
        std::copy_n(a + static_cast<size_t>(j) * lda, n, fac + static_cast<size_t>(j) * ldfac);
    }
    int info = 0;
    {
        SavedArithmeticFlags saved;
        dgetrf_(&n, &n, fac, &ldfac, ipvt, &info);
    }
    if (info < 0) return false;
    for (int i = 0; i < n; ++i) {
        if (!(std::fabs(fac[static_cast<size_t>(i) * ldfac + i]) > DBL_MIN)) return false;
    }
    return true;
}

}  // namespace

const char* MathError::description() const { return math_error_table[static_cast<size_t>(fault_)].description; }

void clear_arithmetic_faults() { std::feclearexcept(trapped_faults); }

void check_arithmetic_faults() {
    int raised = std::fetestexcept(trapped_faults);
    if (raised == 0) return;
    std::feclearexcept(trapped_faults);
    if (raised & FE_INVALID) throw MathError(MathFault::invalid);
    if (raised & FE_DIVBYZERO) throw MathError(MathFault::divide_by_zero);
    throw MathError(MathFault::overflow);
}

double checked_sqrt(double x) {
    if (x < 0.0) throw MathError(MathFault::sqrt_domain);
    return std::sqrt(x);
}

double checked_log(double x) {
    if (x < 0.0) throw MathError(MathFault::log_domain);
    if (x == 0.0) throw MathError(MathFault::log_singularity);
    return std::log(x);
}

double checked_pow(double x, double y) {
    if (x < 0.0 && std::trunc(y) != y) throw MathError(MathFault::pow_domain);
    if (x == 0.0 && y < 0.0) throw MathError(MathFault::pow_singularity);
    double result = std::pow(x, y);
    if (std::isinf(result) && std::isfinite(x) && std::isfinite(y)) throw MathError(MathFault::pow_overflow);
    return result;
}

double sign_transfer(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

void report_singular_matrix(const char* routine) {
    throw LibraryStop(library_message(MessageType::fatal, 2, routine,
                                      "The input matrix is singular.  Some of the diagonal elements of the upper "
                                      "triangular matrix U of the LU factorization are close to zero."));
}

void DLINRG(int n, const double* a, int lda, double* ainv, int ldainv, LibraryMessages& messages) {
    require_positive_order(n, "DLINRG");
    std::vector<int> pivots(static_cast<size_t>(n));
    if (!factorise(n, a, lda, ainv, ldainv, pivots.data())) report_singular_matrix("DLINRG");

    double rcond = 0.0;
    int info = 0;
    {
        SavedArithmeticFlags saved;
        const char norm = '1';
        std::vector<double> work(static_cast<size_t>(4) * n);
        std::vector<int> iwork(static_cast<size_t>(n));
        double anorm = dlange_(&norm, &n, &n, a, &lda, work.data(), 1);
        dgecon_(&norm, &n, ainv, &ldainv, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
        int lwork = -1;
        double optimal = 0.0;
        dgetri_(&n, ainv, &ldainv, pivots.data(), &optimal, &lwork, &info);
        lwork = std::max(n, static_cast<int>(optimal));
        std::vector<double> inverse_work(static_cast<size_t>(lwork));
        dgetri_(&n, ainv, &ldainv, pivots.data(), inverse_work.data(), &lwork, &info);
    }
    if (info > 0) report_singular_matrix("DLINRG");
    if (rcond <= DBL_EPSILON) {
        char value[32];
        std::snprintf(value, sizeof value, "%.6E", rcond);
        messages.push_back(library_message(MessageType::warning, 1, "DLINRG",
                                           std::string("The matrix is too ill-conditioned. An estimate of the "
                                                       "reciprocal of its L1 condition number is RCOND = ") +
                                               value + ".  The inverse might not be accurate."));
    }
    for (int j = 0; j < n; ++j) require_finite(ainv + static_cast<size_t>(j) * ldainv, static_cast<size_t>(n));
}

void DLFTRG(int n, const double* a, int lda, double* fac, int ldfac, int32_t* ipvt) {
    require_positive_order(n, "DLFTRG");
    static_assert(sizeof(int) == sizeof(int32_t));
    if (!factorise(n, a, lda, fac, ldfac, reinterpret_cast<int*>(ipvt))) report_singular_matrix("DLFTRG");
}

void DLFDRG(int n, const double* fac, int ldfac, const int32_t* ipvt, double& det1, double& det2) {
    require_positive_order(n, "DLFDRG");
    // The mantissa is kept between 1 and 10 after every factor, so a determinant far
    // outside the range of an 8-byte real is still represented exactly enough.
    det1 = 1.0;
    det2 = 0.0;
    for (int i = 0; i < n; ++i) {
        if (ipvt[i] != i + 1) det1 = -det1;
        det1 = det1 * fac[static_cast<size_t>(i) * ldfac + i];
        if (det1 == 0.0) break;
        while (std::fabs(det1) < 1.0) {
            det1 = det1 * 10.0;
            det2 = det2 - 1.0;
        }
        while (std::fabs(det1) >= 10.0) {
            det1 = det1 * 0.1;
            det2 = det2 + 1.0;
        }
    }
}

namespace {

// An unsigned key whose order is the order of the doubles: the sign bit flipped for
// positive values, every bit flipped for negative ones. -0 sorts just before +0,
// which compare equal, so either order is ascending.
uint64_t sort_key(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & (uint64_t{1} << 63)) ? ~bits : bits | (uint64_t{1} << 63);
}

// Stable least-significant-digit radix sort of (key, position) by key, 16 bits a pass:
// linear in n, where a comparison sort of a million scores per pass costs more than the
// rest of the pass outside the saddlepoint iteration.
void radix_sort(std::vector<uint64_t>& key, std::vector<int32_t>& position) {
    const size_t n = key.size();
    std::vector<uint64_t> key_out(n);
    std::vector<int32_t> position_out(n);
    std::vector<size_t> count(size_t{1} << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t k : key) ++count[(k >> shift) & 0xffff];
        if (count[(key[0] >> shift) & 0xffff] == n) continue;  // every key has this digit
        size_t total = 0;
        for (auto& c : count) total += std::exchange(c, total);
        for (size_t i = 0; i < n; ++i) {
            const size_t slot = count[(key[i] >> shift) & 0xffff]++;
            key_out[slot] = key[i];
            position_out[slot] = position[i];
        }
        key.swap(key_out);
        position.swap(position_out);
    }
}

}  // namespace

void DSVRGP(int n, const double* ra, double* rb, int32_t* iperm) {
    require_positive_order(n, "DSVRGP");
    const size_t count = static_cast<size_t>(n);
    std::vector<int32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    if (count < 4096) {
        std::stable_sort(order.begin(), order.end(), [ra](int32_t x, int32_t y) { return ra[x] < ra[y]; });
    } else {
        std::vector<uint64_t> key(count);
        for (size_t i = 0; i < count; ++i) key[i] = sort_key(ra[i]);
        radix_sort(key, order);
    }
    std::vector<int32_t> moved(iperm, iperm + n);
    for (size_t i = 0; i < count; ++i) {
        rb[i] = ra[order[i]];
        iperm[i] = moved[static_cast<size_t>(order[i])];
    }
}

double DNORDF(double x) {
    // Far in the lower tail erfc underflows to a subnormal or 0; underflow is not a fault.
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

}  // namespace sptrend
