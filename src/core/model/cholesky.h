// The one factorisation of symmetric matrices in the core: L L^T by columns, for the
// saddlepoint's Newton steps and determinants (a positive definite Hessian) and for the
// chi-square test of equal groups (a covariance that may be singular).
#pragma once

#include <cstddef>
#include <vector>

namespace sptrend {

// What a pivot at or below its floor does: end the factorisation, or drop its component.
enum class SmallPivot { fail, drop };

struct CholeskyFactor {
    size_t n = 0;
    std::vector<double> L;   // lower triangle by columns, n x n; a dropped column is 0
    std::vector<char> kept;  // whether each pivot was kept
    size_t rank = 0;         // the kept pivots
};

// The factor of the symmetric n-by-n matrix `a` (by columns; the lower triangle is read).
// Pivot k is a_kk less the squares of row k of L so far; it is kept when it is finite and
// above `floor` times a_kk (and a_kk > 0). Otherwise, under SmallPivot::fail, the result is
// false (with floor 0: the matrix is not positive definite in floating point); under
// SmallPivot::drop the column is set to 0 and its component leaves every later pivot, which
// gives the form of a generalised inverse when the matrix is singular.
bool cholesky(std::vector<double> a, size_t n, CholeskyFactor& factor, SmallPivot rule = SmallPivot::fail,
              double floor = 0.0);

// z = L^-1 y, with the components of dropped pivots 0.
std::vector<double> cholesky_forward(const CholeskyFactor& factor, std::vector<double> y);

// x = (L L^T)^-1 y, for a factor that kept every pivot.
std::vector<double> cholesky_solve(const CholeskyFactor& factor, std::vector<double> y);

// log det(L L^T) = 2 sum log L_kk: no overflow or underflow of the determinant itself.
double cholesky_log_determinant(const CholeskyFactor& factor);

// The factor of a small symmetric matrix in place, without allocation (n by n, by columns, the
// lower triangle read and written), for the many small blocks of a stratified saddlepoint;
// false when a pivot is not positive and finite.
bool cholesky_in_place(double* a, size_t n);

// y = (L L^T)^-1 y in place, for a factor from cholesky_in_place.
void cholesky_solve_in_place(const double* L, size_t n, double* y);

}  // namespace sptrend
