// The exact standard normal mass outside the convex polygon that a symmetric box cuts from the
// plane of a correlation matrix's two leading principal components, given the other components.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sptrend::plane {

// The error reported for the closed form of two variables: at most eight edges of two Owen's T
// terms each, every one within a relative 1e-12 of at most 1/4.
inline constexpr double closed_form_error = 1e-11;
inline constexpr size_t largest_dimension = 17;
// The polygon starts as this square: its mass outside is below 1e-300.
inline constexpr double plane_bound = 40.0;

struct PlaneFactor {
    size_t K = 0;
    double level = 0.0;
    std::vector<double> A;  // K x K row by row, columns by decreasing eigenvalue
};

// R = A A' with A's columns the eigenvectors times the square roots of their eigenvalues, in
// decreasing order (cyclic Jacobi: the same operations, so the same bits, on every run).
PlaneFactor plane_factor(std::span<const double> correlation, size_t K, double level);

// Owen's T(h, a) for h >= 0 and 0 <= a <= 1.
double owen_t_unit(double h, double a);

// The standard normal mass outside {|b_k . x + offset_k| < level} in the leading plane (b_k the
// first two entries of row k of A; offset has K entries).
double plane_outside(const PlaneFactor& f, const double* offset);

}  // namespace sptrend::plane
