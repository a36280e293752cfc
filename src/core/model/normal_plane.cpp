#include "model/normal_plane.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "model/special_functions.h"

#if defined(SPTREND_HAVE_SLEEF) && (defined(__AVX2__) || defined(__SSE2__))
#include <immintrin.h>
#include <sleef.h>
#endif

namespace sptrend::plane {

namespace {

// With R = V diag(lambda) V' and A = V diag(sqrt(lambda)) (columns in decreasing lambda), Z = A X
// for X standard normal. Given the other components x_3..x_K, the box |Z_k| < level is the convex
// polygon |b_k . (x_1, x_2) + r_k| < level in the plane of the two leading ones (b_k the first
// two entries of row k of A, r_k the rest of the row times x_3..x_K), and its standard normal
// measure has a closed form through Owen's T function. What is left to integrate is the
// components of small variance: on the strongly correlated schemes the polygon moves little with
// them, so the lattice needs few points, where the sequential conditioning below meets a steep
// step at every nearly determined variable.

// The eigenvalues and eigenvectors (columns, row by row K x K) of a symmetric matrix by cyclic
// Jacobi rotations: a fixed sequence of operations, so the result is the same on every run.
void symmetric_eigen(std::vector<double> a, size_t K, std::vector<double>& value, std::vector<double>& vectors) {
    vectors.assign(K * K, 0.0);
    for (size_t i = 0; i < K; ++i) vectors[i * K + i] = 1.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0, diagonal = 0.0;
        for (size_t i = 0; i < K; ++i) {
            diagonal += a[i * K + i] * a[i * K + i];
            for (size_t j = i + 1; j < K; ++j) off += a[i * K + j] * a[i * K + j];
        }
        if (!(off > 1e-36 * diagonal)) break;
        for (size_t p = 0; p < K; ++p) {
            for (size_t q = p + 1; q < K; ++q) {
                const double apq = a[p * K + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * K + q] - a[p * K + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
                auto rotate = [&](double& x, double& y) {
                    const double u = x, v = y;
                    x = c * u - sn * v;
                    y = sn * u + c * v;
                };
                for (size_t k = 0; k < K; ++k) rotate(a[k * K + p], a[k * K + q]);
                for (size_t k = 0; k < K; ++k) rotate(a[p * K + k], a[q * K + k]);
                for (size_t k = 0; k < K; ++k) rotate(vectors[k * K + p], vectors[k * K + q]);
            }
        }
    }
    value.resize(K);
    for (size_t i = 0; i < K; ++i) value[i] = a[i * K + i];
}

}  // namespace

PlaneFactor plane_factor(std::span<const double> correlation, size_t K, double level) {
    std::vector<double> value, vectors;
    symmetric_eigen(std::vector<double>(correlation.begin(), correlation.end()), K, value, vectors);
    std::vector<size_t> order(K);
    for (size_t j = 0; j < K; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return value[x] > value[y]; });
    PlaneFactor f{K, level, std::vector<double>(K * K)};
    for (size_t k = 0; k < K; ++k) {
        for (size_t j = 0; j < K; ++j)
            f.A[k * K + j] = vectors[k * K + order[j]] * std::sqrt(std::max(0.0, value[order[j]]));
    }
    return f;
}

namespace {

// Gauss-Legendre rules of 7, 9, 10 and 12 nodes on [0, 1].
struct UnitLegendre {
    static constexpr std::array<size_t, 4> sizes = {7, 9, 10, 12};
    std::array<std::array<double, 12>, 4> x{}, w{};
    UnitLegendre() {
        for (size_t r = 0; r < sizes.size(); ++r) {
            const size_t n = sizes[r];
            for (size_t i = 0; i < n; ++i) {
                double z =
                    std::cos(std::numbers::pi * (static_cast<double>(i) + 0.75) / (static_cast<double>(n) + 0.5));
                double derivative = 1.0;
                for (int step = 0; step < 100; ++step) {
                    double p0 = 1.0, p1 = z;
                    for (size_t k = 2; k <= n; ++k) {
                        const double kd = static_cast<double>(k);
                        const double p2 = ((2.0 * kd - 1.0) * z * p1 - (kd - 1.0) * p0) / kd;
                        p0 = p1;
                        p1 = p2;
                    }
                    derivative = static_cast<double>(n) * (z * p1 - p0) / (z * z - 1.0);
                    const double change = p1 / derivative;
                    z -= change;
                    if (std::fabs(change) < 1e-16) break;
                }
                x[r][i] = 0.5 * (1.0 + z);
                w[r][i] = 1.0 / ((1.0 - z * z) * derivative * derivative);
            }
        }
    }
};

}  // namespace

namespace {

// v[k] = exp(v[k]) for k < count (and up to the next multiple of 4), by SLEEF's vector exponential
// (1 ulp) where the build has it, in a scalar loop otherwise: Owen's T spends most of its time in
// its nodes' exponentials.
constexpr size_t exp_lanes = 16;

void exp_in_place(double (&v)[exp_lanes], size_t count) {
#if defined(SPTREND_HAVE_SLEEF) && defined(__AVX2__)
    for (size_t k = 0; k < count; k += 4) _mm256_storeu_pd(v + k, Sleef_expd4_u10(_mm256_loadu_pd(v + k)));
#elif defined(SPTREND_HAVE_SLEEF) && defined(__SSE2__)
    for (size_t k = 0; k < count; k += 2) _mm_storeu_pd(v + k, Sleef_expd2_u10(_mm_loadu_pd(v + k)));
#else
    for (size_t k = 0; k < count; ++k) v[k] = std::exp(v[k]);
#endif
}

// Gauss-Legendre nodes squared, for the integrand's x^2.
struct SquaredNodes {
    std::array<std::array<double, 12>, 4> x2{}, w{};
    SquaredNodes() {
        const UnitLegendre rule;
        for (size_t r = 0; r < UnitLegendre::sizes.size(); ++r) {
            for (size_t i = 0; i < UnitLegendre::sizes[r]; ++i) {
                x2[r][i] = rule.x[r][i] * rule.x[r][i];
                w[r][i] = rule.w[r][i];
            }
        }
    }
};

const SquaredNodes squared_nodes;

}  // namespace

// Owen's T(h, a) = (1 / 2 pi) int_0^a exp(-h^2 (1 + x^2) / 2) / (1 + x^2) dx for 0 <= a <= 1, by
// Gauss-Legendre with the nodes that a and h a ask for (the integrand's poles at +-i / a and its
// width 1 / (h a)). Against 80 nodes on a grid of h up to 37 and a in (0, 1]: 10 nodes are within a
// relative 9e-13 for h a <= 2; 12 within 8e-13 for h a <= 4 and 1e-16 absolute everywhere. Against
// 40 nodes, 7 are within 2e-14 for a <= 1/4, h a <= 1 and 9 within 3e-14 for a <= 1/2, h a <= 2.
double owen_t_unit(double h, double a) {
    if (a == 0.0) return 0.0;
    const double ha = h * a;
    const size_t r = a <= 0.25 && ha <= 1.0 ? 0 : a <= 0.5 && ha <= 2.0 ? 1 : ha <= 2.0 ? 2 : 3;
    const double c = 0.5 * ha * ha;
    const auto& x2 = squared_nodes.x2[r];
    const auto& w = squared_nodes.w[r];
    const double a2 = a * a;
    const size_t nodes = UnitLegendre::sizes[r];
    static_assert(UnitLegendre::sizes.back() < exp_lanes);
    double v[exp_lanes] = {};
    for (size_t i = 0; i < nodes; ++i) v[i] = -c * x2[i];
    v[nodes] = -0.5 * h * h;  // the outer factor's
    exp_in_place(v, nodes + 1);
    double sum = 0.0;
    for (size_t i = 0; i < nodes; ++i) sum += w[i] * v[i] / (1.0 + a2 * x2[i]);
    const double outer = v[nodes];
    return outer * sum * a / (2.0 * std::numbers::pi);
}

namespace {

// T(d, s / d) for d >= 0, by T(h, a) = G(h) / 2 + G(a h) / 2 - G(h) G(a h) - T(a h, 1 / a) when
// a > 1 (G the upper normal tail), so that no argument exceeds 1 and d = 0 is no special case.
// tail_of_d keeps G(d) for the edge's other end (negative until it is computed).
double edge_tail(double d, double s, double& tail_of_d) {
    const double as = std::fabs(s);
    double t = 0.0;
    if (as <= d) {
        t = owen_t_unit(d, as / d);
    } else {
        if (tail_of_d < 0.0) tail_of_d = normal_upper_tail(d);
        const double gd = tail_of_d, gs = normal_upper_tail(as);
        t = 0.5 * gd + 0.5 * gs - gd * gs - owen_t_unit(as, d / as);
    }
    return s < 0.0 ? -t : t;
}

struct Point {
    double x = 0.0, y = 0.0;
};

using Polygon = std::array<Point, 4 + 2 * largest_dimension>;

// Keeps the part of the convex polygon (n vertices, counter-clockwise) where a x + b y <= c.
size_t clip(const Polygon& in, size_t n, double a, double b, double c, Polygon& out) {
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        const Point p = in[i], q = in[i + 1 == n ? 0 : i + 1];
        const double fp = a * p.x + b * p.y - c, fq = a * q.x + b * q.y - c;
        if (fp <= 0.0) out[m++] = p;
        if ((fp < 0.0 && fq > 0.0) || (fp > 0.0 && fq < 0.0)) {
            const double t = fp / (fp - fq);
            out[m++] = {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
        }
    }
    return m;
}

}  // namespace

// The standard normal mass outside the polygon {|b_k . x + offset_k| < level}. Each edge at signed
// distance d from the origin, its ends at s_1 < s_2 along it, holds T(|d|, s_2/|d|) - T(|d|, s_1/|d|)
// of mass in its angle beyond the edge; with the origin inside, the mass outside is the sum of these
// positive terms (so a small one keeps its relative accuracy); with the origin outside, the inside is
// the sum over the edges that face the origin less the others. An edge farther than 8.5 holds less
// than 1e-17 and is left out.
double plane_outside(const PlaneFactor& f, const double* offset) {
    Polygon polygon{}, next{};
    polygon[0] = {-plane_bound, -plane_bound};
    polygon[1] = {plane_bound, -plane_bound};
    polygon[2] = {plane_bound, plane_bound};
    polygon[3] = {-plane_bound, plane_bound};
    size_t n = 4;
    const size_t K = f.K;
    for (size_t k = 0; k < K && n >= 3; ++k) {
        const double a = f.A[k * K], b = f.A[k * K + 1];
        n = clip(polygon, n, a, b, f.level - offset[k], next);
        if (n < 3) break;
        n = clip(next, n, -a, -b, f.level + offset[k], polygon);
    }
    if (n < 3) return 1.0;
    double facing_away = 0.0, facing = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const Point p = polygon[i], q = polygon[i + 1 == n ? 0 : i + 1];
        const double ex = q.x - p.x, ey = q.y - p.y, length = std::hypot(ex, ey);
        if (!(length > 0.0)) continue;
        const double ux = ex / length, uy = ey / length;
        const double d = uy * p.x - ux * p.y;  // along the outward normal (uy, -ux)
        if (std::fabs(d) > 8.5) continue;
        double tail_of_d = -1.0;  // G(|d|), once for both ends when they ask for it
        const double end = edge_tail(std::fabs(d), ux * q.x + uy * q.y, tail_of_d);
        const double mass = std::fabs(end - edge_tail(std::fabs(d), ux * p.x + uy * p.y, tail_of_d));
        (d >= 0.0 ? facing_away : facing) += mass;
    }
    if (facing == 0.0) return std::min(1.0, facing_away);
    return std::clamp(1.0 - (facing - facing_away), 0.0, 1.0);
}

}  // namespace sptrend::plane
