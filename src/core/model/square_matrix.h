// The G-by-G matrices of both arithmetics: the null covariance of the group sums and the
// trend coefficients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sptrend {

// A G-by-G matrix of 8-byte reals, stored by columns; (g, h) are 1-based.
struct SquareMatrix {
    explicit SquareMatrix(int32_t order = 0)
        : order(order), values(static_cast<size_t>(order) * static_cast<size_t>(order), 0.0) {}
    double& operator()(int32_t g, int32_t h) {
        return values[static_cast<size_t>(h - 1) * static_cast<size_t>(order) + static_cast<size_t>(g - 1)];
    }
    double operator()(int32_t g, int32_t h) const {
        return values[static_cast<size_t>(h - 1) * static_cast<size_t>(order) + static_cast<size_t>(g - 1)];
    }
    double* data() { return values.data(); }
    const double* data() const { return values.data(); }
    int32_t order;
    std::vector<double> values;
};

// The trend coefficients: A(g, 1) = g - 1, every other entry 0.
inline SquareMatrix build_trend_matrix(int32_t G) {
    SquareMatrix a(G);
    for (int32_t g = 2; g <= G; ++g) a(g, 1) = static_cast<double>(g - 1);
    return a;
}

}  // namespace sptrend
