#include "precise/saddlepoint_sweep.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "model/compensated_sum.h"
#include "numeric/row_blocks.h"
#include "precise/precise_saddlepoint.h"

#if defined(SPTREND_HAVE_SLEEF) && (defined(__AVX2__) || defined(__SSE2__))
#include <immintrin.h>
#include <sleef.h>
#endif

namespace sptrend::precise_detail {

namespace {

// Where a sweep keeps its sums: K, the G entries of the gradient, then the upper triangle of
// the Hessian by columns.
struct SumLayout {
    size_t G = 0;
    size_t count() const { return 1 + G + G * (G + 1) / 2; }
    size_t gradient(size_t g) const { return 1 + g; }
    size_t hessian(size_t g, size_t h) const { return 1 + G + h * (h + 1) / 2 + g; }  // g <= h
    // The distance between two blocks' sums: a whole number of cache lines, so no two
    // threads ever write to one line.
    size_t stride() const { return (count() + 7) / 8 * 8; }
};

// Rows are taken in chunks of this many inside a block: every per-row quantity of a chunk
// is held in a short array per component, so each step is a loop over the rows of the
// chunk that the compiler vectorises.
constexpr size_t chunk_rows = 32;

// The sums of a block are kept in this many running sums, lane l taking rows l, l + lanes,
// l + 2 lanes, ...: a single running sum is one chain of dependent additions that cannot be
// vectorised, while independent lanes fill the vector registers. The lanes are added up at
// the end of the block in a fixed order, so the order of every sum is still fixed by N.
constexpr size_t lanes = 8;
static_assert(chunk_rows % lanes == 0);

// The lanes of a running sum as one value: the compiler keeps it in vector registers (two
// with AVX2) and its arithmetic is lane by lane, in the order written. Loops over lanes of
// plain arrays were vectorised across the rows of a lane instead, with a transposition of
// every operand. Such a value is read and written with memcpy and never passed to a
// function, so no calling convention depends on the vector width of the build.
typedef double LaneVector __attribute__((vector_size(lanes * sizeof(double))));
typedef uint64_t LaneBits __attribute__((vector_size(lanes * sizeof(uint64_t))));  // the same lanes' bits

// Below this largest exponent of a chunk the exponentials are taken unshifted: exp(256) is
// about 1.5e111, so no moment, product or square of the sums can overflow, and the last
// group's term is pi_G itself, with no exponential to evaluate.
constexpr double unshifted_limit = 256.0;

// The per-component arrays of one chunk and the running sums of one block, allocated once
// for all the blocks a task sums.
struct BlockScratch {
    explicit BlockScratch(size_t G)
        : b((G - 1) * chunk_rows), e((G - 1) * chunk_rows), running(SumLayout{G}.count() * lanes) {}
    std::vector<double> b, e, running;
};

// v[k] = exp(v[k]) for k < count, a whole number of chunks, by SLEEF's vector exponential
// (1 ulp) four or two lanes at a time where the build has it, in a scalar loop otherwise.
void exp_in_place(double* v, size_t count) {
#if defined(SPTREND_HAVE_SLEEF) && defined(__AVX2__)
    static_assert(chunk_rows % 4 == 0);
    for (size_t k = 0; k < count; k += 4) _mm256_storeu_pd(v + k, Sleef_expd4_u10(_mm256_loadu_pd(v + k)));
#elif defined(SPTREND_HAVE_SLEEF) && defined(__SSE2__)
    static_assert(chunk_rows % 2 == 0);
    for (size_t k = 0; k < count; k += 2) _mm_storeu_pd(v + k, Sleef_expd2_u10(_mm_loadu_pd(v + k)));
#else
    for (size_t k = 0; k < count; ++k) v[k] = std::exp(v[k]);
#endif
}

// sum[l] += value[r] over the rows of a chunk, row r into lane r % lanes.
void add_to_lanes(double* __restrict sum, const double* __restrict value) {
    LaneVector total;
    std::memcpy(&total, sum, sizeof total);
    for (size_t r0 = 0; r0 < chunk_rows; r0 += lanes) {
        LaneVector v;
        std::memcpy(&v, value + r0, sizeof v);
        total += v;
    }
    std::memcpy(sum, &total, sizeof total);
}

// x[l] = log(x[l]) for the lanes of one running sum, vectorised as exp_in_place is.
void log_in_place(double (&x)[lanes]) {
#if defined(SPTREND_HAVE_SLEEF) && defined(__AVX2__)
    static_assert(lanes % 4 == 0);
    for (size_t l = 0; l < lanes; l += 4) _mm256_storeu_pd(x + l, Sleef_logd4_u10(_mm256_loadu_pd(x + l)));
#elif defined(SPTREND_HAVE_SLEEF) && defined(__SSE2__)
    static_assert(lanes % 2 == 0);
    for (size_t l = 0; l < lanes; l += 2) _mm_storeu_pd(x + l, Sleef_logd2_u10(_mm_loadu_pd(x + l)));
#else
    for (size_t l = 0; l < lanes; ++l) x[l] = std::log(x[l]);
#endif
}

// The logarithms of the moments of one chunk's rows, added into the lanes of K with one
// logarithm per lane in place of one per row. Each moment M = f 2^k (positive, finite and
// normal: at least the smallest share, at most G exp(256)) is split by its bits into the
// exponent k, summed exactly in `exponent`, and the mantissa f in [sqrt(1/2), sqrt(2)); the
// mantissas of a lane's rows are multiplied (a product in [1/4, 4) with three roundings) and
// the product's logarithm is taken once. The mantissa is centred on 1 so that moments near
// 1, the usual case near the null, have k = 0: with f in [1, 2) a moment just below 1 would
// be 2^-1 times nearly 2, and the block's K a difference of two large sums.
void add_log_moments(const double* __restrict moment, double* __restrict log_sum, double* __restrict exponent) {
    constexpr uint64_t mantissa_bits = (uint64_t{1} << 52) - 1;
    constexpr uint64_t exponent_of_one = uint64_t{1023} << 52;
    constexpr uint64_t mantissa_of_root_two = 0x6A09E667F3BCDu;  // sqrt(2) = 1.6A09E667F3BCD hex
    constexpr uint64_t two_to_52 = uint64_t{0x433} << 52;        // 2^52: its low bits read as an integer
    alignas(64) double mantissa_of[chunk_rows], exponent_of[chunk_rows];
    for (size_t r = 0; r < chunk_rows; ++r) {
        const auto bits = std::bit_cast<uint64_t>(moment[r]);
        const uint64_t mantissa = bits & mantissa_bits;
        // 1 where f would be in [sqrt 2, 2): then f / 2 and k + 1 are taken. Integer
        // arithmetic in place of a comparison, so that the loop is vectorised.
        const uint64_t halved = (mantissa + ((uint64_t{1} << 52) - mantissa_of_root_two)) >> 52;
        mantissa_of[r] = std::bit_cast<double>(mantissa | (exponent_of_one - (halved << 52)));
        exponent_of[r] = std::bit_cast<double>(((bits >> 52) + halved) | two_to_52) - (0x1p52 + 1023.0);
    }
    alignas(64) double product[lanes];
    for (size_t l = 0; l < lanes; ++l) product[l] = mantissa_of[l];
    for (size_t r0 = lanes; r0 < chunk_rows; r0 += lanes)
        for (size_t l = 0; l < lanes; ++l) product[l] *= mantissa_of[r0 + l];
    add_to_lanes(exponent, exponent_of);
    log_in_place(product);
    for (size_t l = 0; l < lanes; ++l) log_sum[l] += product[l];
}

// k log 2 for a whole number k below 2^21 in magnitude, to about an ulp: log 2 is split in
// a leading part whose product with such a k is exact and a trailing part (fdlibm's split).
double times_log_two(double k) {
    constexpr double log_two_leading = 0x1.62e42fee00000p-1;
    constexpr double log_two_trailing = 0x1.a39ef35793c76p-33;
    return k * log_two_leading + k * log_two_trailing;
}

// The lanes of one running sum added up pairwise, in a fixed order.
double total_of_lanes(const double* sum) {
    static_assert(lanes == 8);
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
}

// The running sums of one chunk's nuisance component j: its mass sum_r p_j, its variance
// sum_r p_j (1 - p_j), its covariance with the statistic sum_r p_j (B_j - W), and, row by
// row, its share of the statistic's variance p_j (B_j - W)^2 added to `deviation`.
void add_nuisance_sums(const double* __restrict p, const double* __restrict b, const double* __restrict w,
                       double* __restrict deviation, double* __restrict mass, double* __restrict variance,
                       double* __restrict covariance) {
    LaneVector mass_sum, variance_sum, covariance_sum;
    std::memcpy(&mass_sum, mass, sizeof mass_sum);
    std::memcpy(&variance_sum, variance, sizeof variance_sum);
    std::memcpy(&covariance_sum, covariance, sizeof covariance_sum);
    for (size_t r0 = 0; r0 < chunk_rows; r0 += lanes) {
        LaneVector pr, br, wr, dr;
        std::memcpy(&pr, p + r0, sizeof pr);
        std::memcpy(&br, b + r0, sizeof br);
        std::memcpy(&wr, w + r0, sizeof wr);
        std::memcpy(&dr, deviation + r0, sizeof dr);
        const LaneVector centred = br - wr;
        mass_sum += pr;
        variance_sum += pr * (1.0 - pr);
        covariance_sum += pr * centred;
        dr += pr * centred * centred;
        std::memcpy(deviation + r0, &dr, sizeof dr);
    }
    std::memcpy(mass, &mass_sum, sizeof mass_sum);
    std::memcpy(variance, &variance_sum, sizeof variance_sum);
    std::memcpy(covariance, &covariance_sum, sizeof covariance_sum);
}

// sum[l] += p[r] q[r] over the rows of a chunk, row r into lane r % lanes.
void add_products_to_lanes(double* __restrict sum, const double* __restrict p, const double* __restrict q) {
    LaneVector total;
    std::memcpy(&total, sum, sizeof total);
    for (size_t r0 = 0; r0 < chunk_rows; r0 += lanes) {
        LaneVector pr, qr;
        std::memcpy(&pr, p + r0, sizeof pr);
        std::memcpy(&qr, q + r0, sizeof qr);
        total += pr * qr;
    }
    std::memcpy(sum, &total, sizeof total);
}

// B_j = d a, the exponent t_j + t_G B_j and the largest exponent of each row so far, for one
// contrast of one chunk; the first contrast starts the largest exponent at 0.
void contrast_exponents(const double* __restrict a, double d, double t_j, double t_G, bool first, double* __restrict b,
                        double* __restrict x, double* __restrict largest) {
    for (size_t r = 0; r < chunk_rows; ++r) {
        b[r] = d * a[r];
        x[r] = t_j + t_G * b[r];
        const double before = first ? 0.0 : largest[r];
        largest[r] = before < x[r] ? x[r] : before;
    }
}

// The sums of rows first..last-1 at t, written to out in the order of SumLayout.
//
// For row i with B_ij = d_j a_i, the moment function is M_i = pi_G + sum over j < G of
// pi_j exp(t_j + t_G B_ij). Where some exponent of a chunk exceeds unshifted_limit, every
// exponent of each row of the chunk is shifted by m_i = max(0, its largest argument) before
// the exponential, so no exponential overflows however far t goes, and
// log M_i = m_i + log M'_i. The Hessian is formed from the probabilities p_ij of the tilted
// row, as covariances: the nuisance block diag(p) - p p^T, the mixed column p_j (B_j - W_i)
// and the statistic entry sum_j p_j (B_j - W_i)^2 + p_G W_i^2 (with W_i = sum_j p_j B_ij),
// a sum of squares where E[B^2] - W^2 would cancel.
void sum_block(const PreciseModel& model, std::span<const double> t, int64_t first, int64_t last, BlockScratch& scratch,
               double* out) {
    const size_t G = model.G;
    const size_t J = G - 1;
    const SumLayout layout{G};
    const double t_G = t[J];
    const double last_share = model.share[J];
    constexpr size_t C = chunk_rows;
    double* b = scratch.b.data();  // B_ij, J x C
    double* e = scratch.e.data();  // the exponents, then their exponentials, then p_ij
    double* running = scratch.running.data();
    std::fill(scratch.running.begin(), scratch.running.end(), 0.0);
    alignas(64) double padded[C], m[C], last_p[C], moment[C], inverse_moment[C], w[C], deviation[C];
    alignas(64) double exponent[lanes] = {};  // the binary exponents of the moments, a whole number per lane
    for (int64_t i0 = first; i0 < last; i0 += static_cast<int64_t>(C)) {
        const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(C), last - i0));
        const double* a = model.score.data() + i0;
        if (rows < C) {  // the last chunk of the sample: its missing rows have score 0 and weigh nothing
            for (size_t r = 0; r < C; ++r) padded[r] = r < rows ? a[r] : 0.0;
            a = padded;
        }
        for (size_t j = 0; j < J; ++j)
            contrast_exponents(a, model.contrast[j], t[j], t_G, j == 0, b + j * C, e + j * C, m);
        double largest = 0.0;
        for (size_t r = 0; r < C; ++r) largest = largest < m[r] ? m[r] : largest;
        const bool shifted = !(largest <= unshifted_limit);
        if (shifted) {
            for (size_t j = 0; j < J; ++j)
                for (size_t r = 0; r < C; ++r) e[j * C + r] -= m[r];
            for (size_t r = 0; r < C; ++r) last_p[r] = -m[r];
            exp_in_place(last_p, C);
        } else {
            for (size_t r = 0; r < C; ++r) last_p[r] = 1.0;  // exp(0) for the last group
        }
        exp_in_place(e, J * C);
        for (size_t r = 0; r < C; ++r) moment[r] = last_share * last_p[r];
        for (size_t j = 0; j < J; ++j)
            for (size_t r = 0; r < C; ++r) moment[r] += model.share[j] * e[j * C + r];
        for (size_t r = rows; r < C; ++r) moment[r] = 1.0;  // log 1 = 0 for the missing rows
        add_log_moments(moment, running, exponent);
        if (shifted) {
            for (size_t r = rows; r < C; ++r) m[r] = 0.0;
            add_to_lanes(running, m);
        }
        for (size_t r = 0; r < C; ++r) inverse_moment[r] = 1.0 / moment[r];
        for (size_t j = 0; j < J; ++j) {
            const double share = model.share[j];
            for (size_t r = 0; r < C; ++r) e[j * C + r] = share * e[j * C + r] * inverse_moment[r];
        }
        for (size_t r = 0; r < C; ++r) last_p[r] = last_share * last_p[r] * inverse_moment[r];
        for (size_t r = rows; r < C; ++r) {
            for (size_t j = 0; j < J; ++j) e[j * C + r] = 0.0;
            last_p[r] = 0.0;
        }
        const double* p = e;

        for (size_t r = 0; r < C; ++r) w[r] = p[r] * b[r];
        for (size_t j = 1; j < J; ++j)
            for (size_t r = 0; r < C; ++r) w[r] += p[j * C + r] * b[j * C + r];
        for (size_t r = 0; r < C; ++r) deviation[r] = last_p[r] * w[r] * w[r];
        for (size_t j = 0; j < J; ++j) {
            add_nuisance_sums(p + j * C, b + j * C, w, deviation, running + layout.gradient(j) * lanes,
                              running + layout.hessian(j, j) * lanes, running + layout.hessian(j, J) * lanes);
            // The off-diagonal nuisance entries are kept as sums of p_j p_k; the block
            // negates them.
            for (size_t k = j + 1; k < J; ++k)
                add_products_to_lanes(running + layout.hessian(j, k) * lanes, p + j * C, p + k * C);
        }
        add_to_lanes(running + layout.gradient(J) * lanes, w);
        add_to_lanes(running + layout.hessian(J, J) * lanes, deviation);
    }
    for (size_t q = 0; q < layout.count(); ++q) out[q] = total_of_lanes(running + q * lanes);
    // At most 1024 rows of exponents below 1100 in magnitude: well inside times_log_two's range.
    static_assert(precise_block_rows * 1100 < (int64_t{1} << 21));
    out[0] += times_log_two(total_of_lanes(exponent));
    for (size_t k = 1; k < J; ++k)
        for (size_t j = 0; j < k; ++j) out[layout.hessian(j, k)] = -out[layout.hessian(j, k)];
}

// Runs fn(k) for each block k of the model, side by side on the model's arena when it has one
// (for_blocks: each block its own task), else in order on this thread. Each block writes only
// its own results, whichever thread runs it, so the thread count changes nothing.
template <typename Fn>
void on_blocks(const PreciseModel& model, const Fn& fn) {
    const auto blocks = static_cast<size_t>(model.blocks);
    auto block = [&](size_t k) { fn(static_cast<int64_t>(k)); };
    if (model.arena == nullptr) {
        for_blocks(blocks, false, block);
    } else {
        model.arena->execute([&] { for_blocks(blocks, true, block); });
    }
}

// The blocks' sums of `count` quantities (each block's at `stride` from the one before),
// added in block order, each quantity a compensated sum.
std::vector<CompensatedSum> add_blocks(const std::vector<double>& partial, int64_t blocks, size_t stride,
                                       size_t count) {
    std::vector<CompensatedSum> total(count);
    for (int64_t k = 0; k < blocks; ++k) {
        const double* sums = partial.data() + static_cast<size_t>(k) * stride;
        for (size_t q = 0; q < count; ++q) total[q].add(sums[q]);
    }
    return total;
}

double total_value(const std::vector<CompensatedSum>& total, size_t q) { return total[q].value(); }

}  // namespace

// One evaluation of K, its gradient and Hessian at t: the blocks' sums, reduced in block
// order with compensation. `partial` holds the blocks' sums between the two.
Evaluation evaluate(const PreciseModel& model, std::span<const double> t, std::vector<double>& partial) {
    const size_t G = model.G;
    const SumLayout layout{G};
    const size_t stride = layout.stride();
    partial.resize(static_cast<size_t>(model.blocks) * stride);
    on_blocks(model, [&](int64_t k) {
        BlockScratch scratch(G);
        sum_block(model, t, k * precise_block_rows, std::min(model.N, (k + 1) * precise_block_rows), scratch,
                  partial.data() + static_cast<size_t>(k) * stride);
    });
    const std::vector<CompensatedSum> total = add_blocks(partial, model.blocks, stride, layout.count());
    Evaluation result;
    result.K = total_value(total, 0);
    result.gradient.resize(G);
    result.hessian.resize(G * G);
    result.finite = std::isfinite(result.K);
    for (size_t g = 0; g < G; ++g) {
        result.gradient[g] = total_value(total, layout.gradient(g));
        result.finite = result.finite && std::isfinite(result.gradient[g]);
    }
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g <= h; ++g) {
            const double value = total_value(total, layout.hessian(g, h));
            result.hessian[h * G + g] = value;
            result.hessian[g * G + h] = value;
            result.finite = result.finite && std::isfinite(value);
        }
    }
    return result;
}
namespace {

// The sum and the sum of squares of block k's scores, and 1 when one of them is not finite,
// into out[0..2].
void score_block_sums(const PreciseModel& model, int64_t k, double* out) {
    const int64_t first = k * precise_block_rows;
    const int64_t last = std::min(model.N, first + precise_block_rows);
    LaneVector sum = {}, squares = {};
    LaneBits non_finite = {};
    for (int64_t i0 = first; i0 < last; i0 += static_cast<int64_t>(chunk_rows)) {
        const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk_rows), last - i0));
        const double* a = model.score.data() + i0;
        alignas(64) double padded[chunk_rows];
        if (rows < chunk_rows) {  // the missing rows of the last chunk count as 0
            for (size_t r = 0; r < chunk_rows; ++r) padded[r] = r < rows ? a[r] : 0.0;
            a = padded;
        }
        for (size_t r0 = 0; r0 < chunk_rows; r0 += lanes) {
            LaneVector value;
            LaneBits bits;
            std::memcpy(&value, a + r0, sizeof value);
            std::memcpy(&bits, a + r0, sizeof bits);
            sum += value;
            squares += value * value;
            // An infinity or a NaN has every exponent bit set; read off the bits,
            // the test raises no floating-point exception.
            non_finite |= ((bits >> 52) & 0x7ff) == 0x7ff;
        }
    }
    alignas(64) double lane_sum[lanes], lane_squares[lanes];
    std::memcpy(lane_sum, &sum, sizeof sum);
    std::memcpy(lane_squares, &squares, sizeof squares);
    bool any_non_finite = false;
    for (size_t l = 0; l < lanes; ++l) any_non_finite = any_non_finite || non_finite[l] != 0;
    out[0] = total_of_lanes(lane_sum);
    out[1] = total_of_lanes(lane_squares);
    out[2] = any_non_finite ? 1.0 : 0.0;
}

}  // namespace

ScoreMoments score_moments(const PreciseModel& model) {
    constexpr size_t stride = 8;  // sum, sum of squares, non-finite count; one cache line a block
    std::vector<double> partial(static_cast<size_t>(model.blocks) * stride);
    on_blocks(model, [&](int64_t k) { score_block_sums(model, k, partial.data() + static_cast<size_t>(k) * stride); });
    const std::vector<CompensatedSum> total = add_blocks(partial, model.blocks, stride, 3);
    return {total[0].value(), total[1].value(), total[2].value() == 0.0};
}

// The evaluation at t = 0 in closed form. There every row's tilted probabilities are the
// shares p_g = pi_g / sum pi (sum pi is 1 up to rounding), so with S1 = sum a_i,
// S2 = sum a_i^2 and dbar = sum_j p_j d_j: K = N log sum pi, the gradient is N p_j and
// dbar S1, the nuisance block N (diag(p) - p p^T), the mixed column p_j (d_j - dbar) S1 and
// the statistic entry S2 (sum_j p_j (d_j - dbar)^2 + p_G dbar^2): the sweep's own formulas,
// summed over the rows by hand, with no exponential or logarithm per row.
Evaluation evaluate_at_zero(const PreciseModel& model, const ScoreMoments& moments) {
    const size_t G = model.G;
    const size_t J = G - 1;
    const double N = static_cast<double>(model.N);
    double share_total = 0.0;
    for (size_t g = 0; g < G; ++g) share_total += model.share[g];
    std::vector<double> p(G);
    for (size_t g = 0; g < G; ++g) p[g] = model.share[g] / share_total;
    double mean_contrast = 0.0;
    for (size_t j = 0; j < J; ++j) mean_contrast += p[j] * model.contrast[j];
    double spread = p[J] * mean_contrast * mean_contrast;
    for (size_t j = 0; j < J; ++j) {
        const double centred = model.contrast[j] - mean_contrast;
        spread += p[j] * centred * centred;
    }
    Evaluation result;
    result.K = N * std::log(share_total);
    result.gradient.assign(G, 0.0);
    result.hessian.assign(G * G, 0.0);
    for (size_t j = 0; j < J; ++j) {
        result.gradient[j] = N * p[j];
        for (size_t k = 0; k < J; ++k) result.hessian[k * G + j] = k == j ? N * p[j] * (1.0 - p[j]) : -N * p[j] * p[k];
        const double mixed = p[j] * (model.contrast[j] - mean_contrast) * moments.sum;
        result.hessian[J * G + j] = mixed;
        result.hessian[j * G + J] = mixed;
    }
    result.gradient[J] = mean_contrast * moments.sum;
    result.hessian[J * G + J] = moments.sum_of_squares * spread;
    result.finite =
        std::isfinite(result.K) && std::isfinite(result.hessian[J * G + J]) && std::isfinite(result.gradient[J]);
    return result;
}

}  // namespace sptrend::precise_detail
