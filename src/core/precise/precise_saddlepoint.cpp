#include "precise/precise_saddlepoint.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "precise/precise_statistics.h"

#if defined(SPTREND_HAVE_SLEEF) && (defined(__AVX2__) || defined(__SSE2__))
#include <immintrin.h>
#include <sleef.h>
#endif
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace sptrend {

namespace {

// The model: shares pi_g = n_g / N, contrasts d_j = c_j - c_G, and the blocks of rows the
// sums of a sweep are formed over.
struct PreciseModel {
    int64_t N = 0;
    size_t G = 0;
    std::vector<double> share;     // pi_1 .. pi_G
    std::vector<double> contrast;  // d_1 .. d_(G-1)
    std::span<const double> score;
    int64_t blocks = 0;                // ceil(N / precise_block_rows)
    tbb::task_arena* arena = nullptr;  // where the blocks of a sweep run; none: in this thread
};

// K(t), grad K(t) and the Hessian of K at one point, from one sweep over the rows.
struct Evaluation {
    double K = 0.0;
    std::vector<double> gradient;  // G
    std::vector<double> hessian;   // G x G, by columns
    bool finite = false;
};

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

// Runs body(first_block, last_block) over the model's blocks, split among the arena's
// threads when there is one. Each block writes only its own results, whichever thread runs
// it, so the thread count changes nothing.
template <typename Body>
void for_blocks(const PreciseModel& model, const Body& body) {
    // A block is a task of its own: its thousand rows take some microseconds, well above
    // the cost of scheduling it, and small tasks leave little of a sweep waiting on a core
    // that the shared machine has given to someone else. A fixed split (the static
    // partitioner) was a third slower with other work on the machine; the automatic one,
    // which joins blocks, was no faster than this.
    constexpr int64_t blocks_per_task = 1;
    if (model.arena == nullptr || model.blocks <= blocks_per_task) {
        body(int64_t{0}, model.blocks);
        return;
    }
    model.arena->execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int64_t>(0, model.blocks, blocks_per_task),
            [&](const tbb::blocked_range<int64_t>& range) { body(range.begin(), range.end()); },
            tbb::simple_partitioner{});
    });
}

// A compensated running sum (as CompensatedSum) of each of `count` quantities at once, the
// terms of one quantity added in the order they come.
struct CompensatedSums {
    explicit CompensatedSums(size_t count) : sum(count, 0.0), compensation(count, 0.0) {}
    void add(const double* term) {
        const size_t count = sum.size();
        for (size_t q = 0; q < count; ++q) {
            const double next = sum[q] + term[q];
            compensation[q] +=
                std::fabs(sum[q]) >= std::fabs(term[q]) ? (sum[q] - next) + term[q] : (term[q] - next) + sum[q];
            sum[q] = next;
        }
    }
    double value(size_t q) const { return sum[q] + compensation[q]; }
    std::vector<double> sum, compensation;
};

// One evaluation of K, its gradient and Hessian at t: the blocks' sums, reduced in block
// order with compensation. `partial` holds the blocks' sums between the two.
Evaluation evaluate(const PreciseModel& model, std::span<const double> t, std::vector<double>& partial) {
    const size_t G = model.G;
    const SumLayout layout{G};
    const size_t stride = layout.stride();
    partial.resize(static_cast<size_t>(model.blocks) * stride);
    for_blocks(model, [&](int64_t begin, int64_t end) {
        BlockScratch scratch(G);
        for (int64_t k = begin; k < end; ++k) {
            sum_block(model, t, k * precise_block_rows, std::min(model.N, (k + 1) * precise_block_rows), scratch,
                      partial.data() + static_cast<size_t>(k) * stride);
        }
    });
    CompensatedSums total(layout.count());
    for (int64_t k = 0; k < model.blocks; ++k) total.add(partial.data() + static_cast<size_t>(k) * stride);
    Evaluation result;
    result.K = total.value(0);
    result.gradient.resize(G);
    result.hessian.resize(G * G);
    result.finite = std::isfinite(result.K);
    for (size_t g = 0; g < G; ++g) {
        result.gradient[g] = total.value(layout.gradient(g));
        result.finite = result.finite && std::isfinite(result.gradient[g]);
    }
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g <= h; ++g) {
            const double value = total.value(layout.hessian(g, h));
            result.hessian[h * G + g] = value;
            result.hessian[g * G + h] = value;
            result.finite = result.finite && std::isfinite(value);
        }
    }
    return result;
}

// The sum and the sum of squares of the scores, and whether every score is finite, from
// one blocked sweep reduced in block order as the evaluations are.
struct ScoreMoments {
    double sum = 0.0;
    double sum_of_squares = 0.0;
    bool finite = false;
};

ScoreMoments score_moments(const PreciseModel& model) {
    constexpr size_t stride = 8;  // sum, sum of squares, non-finite count; one cache line a block
    std::vector<double> partial(static_cast<size_t>(model.blocks) * stride);
    for_blocks(model, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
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
            double* out = partial.data() + static_cast<size_t>(k) * stride;
            out[0] = total_of_lanes(lane_sum);
            out[1] = total_of_lanes(lane_squares);
            out[2] = any_non_finite ? 1.0 : 0.0;
        }
    });
    CompensatedSums total(3);
    for (int64_t k = 0; k < model.blocks; ++k) total.add(partial.data() + static_cast<size_t>(k) * stride);
    return {total.value(0), total.value(1), total.value(2) == 0.0};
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

// The Cholesky factor L (lower, by columns) of a symmetric n-by-n matrix; false when a
// pivot is not positive, i.e. the matrix is not positive definite in floating point.
bool cholesky(std::vector<double> a, size_t n, std::vector<double>& factor) {
    for (size_t k = 0; k < n; ++k) {
        double pivot = a[k * n + k];
        for (size_t j = 0; j < k; ++j) pivot -= a[j * n + k] * a[j * n + k];
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        const double root = std::sqrt(pivot);
        a[k * n + k] = root;
        for (size_t i = k + 1; i < n; ++i) {
            double entry = a[k * n + i];
            for (size_t j = 0; j < k; ++j) entry -= a[j * n + i] * a[j * n + k];
            a[k * n + i] = entry / root;
        }
    }
    factor = std::move(a);
    return true;
}

// x = (L L^T)^-1 y.
std::vector<double> cholesky_solve(const std::vector<double>& L, size_t n, std::vector<double> y) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) y[i] -= L[j * n + i] * y[j];
        y[i] /= L[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        for (size_t j = i + 1; j < n; ++j) y[i] -= L[i * n + j] * y[j];
        y[i] /= L[i * n + i];
    }
    return y;
}

// log det(L L^T) = 2 sum log L_kk: no overflow or underflow of the determinant itself.
double cholesky_log_determinant(const std::vector<double>& L, size_t n) {
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) sum += std::log(L[k * n + k]);
    return 2.0 * sum;
}

std::string describe(const char* what, double value) {
    std::ostringstream text;
    text.precision(17);
    text << what << value;
    return text.str();
}

// The solution of grad K(t) = x from t = 0.
struct Solution {
    std::vector<double> t;
    Evaluation at_t;
    int passes = 0;
    bool converged = false;
    SaddlepointStatus status = SaddlepointStatus::ok;
    std::string reason;
};

// Damped Newton on the convex objective F(t) = K(t) - t.x, from t = 0 (whose evaluation
// the caller has made), its sweeps summed in `partial`. Each pass solves H d = -g by Cholesky. F is a cumulant, free of
// the scale of the scores (scaling them scales t the other way), and so is the Newton
// decrement lambda^2 = g^T H^-1 g, which is F's distance from its minimum to second
// order. While lambda^2 / 2 exceeds 1/64 the step is halved until F decreases by a small
// fraction of the predicted amount, so no pass overshoots however far the solution lies;
// closer in, the full step is taken and convergence is quadratic. Converged when
// lambda^2 / 2 is within a few roundings of w^2 / 2 = t.x - K, or at the floor that the
// rounding of the gradient sets (about N u^2), or when it stops falling below that region.
Solution solve(const PreciseModel& model, std::span<const double> x, const Evaluation& at_zero,
               std::vector<double>& partial) {
    const size_t G = model.G;
    Solution s;
    s.t.assign(G, 0.0);
    Evaluation current = at_zero;
    const auto objective = [&](const Evaluation& e, const std::vector<double>& t) {
        CompensatedSum tx;
        for (size_t g = 0; g < G; ++g) tx.add(t[g] * x[g]);
        return e.K - tx.value();
    };
    double F = objective(current, s.t);
    const double gradient_floor = 64.0 * static_cast<double>(model.N) * DBL_EPSILON * DBL_EPSILON;
    constexpr double damped_region = 1.0 / 64.0;
    double previous_decrement = INFINITY;
    for (int pass = 1; pass <= precise_pass_limit; ++pass) {
        s.passes = pass;
        if (!current.finite || !std::isfinite(F)) {
            s.status = SaddlepointStatus::failed;
            s.reason = "a non-finite cumulant or derivative at pass " + std::to_string(pass);
            break;
        }
        std::vector<double> g(G), minus_g(G);
        for (size_t k = 0; k < G; ++k) {
            g[k] = current.gradient[k] - x[k];
            minus_g[k] = -g[k];
        }
        std::vector<double> L;
        if (!cholesky(current.hessian, G, L)) {
            s.status = SaddlepointStatus::failed;
            s.reason = "the Hessian is not positive definite at pass " + std::to_string(pass);
            break;
        }
        const std::vector<double> step = cholesky_solve(L, G, minus_g);
        double decrement = 0.0;  // g^T H^-1 g
        for (size_t k = 0; k < G; ++k) decrement -= g[k] * step[k];
        const double half = decrement / 2.0;
        if (half <= 4.0 * DBL_EPSILON * std::fabs(F) || half <= gradient_floor ||
            (half < 1e-16 && decrement >= previous_decrement)) {
            s.converged = true;
            break;
        }
        previous_decrement = decrement;
        double fraction = 1.0;
        bool accepted = false;
        for (int halving = 0; halving < 60; ++halving, fraction /= 2.0) {
            std::vector<double> trial(G);
            for (size_t k = 0; k < G; ++k) trial[k] = s.t[k] + fraction * step[k];
            Evaluation next = evaluate(model, trial, partial);
            const double next_F = objective(next, trial);
            const bool decreased = half <= damped_region || next_F <= F - 1e-4 * fraction * decrement;
            if (next.finite && std::isfinite(next_F) && decreased) {
                s.t = std::move(trial);
                current = std::move(next);
                F = next_F;
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            s.status = SaddlepointStatus::not_converged;
            s.reason = describe("no step along the Newton direction lowers the objective; decrement ", decrement);
            break;
        }
        if (pass == precise_pass_limit) {
            s.status = SaddlepointStatus::not_converged;
            s.reason = "no convergence in " + std::to_string(precise_pass_limit) + " Newton passes";
        }
    }
    s.at_t = std::move(current);
    return s;
}

// The Mills ratio less its leading term, R(w) - 1/w with R(w) = Q(w) / phi(w), for w > 1.
// Up to w = 26 Q and phi are both far from underflow and R comes from erfc; the subtraction
// loses only about log10(w^2) digits. Beyond, the asymptotic series
// R(w) - 1/w = (1/w) sum over k >= 1 of (-1)^k (2k-1)!! / w^(2k), whose terms still fall
// fast at the 12th, is used instead of a ratio of underflowing numbers.
double mills_ratio_excess(double w) {
    if (w < 26.0) {
        const double Q = 0.5 * std::erfc(w / std::numbers::sqrt2);
        const double phi = std::exp(-0.5 * w * w) / std::sqrt(2.0 * std::numbers::pi);
        return Q / phi - 1.0 / w;
    }
    const double inverse_square = 1.0 / (w * w);
    double term = 1.0, sum = 0.0;
    for (int k = 1; k <= 12; ++k) {
        term *= -(2.0 * k - 1.0) * inverse_square;
        sum += term;
    }
    return sum / w;
}

struct TailPoint {
    double w = 0.0;
    double u = 0.0;
    double upper = 0.0;  // P(X >= x)
    bool usable = false;
    std::string reason;
};

// w, u and the upper tail at a solution.
TailPoint tail_at(const PreciseModel& model, const Solution& s, std::span<const double> x, double log_det_0) {
    const size_t G = model.G;
    TailPoint point;
    CompensatedSum tx;
    for (size_t g = 0; g < G; ++g) tx.add(s.t[g] * x[g]);
    double root_square = 2.0 * (tx.value() - s.at_t.K);
    // At the minimum t.x - K >= 0; a value below 0 within rounding is 0.
    if (root_square < 0.0) {
        if (-root_square > 64.0 * DBL_EPSILON * (std::fabs(tx.value()) + std::fabs(s.at_t.K))) {
            point.reason = describe("the signed root's square is negative: ", root_square);
            return point;
        }
        root_square = 0.0;
    }
    const double t_G = s.t[G - 1];
    point.w = std::copysign(std::sqrt(root_square), t_G);
    std::vector<double> L;
    if (!cholesky(s.at_t.hessian, G, L)) {
        point.reason = "the Hessian at the saddlepoint is not positive definite";
        return point;
    }
    point.u = t_G * std::exp(0.5 * (cholesky_log_determinant(L, G) - log_det_0));
    if (point.w == 0.0 || point.u == 0.0 || !std::isfinite(point.w) || !std::isfinite(point.u)) {
        point.reason = describe("the tail formula is 0/0 at w = ", point.w);
        return point;
    }
    point.upper = skovgaard_upper_tail(point.w, point.u);
    point.usable = std::isfinite(point.upper);
    if (!point.usable) point.reason = "a non-finite tail probability";
    return point;
}

}  // namespace

double skovgaard_upper_tail(double w, double u) {
    const double log_root_two_pi = 0.5 * std::log(2.0 * std::numbers::pi);
    if (w > 1.0) {
        // Q(w) + phi(w) (1/u - 1/w) = phi(w) (1/u + R(w) - 1/w): both terms of the bracket
        // are known to full relative precision, and 1/u dominates far out, so nothing
        // cancels; far out the density is taken in logs.
        const double bracket = 1.0 / u + mills_ratio_excess(w);
        // Only where the density would leave the normal range is it taken in logs: the
        // sum of logs rounds the exponent to an absolute error of about w^2 u, a relative
        // error of the result that the product does not have.
        const double half_square = 0.5 * w * w;
        if (half_square > 700.0 && bracket > 0.0) return std::exp(-half_square - log_root_two_pi + std::log(bracket));
        return std::exp(-half_square) / std::sqrt(2.0 * std::numbers::pi) * bracket;
    }
    const double phi = std::exp(-0.5 * w * w - log_root_two_pi);
    return 0.5 * std::erfc(w / std::numbers::sqrt2) + phi * (1.0 / u - 1.0 / w);
}

SaddlepointOutcome precise_saddlepoint(std::span<const double> score, std::span<const int32_t> group_size,
                                       std::span<const double> coefficient, double U, int threads) {
    SaddlepointOutcome outcome;
    const size_t G = group_size.size();
    if (G < 2 || coefficient.size() != G) {
        outcome.reason = "the trend needs at least two groups, each with a coefficient";
        return outcome;
    }
    int64_t N = 0;
    for (size_t g = 0; g < G; ++g) {
        if (group_size[g] <= 0) {
            outcome.reason = "group " + std::to_string(g + 1) + " is empty, so the Hessian is singular";
            return outcome;
        }
        N += group_size[g];
    }
    if (N != static_cast<int64_t>(score.size())) {
        outcome.reason = "the group sizes add up to " + std::to_string(N) + ", not to the " +
                         std::to_string(score.size()) + " scores";
        return outcome;
    }
    for (double c : coefficient) {
        if (!std::isfinite(c)) {
            outcome.reason = "a group coefficient is not finite";
            return outcome;
        }
    }
    if (!std::isfinite(U)) {
        outcome.reason = "the statistic is not finite";
        return outcome;
    }

    PreciseModel model;
    model.N = N;
    model.G = G;
    model.score = score;
    model.blocks = (N + precise_block_rows - 1) / precise_block_rows;
    std::optional<tbb::task_arena> arena;
    if (threads != 1) {
        arena.emplace(threads > 1 ? threads : int{tbb::task_arena::automatic});
        model.arena = &*arena;
    }
    for (size_t g = 0; g < G; ++g) model.share.push_back(static_cast<double>(group_size[g]) / static_cast<double>(N));
    for (size_t j = 0; j + 1 < G; ++j) model.contrast.push_back(coefficient[j] - coefficient[G - 1]);
    const ScoreMoments moments = score_moments(model);
    if (!moments.finite) {
        outcome.reason = "a score is not finite";
        return outcome;
    }

    // The target: n_1 .. n_(G-1), and for the statistic component the part of U carried by
    // the contrasts, U - c_G sum a_i (U itself only when the scores sum to 0).
    std::vector<double> x(G);
    for (size_t j = 0; j + 1 < G; ++j) x[j] = static_cast<double>(group_size[j]);
    x[G - 1] = U - coefficient[G - 1] * moments.sum;

    // log det of the nuisance Hessian at t = 0, N (diag(pi) - pi pi^T) over groups 1..G-1.
    const size_t J = G - 1;
    std::vector<double> null_nuisance(J * J);
    for (size_t k = 0; k < J; ++k)
        for (size_t j = 0; j < J; ++j)
            null_nuisance[k * J + j] =
                static_cast<double>(N) * ((j == k ? model.share[j] : 0.0) - model.share[j] * model.share[k]);
    std::vector<double> L0;
    if (!cholesky(null_nuisance, J, L0)) {
        outcome.reason = "the null nuisance Hessian is not positive definite";
        return outcome;
    }
    const double log_det_0 = cholesky_log_determinant(L0, J);

    // The null mean and variance of the statistic component given the group counts, from
    // the evaluation at t = 0: the mean is its gradient entry, the variance the Schur
    // complement of the nuisance block in the Hessian.
    const Evaluation zero = evaluate_at_zero(model, moments);
    const double mean = zero.gradient[J];
    std::vector<double> L_nuisance;
    std::vector<double> nuisance(J * J), mixed(J);
    for (size_t k = 0; k < J; ++k) {
        mixed[k] = zero.hessian[J * G + k];
        for (size_t j = 0; j < J; ++j) nuisance[k * J + j] = zero.hessian[k * G + j];
    }
    double variance = zero.hessian[J * G + J];
    if (cholesky(nuisance, J, L_nuisance)) {
        const std::vector<double> solved = cholesky_solve(L_nuisance, J, mixed);
        for (size_t k = 0; k < J; ++k) variance -= mixed[k] * solved[k];
    }
    if (!(variance > 1e-12 * zero.hessian[J * G + J])) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = "the statistic has no spread under the null (every score times its contrast is equal)";
        return outcome;
    }
    std::vector<double> partial;  // the blocks' sums of each sweep
    Solution solution = solve(model, x, zero, partial);
    outcome.t_hat = solution.t;
    outcome.newton_passes = solution.passes;
    outcome.converged = solution.converged;
    if (solution.status != SaddlepointStatus::ok) {
        outcome.status = solution.status;
        outcome.reason = solution.reason;
        return outcome;
    }

    const double sd = std::sqrt(variance);

    // Near the centre of the null distribution w and u both tend to 0 and the correction
    // 1/u - 1/w is the difference of two large, rounded numbers. Within `centre_width`
    // standard deviations of the mean, the upper tail is interpolated linearly between its
    // values at the two ends of that interval, where the formula is still accurate; the
    // tail is smooth there, so the interpolation error is of the order of the width squared
    // times the skewness.
    constexpr double centre_width = 1.0 / 256.0;
    if (std::fabs(x[J] - mean) < centre_width * sd) {
        double end_value[2];
        for (int side = 0; side < 2; ++side) {
            std::vector<double> end_x = x;
            end_x[J] = mean + (side == 0 ? -centre_width : centre_width) * sd;
            const Solution end = solve(model, end_x, zero, partial);
            const TailPoint point =
                end.status == SaddlepointStatus::ok ? tail_at(model, end, end_x, log_det_0) : TailPoint{};
            if (end.status != SaddlepointStatus::ok || !point.usable) {
                outcome.status = end.status == SaddlepointStatus::ok ? SaddlepointStatus::failed : end.status;
                outcome.reason =
                    "near the centre: " + (end.status != SaddlepointStatus::ok ? end.reason : point.reason);
                return outcome;
            }
            end_value[side] = point.upper;
        }
        const double position = (x[J] - (mean - centre_width * sd)) / (2.0 * centre_width * sd);
        const double upper = end_value[0] + position * (end_value[1] - end_value[0]);
        outcome.raw_p = U > 0.0 ? upper : 1.0 - upper;
    } else {
        const TailPoint point = tail_at(model, solution, x, log_det_0);
        if (!point.usable) {
            outcome.status = SaddlepointStatus::failed;
            outcome.reason = point.reason;
            return outcome;
        }
        outcome.raw_p = U > 0.0 ? point.upper : skovgaard_upper_tail(-point.w, -point.u);
    }
    if (outcome.raw_p < 0.0 || outcome.raw_p > 1.0) {
        outcome.status = SaddlepointStatus::clamped;
        outcome.p = std::clamp(outcome.raw_p, 0.0, 1.0);
        outcome.reason = describe("the tail formula gave ", outcome.raw_p) + ", outside [0, 1]";
        return outcome;
    }
    outcome.status = SaddlepointStatus::ok;
    outcome.p = outcome.raw_p;
    return outcome;
}

}  // namespace sptrend
