// Genz's separation of variables for the probability that a multivariate normal vector leaves
// a box, with the variables reordered as Genz and Bretz do, on a shifted Richtmyer lattice.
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

namespace sptrend {

namespace {

double lower_tail(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }
double upper_tail_of(double z) { return 0.5 * std::erfc(z / std::numbers::sqrt2); }

// P(lo < Z < hi) for a standard normal Z, taken from whichever tails keep it accurate.
double interval_probability(double lo, double hi) {
    if (hi <= 0.0) return lower_tail(hi) - lower_tail(lo);
    if (lo >= 0.0) return upper_tail_of(lo) - upper_tail_of(hi);
    return 1.0 - lower_tail(lo) - upper_tail_of(hi);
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
    Interval v{lo, hi, lower_tail(lo), 0.0, 0.0};
    const double above = upper_tail_of(hi);
    const double tail = v.below + above;
    v.inside = hi <= 0.0 ? lower_tail(hi) - v.below : lo >= 0.0 ? upper_tail_of(lo) - above : 1.0 - tail;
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
        y[i] = v.lo >= 0.0 ? -path_quantile(upper_tail_of(v.lo) - w[i] * v.inside)
                           : path_quantile(v.below + w[i] * v.inside);
        if (!std::isfinite(y[i])) y[i] = std::clamp(y[i], v.lo, v.hi);
    }
    return -std::expm1(log_inside);
}

constexpr std::array<double, 16> richtmyer_primes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
constexpr size_t shifts = 16;
constexpr size_t largest_points = size_t{1} << 19;
constexpr size_t points_per_chunk = 4096;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

double normal_quantile(double p) {
    if (!(p > 0.0)) return p == 0.0 ? -std::numeric_limits<double>::infinity() : std::nan("");
    if (!(p < 1.0)) return p == 1.0 ? std::numeric_limits<double>::infinity() : std::nan("");
    double x = acklam_quantile(p);
    // Halley steps on Phi(x) - p, the residual from erfc so the far tails keep it: one is enough
    // where Acklam's approximation holds (p above 1e-20 or so), the far tails take a few more.
    for (int step = 0; step < 4; ++step) {
        const double e = lower_tail(x) - p;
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
    if (K - 1 > richtmyer_primes.size()) {
        result.outside = std::nan("");
        return result;
    }
    if (K == 1) {
        result.outside = std::erfc(level / std::numbers::sqrt2);
        result.points = 1;
        return result;
    }
    const OrderedFactor f = ordered_factor(correlation, K, level);
    const Interval first_interval = f.L[0] > 0.0 ? interval_of(f.lo[0] / f.L[0], f.hi[0] / f.L[0]) : Interval{};
    const size_t dims = std::min(K - 1, richtmyer_primes.size());
    std::array<double, 16> generator{};
    for (size_t j = 0; j < dims; ++j) generator[j] = std::sqrt(richtmyer_primes[j]);
    std::array<double, shifts * 16> shift_of{};
    uint64_t state = 0x5EEDC0DE2026ULL;
    for (double& s : shift_of) s = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;
    std::array<double, shifts> sum{};
    size_t done = 0;
    tbb::task_arena arena(threads > 0 ? threads : tbb::info::default_concurrency());
    for (size_t target = 512; target <= largest_points; target *= 2) {
        // The new points of each shift in chunks of a fixed size, each chunk summed in order by one
        // task and the chunks added in order, so the sums do not depend on the threads.
        const size_t chunks = (target - done + points_per_chunk - 1) / points_per_chunk;
        std::vector<double> part(shifts * chunks, 0.0);
        arena.execute([&] {
            tbb::parallel_for(size_t{0}, shifts * chunks, [&](size_t task) {
                const size_t s = task / chunks;
                const size_t first = done + 1 + (task % chunks) * points_per_chunk;
                const size_t last = std::min(target, first + points_per_chunk - 1);
                std::vector<double> y(K), w(K, 0.0);
                double local = 0.0;
                for (size_t n = first; n <= last; ++n) {
                    for (size_t j = 0; j < dims; ++j) {
                        double x = static_cast<double>(n) * generator[j] + shift_of[s * 16 + j];
                        x -= std::floor(x);
                        w[j] = std::fabs(2.0 * x - 1.0);
                    }
                    local += outside_at(f, first_interval, w.data(), y.data());
                }
                part[task] = local;
            });
        });
        for (size_t task = 0; task < shifts * chunks; ++task) sum[task / chunks] += part[task];
        done = target;
        double mean = 0.0;
        for (double v : sum) mean += v / static_cast<double>(done);
        mean /= static_cast<double>(shifts);
        double square = 0.0;
        for (double v : sum) square += (v / static_cast<double>(done) - mean) * (v / static_cast<double>(done) - mean);
        result.outside = std::clamp(mean, 0.0, 1.0);
        result.error = 3.0 * std::sqrt(square / static_cast<double>(shifts * (shifts - 1)));
        result.points = done * shifts;
        if (result.error < tolerance) break;
    }
    return result;
}

}  // namespace sptrend
