// The probability that a multivariate normal vector leaves a symmetric box: the exact normal mass
// of the polygon that the box cuts from the plane of the two leading principal components,
// integrated over the other components on a shifted Richtmyer lattice, or Genz's separation of
// variables (with Genz and Bretz's reordering) on the same lattice, whichever converges faster.
#include "model/multivariate_normal.h"

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "model/normal_plane.h"
#include "model/special_functions.h"

namespace sptrend {

namespace {

using plane::closed_form_error;
using plane::largest_dimension;
using plane::plane_bound;
using plane::plane_factor;
using plane::plane_outside;
using plane::PlaneFactor;

// P(lo < Z < hi) for a standard normal Z, taken from whichever tails keep it accurate.
double interval_probability(double lo, double hi) {
    if (hi <= 0.0) return normal_lower_tail(hi) - normal_lower_tail(lo);
    if (lo >= 0.0) return normal_upper_tail(lo) - normal_upper_tail(hi);
    return 1.0 - normal_lower_tail(lo) - normal_upper_tail(hi);
}

// Acklam's rational approximation of the normal quantile, relative error below 1.2e-9.
double acklam_quantile(double p) {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01, -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    constexpr double low = 0.02425;
    if (p < low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p > 1.0 - low) return -acklam_quantile(1.0 - p);
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

double path_quantile(double p) {
    if (!(p > 0.0)) return -std::numeric_limits<double>::infinity();
    if (!(p < 1.0)) return std::numeric_limits<double>::infinity();
    return acklam_quantile(p);
}

// The box's order, its Cholesky factor in that order and the bounds, after Genz and Bretz's
// reordering: at each step the variable whose interval, given the expected values of the
// variables already placed, is the narrowest.
struct OrderedFactor {
    size_t K = 0;
    std::vector<double> L;  // lower triangle, row by row, K x K; L[i][i] == 0 for a determined variable
    std::vector<double> lo, hi;
};

// The conditional interval of variable j at step i: (a - s) / den and (b - s) / den.
struct Conditional {
    double s = 0.0;
    double den = 0.0;
};

Conditional conditional_of(const OrderedFactor& f, const std::vector<double>& cov, const std::vector<double>& y,
                           size_t i, size_t j) {
    const size_t K = f.K;
    Conditional c;
    double square = 0.0;
    for (size_t m = 0; m < i; ++m) {
        c.s += f.L[j * K + m] * y[m];
        square += f.L[j * K + m] * f.L[j * K + m];
    }
    const double left = cov[j * K + j] - square;
    c.den = left > 1e-12 ? std::sqrt(left) : 0.0;
    return c;
}

void swap_variables(OrderedFactor& f, std::vector<double>& cov, size_t i, size_t j) {
    if (i == j) return;
    const size_t K = f.K;
    for (size_t m = 0; m < K; ++m) std::swap(cov[i * K + m], cov[j * K + m]);
    for (size_t m = 0; m < K; ++m) std::swap(cov[m * K + i], cov[m * K + j]);
    for (size_t m = 0; m < i; ++m) std::swap(f.L[i * K + m], f.L[j * K + m]);
    std::swap(f.lo[i], f.lo[j]);
    std::swap(f.hi[i], f.hi[j]);
}

OrderedFactor ordered_factor(std::span<const double> correlation, size_t K, double level) {
    OrderedFactor f;
    f.K = K;
    f.L.assign(K * K, 0.0);
    f.lo.assign(K, -level);
    f.hi.assign(K, level);
    std::vector<double> cov(correlation.begin(), correlation.end());
    std::vector<double> y(K, 0.0);
    for (size_t i = 0; i < K; ++i) {
        size_t best = i;
        double narrowest = std::numeric_limits<double>::infinity();
        for (size_t j = i; j < K; ++j) {
            const Conditional c = conditional_of(f, cov, y, i, j);
            // A determined variable goes last: it adds no width of its own.
            const double width = c.den > 0.0 ? interval_probability((f.lo[j] - c.s) / c.den, (f.hi[j] - c.s) / c.den)
                                             : std::numeric_limits<double>::max();
            if (width < narrowest) {
                narrowest = width;
                best = j;
            }
        }
        swap_variables(f, cov, i, best);
        const Conditional c = conditional_of(f, cov, y, i, i);
        f.L[i * K + i] = c.den;
        if (c.den == 0.0) continue;
        for (size_t j = i + 1; j < K; ++j) {
            double sum = cov[j * K + i];
            for (size_t m = 0; m < i; ++m) sum -= f.L[j * K + m] * f.L[i * K + m];
            f.L[j * K + i] = sum / c.den;
        }
        // The expected value of the truncated variable, on which the next choice is conditioned.
        const double a = (f.lo[i] - c.s) / c.den, b = (f.hi[i] - c.s) / c.den;
        const double mass = interval_probability(a, b);
        const double density = [](double z) { return std::isfinite(z) ? std::exp(-0.5 * z * z) : 0.0; }(a) -
                               [](double z) { return std::isfinite(z) ? std::exp(-0.5 * z * z) : 0.0; }(b);
        y[i] = mass > 0.0 ? density / (std::sqrt(2.0 * std::numbers::pi) * mass) : 0.5 * (a + b);
    }
    return f;
}

// One variable's conditional interval (lo, hi) in standard units: its tails, its width and the
// log of the width. Each tail once; the width from them, or from the nearer tails when the
// interval lies on one side of 0 (where 1 - tails would cancel).
struct Interval {
    double lo = 0.0, hi = 0.0, below = 0.0, inside = 1.0, log_inside = 0.0;
};

Interval interval_of(double lo, double hi) {
    Interval v{lo, hi, normal_lower_tail(lo), 0.0, 0.0};
    const double above = normal_upper_tail(hi);
    const double tail = v.below + above;
    v.inside = hi <= 0.0 ? normal_lower_tail(hi) - v.below : lo >= 0.0 ? normal_upper_tail(lo) - above : 1.0 - tail;
    v.log_inside = tail < 0.5 ? std::log1p(-tail) : std::log(v.inside);
    return v;
}

// The probability outside the box along the path that the point w of the unit cube fixes. The
// first variable's interval does not depend on the path: `first` holds it.
double outside_at(const OrderedFactor& f, const Interval& first, const double* w, double* y) {
    const size_t K = f.K;
    double log_inside = 0.0;
    for (size_t i = 0; i < K; ++i) {
        double s = 0.0;
        for (size_t m = 0; m < i; ++m) s += f.L[i * K + m] * y[m];
        const double den = f.L[i * K + i];
        y[i] = 0.0;
        if (den == 0.0) {
            if (!(f.lo[i] < s && s < f.hi[i])) return 1.0;
            continue;
        }
        const Interval v = i == 0 ? first : interval_of((f.lo[i] - s) / den, (f.hi[i] - s) / den);
        if (!(v.inside > 0.0)) return 1.0;
        log_inside += v.log_inside;
        if (i + 1 == K) break;
        // Drawn from the tail nearer the interval, so a narrow upper interval keeps its digits.
        // Acklam's quantile unrefined: its relative error of 1.2e-9 moves the path, not the
        // probability, by far less than the integration's error, at half the cost.
        y[i] = v.lo >= 0.0 ? -path_quantile(normal_upper_tail(v.lo) - w[i] * v.inside)
                           : path_quantile(v.below + w[i] * v.inside);
        if (!std::isfinite(y[i])) y[i] = std::clamp(y[i], v.lo, v.hi);
    }
    return -std::expm1(log_inside);
}

// The plane's integrand f less a control q in the other components z (standard normal, K - 2 of
// them) whose normal mean is known, so that the lattice integrates only f - q:
//   q(z) = f(0) + sum_i g_i(z_i) + I_1(z_0, z_1) + I_2(z_0, z_2),
// g_i the piecewise linear interpolant of f(t e_i) - f(0) on a grid of 1/8 sd, I_j the bilinear one
// of the interaction f(s e_0 + t e_j) - f(0) - g_0(s) - g_j(t) on a grid of 1/2 sd over [-6, 6]^2
// (I_2 where there are three remaining components or more: on veteran's five schemes it takes a
// sixth of the points away). The interpolants' means are sums of closed-form pieces over the grids' cells. f
// is even in z (the box is symmetric about 0, so the polygon at -z is the one at z turned by half a
// circle), so g_i is tabulated on t >= 0 and I_j on half its grid. The lattice's mean of f - q plus
// the mean of q is unbiased whatever q is, and the error over the shifts is that of f - q: q takes
// away the weight of the leading remaining components (the third to fifth, which carry most of
// f's variance). Secant cross terms z_i z_j for the other pairs saved no points on the references.
struct PlaneControl {
    static constexpr size_t nodes = 65, pair_nodes = 25;  // the tables on [0, 8] and [-6, 6]^2
    static constexpr double spacing = 0.125, pair_spacing = 0.5, pair_reach = 6.0;
    const PlaneFactor& plane;
    size_t d = 0;
    std::vector<double> table;  // d x nodes: f(t e_i) - f(0) at t = 0, spacing, ...
    // pair_nodes x pair_nodes for the pairs (0, 1) and, with three or more, (0, 2) of the remaining
    // components; none for one remaining component.
    std::vector<std::vector<double>> interaction;
    double at_zero = 0.0;
    double mean = 0.0;  // of q

    // Each table's entries on their own, so that they may run in any order.
    PlaneControl(const PlaneFactor& f, tbb::task_arena& arena) : plane(f), d(f.K - 2) {
        at_zero = at(0, 0.0, 0, 0.0);
        table.assign(d * nodes, 0.0);
        arena.execute([&] {
            tbb::parallel_for(size_t{0}, d * nodes, [&](size_t task) {
                table[task] = at(task / nodes, static_cast<double>(task % nodes) * spacing, 0, 0.0) - at_zero;
            });
        });
        mean = at_zero;
        for (size_t i = 0; i < d; ++i) mean += 2.0 * half_axis_mean(&table[i * nodes]);
        for (size_t j = 1; j < std::min<size_t>(d, 3); ++j) pair_table(arena, j);
    }

    // f at a e_i + b e_j.
    double at(size_t i, double a, size_t j, double b) const {
        std::vector<double> z(d, 0.0), offset(plane.K);
        z[i] += a;
        z[j] += b;
        return value(z.data(), offset.data());
    }

    // The interaction of the remaining components 0 and j on its grid, and its mean added to q's.
    void pair_table(tbb::task_arena& arena, size_t j) {
        const size_t size = pair_nodes * pair_nodes;
        std::vector<double>& g = interaction.emplace_back(size, 0.0);
        arena.execute([&] {
            tbb::parallel_for(size_t{0}, (size + 1) / 2, [&](size_t task) {
                const size_t row = task / pair_nodes, column = task % pair_nodes;
                const double s = -pair_reach + static_cast<double>(row) * pair_spacing;
                const double t = -pair_reach + static_cast<double>(column) * pair_spacing;
                g[task] = at(0, s, j, t) - at_zero - axis(0, s) - axis(j, t);
                g[size - 1 - task] = g[task];  // at (-s, -t)
            });
        });
        // E[B_m(z)] for the grid's hat functions B_m (the end ones constant beyond the grid).
        std::vector<double> hat(pair_nodes, 0.0);
        hat[0] = hat[pair_nodes - 1] = normal_upper_tail(pair_reach);
        for (size_t m = 0; m + 1 < pair_nodes; ++m) {
            const double a = -pair_reach + static_cast<double>(m) * pair_spacing, b = a + pair_spacing;
            const double mass = interval_probability(a, b), density = density_between(a, b);
            hat[m] += (b * mass - density) / pair_spacing;
            hat[m + 1] += (density - a * mass) / pair_spacing;
        }
        for (size_t m = 0; m < size; ++m) mean += g[m] * hat[m / pair_nodes] * hat[m % pair_nodes];
    }

    // phi(a) - phi(b), phi the standard normal density.
    static double density_between(double a, double b) {
        return (std::exp(-0.5 * a * a) - std::exp(-0.5 * b * b)) / std::sqrt(2.0 * std::numbers::pi);
    }

    // The normal mean of the interpolant over t >= 0 (the table's last value beyond its end).
    static double half_axis_mean(const double* g) {
        double sum = 0.0;
        for (size_t m = 0; m + 1 < nodes; ++m) {
            const double a = static_cast<double>(m) * spacing, b = a + spacing;
            const double slope = (g[m + 1] - g[m]) / spacing, intercept = g[m] - slope * a;
            sum += intercept * interval_probability(a, b) + slope * density_between(a, b);
        }
        return sum + g[nodes - 1] * normal_upper_tail(static_cast<double>(nodes - 1) * spacing);
    }

    // The cell of a grid with `count` nodes that holds u (in units of its spacing from its first
    // node, clamped to the grid) and the fraction r of the way across it.
    static size_t cell(double u, size_t count, double& r) {
        u = std::clamp(u, 0.0, static_cast<double>(count - 1));
        const size_t m = std::min(static_cast<size_t>(u), count - 2);
        r = u - static_cast<double>(m);
        return m;
    }

    double axis(size_t i, double t) const {
        double r = 0.0;
        const size_t m = cell(std::fabs(t) / spacing, nodes, r);
        return table[i * nodes + m] * (1.0 - r) + table[i * nodes + m + 1] * r;
    }

    double pair_value(const std::vector<double>& table_of_pair, double s, double t) const {
        double r = 0.0, c = 0.0;
        const size_t m = cell((s + pair_reach) / pair_spacing, pair_nodes, r);
        const size_t n = cell((t + pair_reach) / pair_spacing, pair_nodes, c);
        const double* g = &table_of_pair[m * pair_nodes + n];
        return (1 - r) * ((1 - c) * g[0] + c * g[1]) + r * ((1 - c) * g[pair_nodes] + c * g[pair_nodes + 1]);
    }

    // The mass outside the polygon at the other components z.
    double value(const double* z, double* offset) const {
        const size_t K = plane.K;
        std::fill(offset, offset + K, 0.0);
        for (size_t j = 2; j < K; ++j) {
            for (size_t k = 0; k < K; ++k) offset[k] += plane.A[k * K + j] * z[j - 2];
        }
        return plane_outside(plane, offset);
    }

    // f - q at the lattice's point w, the components drawn as normal quantiles.
    double residual(const double* w, double* offset) const {
        std::array<double, largest_dimension> z{};
        for (size_t j = 0; j < d; ++j) z[j] = std::clamp(path_quantile(w[j]), -plane_bound, plane_bound);
        double q = at_zero;
        for (size_t j = 0; j < interaction.size(); ++j) q += pair_value(interaction[j], z[0], z[j + 1]);
        for (size_t i = 0; i < d; ++i) q += axis(i, z[i]);
        return value(z.data(), offset) - q;
    }
};

// ---- The shifted lattice ----

constexpr std::array<double, 16> richtmyer_primes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
constexpr size_t shifts = 16;
constexpr size_t first_points = 128;
// A point of the plane's integrand costs about three of the sequence's (an Owen's T function per
// end of every edge against one normal tail per variable).
constexpr double plane_cost = 3.0;
// An integrand whose steepest step is narrower than this (in the lattice's normal units) can be
// missed by the first points of every shift alike, so that their agreement says nothing.
constexpr double smooth_enough = 0.1;
// The points a shift that such an integrand takes before its error is believed.
constexpr size_t steep_points = size_t{1} << 14;
constexpr size_t largest_points = size_t{1} << 19;
constexpr size_t points_per_chunk = 4096;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A Richtmyer lattice on [0, 1]^dims with a periodising tent transform and 16 random shifts from a
// fixed seed. extend() adds points up to `target` a shift; the new points of each shift go in chunks
// of a fixed size, each chunk summed in order by one task and the chunks added in order, so the sums
// do not depend on the threads. The integrand is called as f(w, scratch) with `scratch_size` doubles.
class ShiftedLattice {
public:
    ShiftedLattice(size_t dims, size_t scratch_size, tbb::task_arena& arena)
        : dims_(dims), scratch_size_(scratch_size), arena_(arena) {
        uint64_t state = 0x5EEDC0DE2026ULL;
        for (double& s : shift_of_) s = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;
        for (size_t j = 0; j < dims; ++j) generator_[j] = std::sqrt(richtmyer_primes[j]);
    }

    template <class Integrand>
    void extend(size_t target, const Integrand& f) {
        const size_t chunks = (target - done_ + points_per_chunk - 1) / points_per_chunk;
        std::vector<double> part(shifts * chunks, 0.0);
        arena_.execute([&] {
            tbb::parallel_for(size_t{0}, shifts * chunks, [&](size_t task) {
                const size_t s = task / chunks;
                const size_t first = done_ + 1 + (task % chunks) * points_per_chunk;
                const size_t last = std::min(target, first + points_per_chunk - 1);
                std::vector<double> w(std::max<size_t>(dims_, 1), 0.0), scratch(scratch_size_);
                double local = 0.0;
                for (size_t n = first; n <= last; ++n) {
                    for (size_t j = 0; j < dims_; ++j) {
                        double x = static_cast<double>(n) * generator_[j] + shift_of_[s * 16 + j];
                        x -= std::floor(x);
                        w[j] = std::fabs(2.0 * x - 1.0);
                    }
                    local += f(w.data(), scratch.data());
                }
                part[task] = local;
            });
        });
        for (size_t task = 0; task < shifts * chunks; ++task) sum_[task / chunks] += part[task];
        done_ = target;
    }

    size_t done() const { return done_; }
    double mean() const {
        double mean = 0.0;
        for (double v : sum_) mean += v / static_cast<double>(done_);
        return mean / static_cast<double>(shifts);
    }
    // Three standard errors of the mean over the shifts.
    double error() const {
        const double m = mean();
        double square = 0.0;
        for (double v : sum_) square += (v / static_cast<double>(done_) - m) * (v / static_cast<double>(done_) - m);
        return 3.0 * std::sqrt(square / static_cast<double>(shifts * (shifts - 1)));
    }

private:
    size_t dims_, scratch_size_;
    tbb::task_arena& arena_;
    std::array<double, 16> generator_{};
    std::array<double, shifts * 16> shift_of_{};
    std::array<double, shifts> sum_{};
    size_t done_ = 0;
};

// The narrowest step of the sequence's integrand: the smallest conditional sd (0 for a variable
// that the others determine).
double sequence_steepest(const OrderedFactor& f) {
    double narrowest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < f.K; ++i) narrowest = std::min(narrowest, f.L[i * f.K + i]);
    return narrowest;
}

// The narrowest step of the plane's integrand: an edge moves by |c_k . dz| / |b_k| when the other
// components move by dz (c_k the rest of row k), so a row with little of the plane in it moves its
// edge fast, and one with none makes the polygon jump between all and nothing.
double plane_steepest(const PlaneFactor& f) {
    double narrowest = std::numeric_limits<double>::infinity();
    const size_t K = f.K;
    for (size_t k = 0; k < K; ++k) {
        double rest = 0.0;
        for (size_t j = 2; j < K; ++j) rest += f.A[k * K + j] * f.A[k * K + j];
        const double in_plane = std::hypot(f.A[k * K], f.A[k * K + 1]);
        if (rest > 0.0) narrowest = std::min(narrowest, in_plane / std::sqrt(rest));
    }
    return narrowest;
}

// Adds points to the lattice until three standard errors are below `tolerance`, after at least
// `least_points` a shift, or 2^19 points a shift are spent. The error falls about as 1 / points on
// the smooth integrands, so each step goes to the points that this predicts with a tenth to spare,
// at least a quarter and at most twice as many as done (in steps of `first_points`): doubling alone
// overshoots by up to half of what is needed, and the lattice's points may stop anywhere.
template <class Integrand>
void integrate(ShiftedLattice& lattice, const Integrand& f, double tolerance, size_t least_points) {
    if (lattice.done() == 0) lattice.extend(first_points, f);
    while ((lattice.done() < least_points || !(lattice.error() < tolerance)) && lattice.done() < largest_points) {
        const size_t done = lattice.done();
        size_t target = 2 * done;
        if (done >= least_points) {
            const double predicted = 1.1 * static_cast<double>(done) * lattice.error() / tolerance;
            const double step =
                std::clamp(predicted, 1.25 * static_cast<double>(done), 2.0 * static_cast<double>(done));
            target = (static_cast<size_t>(step) + first_points - 1) / first_points * first_points;
        }
        lattice.extend(std::min(target, largest_points), f);
    }
}

}  // namespace

double normal_quantile(double p) {
    if (!(p > 0.0)) return p == 0.0 ? -std::numeric_limits<double>::infinity() : std::nan("");
    if (!(p < 1.0)) return p == 1.0 ? std::numeric_limits<double>::infinity() : std::nan("");
    double x = acklam_quantile(p);
    // Halley steps on Phi(x) - p, the residual from erfc so the far tails keep it: one is enough
    // where Acklam's approximation holds (p above 1e-20 or so), the far tails take a few more.
    for (int step = 0; step < 4; ++step) {
        const double e = normal_lower_tail(x) - p;
        const double u = e * std::sqrt(2.0 * std::numbers::pi) * std::exp(0.5 * x * x);
        const double change = u / (1.0 + 0.5 * x * u);
        x -= change;
        if (!(std::fabs(change) > 1e-15 * std::fabs(x)) || p > 1e-20) break;
    }
    return x;
}

BoxProbability normal_max_abs_tail(std::span<const double> correlation, size_t K, double level, double tolerance,
                                   int threads) {
    BoxProbability result;
    if (K == 0 || !(level > 0.0)) return result;  // outside = 1
    if (K > largest_dimension) {
        result.outside = std::nan("");
        return result;
    }
    if (K == 1) {
        result.outside = std::erfc(level / std::numbers::sqrt2);
        result.points = 1;
        result.method = BoxMethod::closed_form;
        return result;
    }
    const PlaneFactor plane = plane_factor(correlation, K, level);
    if (K == 2) {
        const double none[2] = {0.0, 0.0};
        result.outside = plane_outside(plane, none);
        result.error = closed_form_error;
        result.points = 1;
        result.method = BoxMethod::closed_form;
        return result;
    }
    // The components beyond the plane, drawn as normal quantiles of the lattice's point.
    const OrderedFactor sequential = ordered_factor(correlation, K, level);
    const Interval first_interval =
        sequential.L[0] > 0.0 ? interval_of(sequential.lo[0] / sequential.L[0], sequential.hi[0] / sequential.L[0])
                              : Interval{};
    auto sequential_integrand = [&sequential, &first_interval](const double* w, double* y) {
        return outside_at(sequential, first_interval, w, y);
    };
    tbb::task_arena arena(threads > 0 ? threads : tbb::info::default_concurrency());
    const PlaneControl control(plane, arena);
    auto plane_integrand = [&control](const double* w, double* offset) { return control.residual(w, offset); };
    ShiftedLattice on_plane(K - 2, K, arena), in_sequence(K - 1, K, arena);
    // When both integrands are smooth enough, both run on the first points and the one that reaches
    // a given error sooner goes on alone (the error falls about as 1 / points on these integrands,
    // so its time is the error times the cost of a point). Otherwise the smoother one is taken.
    const double plane_width = plane_steepest(plane), sequence_width = sequence_steepest(sequential);
    bool plane_first = plane_width >= sequence_width;
    size_t least_points = 0;
    if (plane_width >= smooth_enough && sequence_width >= smooth_enough) {
        on_plane.extend(first_points, plane_integrand);
        in_sequence.extend(first_points, sequential_integrand);
        plane_first = plane_cost * on_plane.error() <= in_sequence.error();
    } else if (std::max(plane_width, sequence_width) < smooth_enough) {
        least_points = steep_points;
    }
    ShiftedLattice& chosen = plane_first ? on_plane : in_sequence;
    if (plane_first) {
        integrate(on_plane, plane_integrand, tolerance, least_points);
    } else {
        integrate(in_sequence, sequential_integrand, tolerance, least_points);
    }
    result.outside = std::clamp(chosen.mean() + (plane_first ? control.mean : 0.0), 0.0, 1.0);
    result.error = chosen.error();
    result.points = shifts * (on_plane.done() + in_sequence.done());
    result.method = plane_first ? BoxMethod::plane : BoxMethod::sequential;
    return result;
}

}  // namespace sptrend
