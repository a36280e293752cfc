/*
 * Factors a symmetric matrix into L L^T column by column, then solves with the factor by a forward
 * and a backward sweep. Both factorisations share the same pivot and column steps; one takes a
 * copy and can drop small pivots, the other overwrites the caller's array. Each column reads the
 * finished columns before it, so columns must be formed in ascending order.
 */
#include "model/cholesky.h"

#include <cmath>
#include <utility>

namespace sptrend {

namespace {

// Column k of the upper factor of the n by n matrix a (by columns, columns before k done): the
// pivot a_kk less the squares above it.
double pivot_of(const double* a, size_t n, size_t k) {
    double pivot = a[k * n + k];
    // For the columns {4, 2} and {2, 5}, column 0 becomes {2, 1}, so the pivot at k = 1 is 5 - 1 *
    // 1 = 4 and its root 2.
    for (size_t j = 0; j < k; ++j) pivot -= a[j * n + k] * a[j * n + k];
    return pivot;
}

// Row k of the factor right of the diagonal, once its diagonal entry `root` is set.
void factor_row(double* a, size_t n, size_t k, double root) {
    a[k * n + k] = root;
    for (size_t i = k + 1; i < n; ++i) {
        double entry = a[k * n + i];
        for (size_t j = 0; j < k; ++j) entry -= a[j * n + i] * a[j * n + k];
        a[k * n + i] = entry / root;
    }
}

}  // namespace

bool cholesky(std::vector<double> a, size_t n, CholeskyFactor& factor, SmallPivot rule, double floor) {
    std::vector<char> kept(n, 0);
    size_t rank = 0;
    for (size_t k = 0; k < n; ++k) {
        const double diagonal = a[k * n + k];
        const double pivot = pivot_of(a.data(), n, k);
        // The comparisons are negated so that a NaN pivot or diagonal also lands here.
        if (!(pivot > floor * diagonal) || !(diagonal > 0.0) || !std::isfinite(pivot)) {
            if (rule == SmallPivot::fail) return false;
            // Zeros from the diagonal down make this column subtract nothing from later pivots and
            // entries.
            for (size_t i = k; i < n; ++i) a[k * n + i] = 0.0;
            continue;
        }
        factor_row(a.data(), n, k, std::sqrt(pivot));
        kept[k] = 1;
        ++rank;
    }
    // Written only on success: a false return leaves the caller's factor as it was.
    factor.n = n;
    factor.L = std::move(a);
    factor.kept = std::move(kept);
    factor.rank = rank;
    return true;
}

std::vector<double> cholesky_forward(const CholeskyFactor& factor, std::vector<double> y) {
    const size_t n = factor.n;
    const std::vector<double>& L = factor.L;
    for (size_t i = 0; i < n; ++i) {
        if (!factor.kept[i]) {
            y[i] = 0.0;
            continue;
        }
        for (size_t j = 0; j < i; ++j) y[i] -= L[j * n + i] * y[j];
        y[i] /= L[i * n + i];
    }
    return y;
}

std::vector<double> cholesky_solve(const CholeskyFactor& factor, std::vector<double> y) {
    const size_t n = factor.n;
    const std::vector<double>& L = factor.L;
    y = cholesky_forward(factor, std::move(y));
    for (size_t i = n; i-- > 0;) {
        for (size_t j = i + 1; j < n; ++j) y[i] -= L[i * n + j] * y[j];
        // A dropped pivot has a zero diagonal here, hence the need for full rank.
        y[i] /= L[i * n + i];
    }
    return y;
}

double cholesky_log_determinant(const CholeskyFactor& factor) {
    double sum = 0.0;
    for (size_t k = 0; k < factor.n; ++k) sum += std::log(factor.L[k * factor.n + k]);
    return 2.0 * sum;
}

bool cholesky_in_place(double* a, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const double pivot = pivot_of(a, n, k);
        // On false, the columns before k are already overwritten.
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        factor_row(a, n, k, std::sqrt(pivot));
    }
    return true;
}

void cholesky_solve_in_place(const double* L, size_t n, double* y) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) y[i] -= L[j * n + i] * y[j];
        y[i] /= L[i * n + i];
    }
    // Solves L^T x = z from the last row up, as row i needs every later x.
    for (size_t i = n; i-- > 0;) {
        for (size_t j = i + 1; j < n; ++j) y[i] -= L[i * n + j] * y[j];
        y[i] /= L[i * n + i];
    }
}

}  // namespace sptrend
