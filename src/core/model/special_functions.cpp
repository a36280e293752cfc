#include "model/special_functions.h"

#include <math.h>  // lgamma_r

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "model/compensated_sum.h"

namespace sptrend {

double log_gamma(double x) {
    // The reentrant form of lgamma (POSIX, in glibc and the BSDs' libm) returns the sign
    // through its argument; it shares lgamma's code, so the values are the same.
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

NormalTails normal_tails(double z) {
    NormalTails tails;
    tails.upper = normal_upper_tail(z);
    tails.lower = normal_lower_tail(z);
    tails.two_sided = std::erfc(std::fabs(z) / std::numbers::sqrt2);
    return tails;
}

namespace {

// sum over j = 0..terms-1 of term_j, term_0 = exp(log_first), term_j = term_(j-1) h / (j + offset).
// While exp(log_first) is a normal number the terms are formed as they are (each is a
// probability, at most 1, so none overflows); below, they are formed scaled by exp(-scale)
// and rescaled by a power of two whenever they grow large, and the scale is taken back at
// the end.
double poisson_sum(double h, double log_first, int64_t terms, double offset) {
    constexpr double rescale_above = 0x1p512;
    double scale = 0.0;
    double term = std::exp(log_first);
    if (!(term >= DBL_MIN)) {
        scale = log_first;
        term = 1.0;
    }
    CompensatedSum sum;
    sum.add(term);
    for (int64_t j = 1; j < terms; ++j) {
        term *= h / (static_cast<double>(j) + offset);
        if (term > rescale_above) {
            term /= rescale_above;
            sum.scale(1.0 / rescale_above);
            scale += 512.0 * std::numbers::ln2;
        }
        sum.add(term);
    }
    if (scale == 0.0) return sum.value();
    return std::exp(scale + std::log(sum.value()));
}

}  // namespace

double chi_square_upper_tail(double x, int32_t degrees_of_freedom) {
    if (std::isnan(x) || degrees_of_freedom < 1 || degrees_of_freedom > chi_square_largest_degrees) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (x <= 0.0) return 1.0;
    if (std::isinf(x)) return 0.0;
    const double h = 0.5 * x;
    const int64_t m = degrees_of_freedom / 2;
    if (degrees_of_freedom % 2 == 0) return poisson_sum(h, -h, m, 0.0);
    const double tail = std::erfc(std::sqrt(h));
    if (m == 0) return tail;
    // The first term h^(1/2) e^-h / Gamma(3/2), Gamma(3/2) = sqrt(pi) / 2; the next ones
    // divide by j + 1/2.
    const double log_first = std::log(2.0) + 0.5 * std::log(h / std::numbers::pi) - h;
    return tail + poisson_sum(h, log_first, m, 0.5);
}

namespace {

// The continued fraction of I_x(a, b) (modified Lentz), good for x < (a + 1) / (a + b + 2);
// it needs about sqrt(max(a, b)) terms. NaN when it has not settled after the cap of terms.
double incomplete_beta_fraction(double x, double a, double b) {
    constexpr double tiny = 1e-300;
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    constexpr int most_terms = 1000000;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= most_terms; ++m) {
        const double m2 = 2.0 * m;
        double step = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + step * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + step / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        step = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + step * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + step / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double change = d * c;
        h *= change;
        if (std::fabs(change - 1.0) < 4.0 * epsilon) return h;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

double regularized_incomplete_beta(double x, double a, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double log_front = log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) + b * std::log1p(-x);
    const double front = std::exp(log_front);
    if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_fraction(x, a, b) / a;
    return 1.0 - front * incomplete_beta_fraction(1.0 - x, b, a) / b;
}

double beta_quantile(double q, double a, double b) {
    if (q <= 0.0) return 0.0;
    if (q >= 1.0) return 1.0;
    double low = 0.0;
    double high = 1.0;
    // Halves the bracket until it is two adjacent doubles; I_x(a, b) increases in x.
    for (int step = 0; step < 2000; ++step) {
        const double middle = 0.5 * (low + high);
        if (middle <= low || middle >= high) break;
        if (regularized_incomplete_beta(middle, a, b) < q) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return 0.5 * (low + high);
}

}  // namespace sptrend
