#include "precise/precise_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "numeric/large_arrays.h"
#include "numeric/numerical_kernels.h"
#include "numeric/row_blocks.h"

namespace sptrend {

std::vector<double> precise_scores(std::span<const double> at_risk, std::span<const double> ties,
                                   std::span<const double> status, std::span<const double> weight) {
    std::vector<double> score = large_vector(weight.size(), 0.0);
    CompensatedSum hazard;
    for (size_t i = 0; i < score.size(); ++i) {
        hazard.add(ties[i] * status[i] * weight[i] / at_risk[i]);
        score[i] = hazard.value() - weight[i] * status[i];
    }
    return score;
}

std::vector<double> default_group_coefficients(int32_t G) {
    std::vector<double> coefficient(static_cast<size_t>(std::max(G, 0)));
    for (size_t g = 0; g < coefficient.size(); ++g) coefficient[g] = static_cast<double>(g);
    return coefficient;
}

PreciseTrend precise_trend_statistic(std::span<const double> score, std::span<const int32_t> group,
                                     std::span<const double> coefficient) {
    std::vector<CompensatedSum> sums(coefficient.size());
    for (size_t i = 0; i < score.size(); ++i) sums[static_cast<size_t>(group[i] - 1)].add(score[i]);
    PreciseTrend result;
    CompensatedSum statistic;
    for (size_t g = 0; g < sums.size(); ++g) {
        result.group_score_sum.push_back(sums[g].value());
        statistic.add(coefficient[g] * result.group_score_sum[g]);
    }
    result.statistic = statistic.value();
    return result;
}

namespace {

// Adds one row's terms f e b_g (delta_gh - b_h) to the covariance's sums (G by G, h major),
// with the row's risk set R, its ties, e = w^2 ties status, and count[g] = Y_g at the row;
// `b` is room for G values.
void add_covariance_terms(double R, double ties, double e, const std::vector<double>& count, std::vector<double>& b,
                          std::vector<CompensatedSum>& sums) {
    // A row without events adds nothing. A risk set of one (R_i = 1) would make f a
    // division by 0, but its only member's b is 1 and b (1 - b) = 0, so it adds nothing
    // either; the last row of a sorted file is such a row.
    if (e == 0.0 || R <= 1.0) return;
    const size_t G = count.size();
    const double f = (R - ties) / (R - 1.0);
    for (size_t g = 0; g < G; ++g) b[g] = count[g] / R;
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g < G; ++g) {
            // (1 - b_g) rather than b_g - b_g^2 keeps the diagonal term's precision.
            const double term = g == h ? f * e * b[g] * (1.0 - b[g]) : -(f * e * b[g] * b[h]);
            sums[h * G + g].add(term);
        }
    }
}

}  // namespace

SquareMatrix precise_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     std::span<const int32_t> group, std::span<const int32_t> group_size) {
    const size_t G = group_size.size();
    std::vector<double> count(group_size.begin(), group_size.end());  // Y_g at the current row
    std::vector<CompensatedSum> sums(G * G);
    std::vector<double> b(G);
    for (size_t i = 0; i < at_risk.size(); ++i) {
        add_covariance_terms(at_risk[i], ties[i], weight[i] * weight[i] * ties[i] * status[i], count, b, sums);
        count[static_cast<size_t>(group[i] - 1)] -= 1.0;
    }
    SquareMatrix v(static_cast<int32_t>(G));
    for (size_t k = 0; k < sums.size(); ++k) v.values[k] = sums[k].value();
    return v;
}

namespace {

// The weight of row i of a sorted sample for the scheme, formed in row order within a
// block of rows: `carried_*` are the running products the rows before the block leave,
// the rest is the block's own, so that a block's weights can be formed once the blocks
// before it have given their products, without their rows. In the first block the carried
// products are 1 and every weight is the one the rows from the start would form.
template <WeightScheme scheme>
struct RunningWeight {
    double carried_product = 1.0;  // Gwl, Hrf: the factors of the rows before the block
    double carried_current = 1.0;  // Hrf: the weight of the time the block starts in
    double product = 1.0;          // Gwl: the block's factors through row i; Hrf: those before row i
    double current = 1.0;          // Hrf: the block's factors before the current time's first row
    bool time_started = false;     // Hrf: a time starts in the block at or before row i

    double at(const SampleData& sample, std::span<const double> at_risk, size_t i, bool first_of_time) {
        if constexpr (scheme == WeightScheme::Lrk) {
            return 1.0;
        } else if constexpr (scheme == WeightScheme::Gwl) {
            const double x = (sample.ties[i] * sample.status[i]) / (at_risk[i] + 1.0);
            product = (1.0 - x) * product;
            return carried_product * product;
        } else if constexpr (scheme == WeightScheme::Ghn) {
            return at_risk[i];
        } else if constexpr (scheme == WeightScheme::Twr) {
            return checked_sqrt(at_risk[i]);
        } else {
            // The Kaplan-Meier product over the rows of earlier times; row i's own factor
            // joins the product after its weight is taken.
            if (first_of_time) {
                current = product;
                time_started = true;
            }
            const double y = (sample.ties[i] * sample.status[i]) / at_risk[i];
            product = (1.0 - y) * product;
            return time_started ? carried_product * current : carried_current;
        }
    }

    // The carried products of the next block, this block's rows having been formed.
    RunningWeight next_block() const {
        RunningWeight next;
        next.carried_product = carried_product * product;
        next.carried_current = time_started ? carried_product * current : carried_current;
        return next;
    }
};

// Whether a scheme's weights depend on the rows before (a running product).
constexpr bool carries_product(WeightScheme scheme) {
    return scheme == WeightScheme::Gwl || scheme == WeightScheme::Hrf;
}

// The rows of a block of the scheme's pass. The blocks depend on the row count and the
// group count only, so the sums, formed block by block and added in block order, are the
// same for any number of threads. A block holds G by G covariance sums while the blocks are
// formed, so with many groups the blocks are fewer and longer.
size_t scheme_block_rows(size_t N, size_t G) {
    constexpr size_t covariance_budget = size_t{64} << 20;  // bytes for all blocks' covariance sums
    const size_t per_block = std::max<size_t>(G * G * sizeof(CompensatedSum), 1);
    const size_t most_blocks = std::max<size_t>(covariance_budget / per_block, 1);
    return std::max(row_block, (N + most_blocks - 1) / most_blocks);
}

template <WeightScheme scheme>
PreciseSchemeSums scheme_sums(const SampleData& sample, std::span<const double> at_risk,
                              std::span<const double> coefficient, bool parallel, bool row_scores) {
    const size_t N = at_risk.size();
    const size_t G = sample.group_size.size();
    const size_t block_rows = scheme_block_rows(N, G);
    const size_t blocks = std::max<size_t>((N + block_rows - 1) / block_rows, 1);
    auto rows_of = [&](size_t b) { return std::pair{b * block_rows, std::min(N, (b + 1) * block_rows)}; };
    auto first_of_time = [&](size_t i) { return i == 0 || sample.time[i] > sample.time[i - 1]; };

    // What each block needs from the blocks before it: the weights' running products, the
    // running sum of the hazard (ties status w / R), and each group's rows still at risk.
    std::vector<RunningWeight<scheme>> weight_in(blocks + 1);
    std::vector<CompensatedSum> hazard_in(blocks + 1);
    std::vector<double> count_in((blocks + 1) * G);
    std::copy(sample.group_size.begin(), sample.group_size.end(), count_in.begin());
    std::vector<RunningWeight<scheme>> block_weight(blocks);
    std::vector<CompensatedSum> block_hazard(blocks);
    std::vector<int32_t> block_rows_of_group(blocks * G, 0);
    std::vector<size_t> events_in(blocks + 1, 0);  // the event rows before each block
    std::vector<size_t> block_events(blocks, 0);

    // Side by side, first each block on its own: its weights' products, its rows of each
    // group and its event rows...
    auto own_products_and_counts = [&](size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<scheme> weight;
        std::vector<int32_t> rows(G, 0);  // counted here, then stored, as the sums below are
        size_t events = 0;
        for (size_t i = begin; i < end; ++i) {
            if constexpr (carries_product(scheme)) weight.at(sample, at_risk, i, first_of_time(i));
            ++rows[static_cast<size_t>(sample.group[i] - 1)];
            events += sample.status[i] != 0.0 ? 1 : 0;
        }
        block_weight[b] = weight;
        block_events[b] = events;
        std::copy(rows.begin(), rows.end(), block_rows_of_group.begin() + static_cast<ptrdiff_t>(b * G));
    };
    auto carry_products_and_counts = [&](size_t b) {
        RunningWeight<scheme> weight = block_weight[b];
        weight.carried_product = weight_in[b].carried_product;
        weight.carried_current = weight_in[b].carried_current;
        weight_in[b + 1] = weight.next_block();
        for (size_t g = 0; g < G; ++g) count_in[(b + 1) * G + g] = count_in[b * G + g] - block_rows_of_group[b * G + g];
        events_in[b + 1] = events_in[b] + block_events[b];
    };
    // ...then, with its weights known, its part of the hazard's running sum...
    auto own_hazard = [&](size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<scheme> weight = weight_in[b];
        CompensatedSum hazard;
        for (size_t i = begin; i < end; ++i) {
            const double w = weight.at(sample, at_risk, i, first_of_time(i));
            hazard.add(sample.ties[i] * sample.status[i] * w / at_risk[i]);
        }
        block_hazard[b] = hazard;
    };
    auto carry_hazard = [&](size_t b) {
        hazard_in[b + 1] = hazard_in[b];
        hazard_in[b + 1].add(block_hazard[b]);
    };
    // ...and last its scores, its share of the group sums and of the covariance. Its own
    // products, hazard sum, rows of each group and event rows come out on the way, the same
    // values as the steps above give, which is all the next block needs when the blocks run
    // in order.
    PreciseSchemeSums result;
    result.runs = unwritten_rows<double>(N, parallel);  // each row's score goes to one place
    if (row_scores) result.score = large_vector<double>(N, 0.0, parallel);
    std::vector<CompensatedSum> block_group_sums(blocks * G);
    std::vector<CompensatedSum> block_covariance(blocks * G * G);
    auto sums = [&](size_t b) {
        const auto [begin, end] = rows_of(b);
        RunningWeight<scheme> weight = weight_in[b];
        CompensatedSum hazard = hazard_in[b];
        CompensatedSum own_hazard;
        const auto count_at_start = count_in.begin() + static_cast<ptrdiff_t>(b * G);
        std::vector<double> count(count_at_start, count_at_start + static_cast<ptrdiff_t>(G));  // Y_g at the row
        std::vector<CompensatedSum> group_sums(G);
        std::vector<CompensatedSum> covariance(G * G);
        std::vector<double> room(G);
        size_t event_at = events_in[b];                       // the next event row's place in the runs
        size_t censored_at = N - 1 - (begin - events_in[b]);  // and the next censored row's
        for (size_t i = begin; i < end; ++i) {
            const double w = weight.at(sample, at_risk, i, first_of_time(i));
            const double ties = sample.ties[i];
            const double status = sample.status[i];
            const double increment = ties * status * w / at_risk[i];
            hazard.add(increment);
            own_hazard.add(increment);
            const double score = hazard.value() - w * status;
            if (row_scores) result.score[i] = score;
            if (status != 0.0) {
                result.runs[event_at++] = score;
            } else {
                result.runs[censored_at--] = score;
            }
            const auto g_i = static_cast<size_t>(sample.group[i] - 1);
            group_sums[g_i].add(score);
            add_covariance_terms(at_risk[i], ties, w * w * ties * status, count, room, covariance);
            count[g_i] -= 1.0;
        }
        block_weight[b] = weight;  // the carried products are set again when carried on
        block_hazard[b] = own_hazard;
        block_events[b] = event_at - events_in[b];
        for (size_t g = 0; g < G; ++g)
            block_rows_of_group[b * G + g] = static_cast<int32_t>(count_at_start[g] - count[g]);
        // Stored once formed: blocks' sums side by side would share cache lines.
        std::copy(group_sums.begin(), group_sums.end(), block_group_sums.begin() + static_cast<ptrdiff_t>(b * G));
        std::copy(covariance.begin(), covariance.end(), block_covariance.begin() + static_cast<ptrdiff_t>(b * G * G));
    };

    if (parallel && blocks > 1) {
        for_blocks(blocks, true, own_products_and_counts);
        for (size_t b = 0; b < blocks; ++b) carry_products_and_counts(b);
        for_blocks(blocks, true, own_hazard);
        for (size_t b = 0; b < blocks; ++b) carry_hazard(b);
        for_blocks(blocks, true, sums);
    } else {
        // In order, each block's sums give what the next one starts from.
        for (size_t b = 0; b < blocks; ++b) {
            sums(b);
            if (b + 1 < blocks) {
                carry_products_and_counts(b);
                carry_hazard(b);
            }
        }
    }

    result.event_rows = events_in[blocks - 1] + block_events[blocks - 1];

    // The blocks' sums in block order; with one block, its own sums.
    std::vector<CompensatedSum> group_sums(G), covariance(G * G);
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t g = 0; g < G; ++g) group_sums[g].add(block_group_sums[b * G + g]);
        for (size_t k = 0; k < G * G; ++k) covariance[k].add(block_covariance[b * G * G + k]);
    }
    CompensatedSum statistic;
    for (size_t g = 0; g < G; ++g) {
        result.trend.group_score_sum.push_back(group_sums[g].value());
        statistic.add(coefficient[g] * result.trend.group_score_sum[g]);
    }
    result.trend.statistic = statistic.value();
    result.null_covariance = SquareMatrix(static_cast<int32_t>(G));
    for (size_t k = 0; k < covariance.size(); ++k) result.null_covariance.values[k] = covariance[k].value();
    return result;
}

}  // namespace

PreciseSchemeSums precise_scheme_sums(WeightScheme scheme, const SampleData& sample, std::span<const double> at_risk,
                                      std::span<const double> coefficient, bool parallel, bool row_scores) {
    switch (scheme) {
        case WeightScheme::Lrk:
            return scheme_sums<WeightScheme::Lrk>(sample, at_risk, coefficient, parallel, row_scores);
        case WeightScheme::Gwl:
            return scheme_sums<WeightScheme::Gwl>(sample, at_risk, coefficient, parallel, row_scores);
        case WeightScheme::Ghn:
            return scheme_sums<WeightScheme::Ghn>(sample, at_risk, coefficient, parallel, row_scores);
        case WeightScheme::Twr:
            return scheme_sums<WeightScheme::Twr>(sample, at_risk, coefficient, parallel, row_scores);
        case WeightScheme::Hrf:
            return scheme_sums<WeightScheme::Hrf>(sample, at_risk, coefficient, parallel, row_scores);
    }
    return PreciseSchemeSums{{}, {}, 0, {}, SquareMatrix(0)};
}

double precise_trend_variance(const SquareMatrix& null_covariance, std::span<const double> coefficient) {
    CompensatedSum variance;
    const auto G = static_cast<int32_t>(coefficient.size());
    for (int32_t h = 1; h <= G; ++h) {
        for (int32_t g = 1; g <= G; ++g) {
            variance.add(coefficient[static_cast<size_t>(g - 1)] * null_covariance(g, h) *
                         coefficient[static_cast<size_t>(h - 1)]);
        }
    }
    return variance.value();
}

NormalTails normal_tails(double z) {
    NormalTails tails;
    tails.upper = 0.5 * std::erfc(z / std::numbers::sqrt2);
    tails.lower = 0.5 * std::erfc(-z / std::numbers::sqrt2);
    tails.two_sided = std::erfc(std::fabs(z) / std::numbers::sqrt2);
    return tails;
}

PreciseNormal precise_normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                           std::span<const double> coefficient) {
    PreciseNormal result;
    result.trend_variance = precise_trend_variance(null_covariance, coefficient);
    if (!(result.trend_variance > 0.0) || !std::isfinite(result.trend_variance)) {
        result.z = std::numeric_limits<double>::quiet_NaN();
        result.tails = {result.z, result.z, result.z};
        result.p = result.z;
        return result;
    }
    result.z = statistic / std::sqrt(result.trend_variance);
    result.tails = normal_tails(result.z);
    result.p = statistic > 0.0 ? result.tails.upper : result.tails.lower;
    return result;
}

namespace {

// log Gamma(k / 2) for k >= 1, from Gamma(a + 1) = a Gamma(a) down to Gamma(1) = 1 or
// Gamma(1/2) = sqrt(pi). Written out rather than std::lgamma, which sets the global signgam.
double log_gamma_half_integer(int32_t k) {
    double a = k % 2 == 0 ? 1.0 : 0.5;
    CompensatedSum log_gamma;
    if (k % 2 != 0) log_gamma.add(0.5 * std::log(std::numbers::pi));
    for (; a < 0.5 * k; a += 1.0) log_gamma.add(std::log(a));
    return log_gamma.value();
}

// Q(a, x) = Gamma(a, x) / Gamma(a) for x >= a + 1 by the continued fraction of Gamma(a, x),
// evaluated by the modified Lentz method.
double upper_gamma_continued_fraction(double a, double x, double log_prefactor) {
    constexpr double tiny = 1e-300;
    double b = x + 1.0 - a;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int n = 1; n < 10000; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return std::exp(log_prefactor) * h;
}

// P(a, x) for x < a + 1 by its power series x^a e^-x / Gamma(a + 1) sum x^n / (a+1)...(a+n).
double lower_gamma_series(double a, double x, double log_prefactor) {
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n < 10000; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
    }
    return std::exp(log_prefactor) * sum;
}

}  // namespace

double chi_square_upper_tail(double x, int32_t degrees_of_freedom) {
    if (std::isnan(x) || degrees_of_freedom < 1) return std::numeric_limits<double>::quiet_NaN();
    if (x <= 0.0) return 1.0;
    if (std::isinf(x)) return 0.0;
    const double a = 0.5 * degrees_of_freedom;
    const double half_x = 0.5 * x;
    // x^a e^-x / Gamma(a), in logs so that neither factor overflows.
    const double log_prefactor = a * std::log(half_x) - half_x - log_gamma_half_integer(degrees_of_freedom);
    // Below a + 1 the series converges fast and Q = 1 - P is not small, so nothing cancels;
    // above it Q comes straight from the continued fraction, keeping its relative precision.
    if (half_x < a + 1.0) return 1.0 - lower_gamma_series(a, half_x, log_prefactor);
    return upper_gamma_continued_fraction(a, half_x, log_prefactor);
}

GroupChiSquare group_chi_square(std::span<const double> group_score_sum, const SquareMatrix& null_covariance) {
    const int32_t n = null_covariance.order - 1;  // groups 1..G-1
    GroupChiSquare result;
    if (n < 1) return result;
    // L D L^T of V over groups 1..G-1, in place in the lower triangle of `m` with the
    // pivots in d. A pivot at or below 1e-9 of its diagonal entry (a group without events,
    // or one that is a combination of the others) is dropped: its column of L is set to 0
    // and its component leaves the quadratic form, which is then the form of a generalised
    // inverse of V.
    const auto at = [n](int32_t g, int32_t h) { return static_cast<size_t>(h) * static_cast<size_t>(n) + g; };
    std::vector<double> m(static_cast<size_t>(n) * static_cast<size_t>(n));
    for (int32_t h = 0; h < n; ++h)
        for (int32_t g = 0; g < n; ++g) m[at(g, h)] = null_covariance(g + 1, h + 1);
    std::vector<double> d(static_cast<size_t>(n), 0.0);
    std::vector<bool> kept(static_cast<size_t>(n), false);
    for (int32_t k = 0; k < n; ++k) {
        double pivot = m[at(k, k)];
        for (int32_t j = 0; j < k; ++j) pivot -= m[at(k, j)] * m[at(k, j)] * d[static_cast<size_t>(j)];
        const double diagonal = null_covariance(k + 1, k + 1);
        if (!(pivot > 1e-9 * diagonal) || !(diagonal > 0.0)) {
            for (int32_t g = k; g < n; ++g) m[at(g, k)] = 0.0;
            continue;
        }
        d[static_cast<size_t>(k)] = pivot;
        kept[static_cast<size_t>(k)] = true;
        ++result.degrees_of_freedom;
        for (int32_t g = k + 1; g < n; ++g) {
            double entry = m[at(g, k)];
            for (int32_t j = 0; j < k; ++j) entry -= m[at(g, j)] * m[at(k, j)] * d[static_cast<size_t>(j)];
            m[at(g, k)] = entry / pivot;
        }
    }
    // y = L^-1 S, then S^T V^- S = sum over kept pivots of y_k^2 / d_k.
    std::vector<double> y(group_score_sum.begin(), group_score_sum.begin() + n);
    CompensatedSum form;
    for (int32_t k = 0; k < n; ++k) {
        for (int32_t j = 0; j < k; ++j) y[static_cast<size_t>(k)] -= m[at(k, j)] * y[static_cast<size_t>(j)];
        if (kept[static_cast<size_t>(k)])
            form.add(y[static_cast<size_t>(k)] * y[static_cast<size_t>(k)] / d[static_cast<size_t>(k)]);
    }
    result.chi_square = form.value();
    result.p_value =
        result.degrees_of_freedom > 0 ? chi_square_upper_tail(result.chi_square, result.degrees_of_freedom) : 1.0;
    return result;
}

}  // namespace sptrend
