#include "saddle/precise_saddlepoint.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stats/precise_statistics.h"

#if defined(SPTREND_HAVE_SLEEF) && (defined(__AVX2__) || defined(__SSE2__))
#include <immintrin.h>
#include <sleef.h>
#endif
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace sptrend {

namespace {

// The model: shares pi_g = n_g / N, contrasts d_j = c_j - c_G, and the target x of the
// saddlepoint equations grad K(t) = x.
struct PreciseModel {
    int64_t N = 0;
    size_t G = 0;
    std::vector<double> share;     // pi_1 .. pi_G
    std::vector<double> contrast;  // d_1 .. d_(G-1)
    std::span<const double> score;
    tbb::task_arena* arena = nullptr;  // where the blocks of a sweep run; none: in this thread
};

// K(t), grad K(t) and the Hessian of K at one point, from one sweep over the rows.
struct Evaluation {
    double K = 0.0;
    std::vector<double> gradient;  // G
    std::vector<double> hessian;   // G x G, by columns
    bool finite = false;
};

// The sums of one block of rows: K, the gradient and the upper triangle of the Hessian.
struct BlockSums {
    double K = 0.0;
    std::vector<double> gradient;
    std::vector<double> hessian;
};

// Rows are taken in chunks of this many inside a block: every per-row quantity of a chunk
// is held in a short array per component, so each step is a loop over the rows of the
// chunk that the compiler vectorises.
constexpr size_t chunk_rows = 32;

// The per-component arrays of one chunk, allocated once for all the blocks a thread sums.
struct ChunkScratch {
    explicit ChunkScratch(size_t G)
        : b((G - 1) * chunk_rows), x(G * chunk_rows), e(G * chunk_rows), p(G * chunk_rows) {}
    std::vector<double> b, x, e, p;
};

// e[k] = exp(x[k]) for k < count, by SLEEF's vector exponential (1 ulp) four or two lanes
// at a time where the build has it, in a scalar loop otherwise.
void exp_values(const double* x, double* e, size_t count) {
    size_t k = 0;
#if defined(SPTREND_HAVE_SLEEF) && defined(__AVX2__)
    for (; k + 4 <= count; k += 4) _mm256_storeu_pd(e + k, Sleef_expd4_u10(_mm256_loadu_pd(x + k)));
#elif defined(SPTREND_HAVE_SLEEF) && defined(__SSE2__)
    for (; k + 2 <= count; k += 2) _mm_storeu_pd(e + k, Sleef_expd2_u10(_mm_loadu_pd(x + k)));
#endif
    for (; k < count; ++k) e[k] = std::exp(x[k]);
}

// y[r] = log(x[r]) for the rows of one chunk, vectorised as exp_values is.
void log_chunk(const double (&x)[chunk_rows], double (&y)[chunk_rows]) {
#if defined(SPTREND_HAVE_SLEEF) && defined(__AVX2__)
    static_assert(chunk_rows % 4 == 0);
    for (size_t r = 0; r < chunk_rows; r += 4) _mm256_storeu_pd(y + r, Sleef_logd4_u10(_mm256_loadu_pd(x + r)));
#elif defined(SPTREND_HAVE_SLEEF) && defined(__SSE2__)
    static_assert(chunk_rows % 2 == 0);
    for (size_t r = 0; r < chunk_rows; r += 2) _mm_storeu_pd(y + r, Sleef_logd2_u10(_mm_loadu_pd(x + r)));
#else
    for (size_t r = 0; r < chunk_rows; ++r) y[r] = std::log(x[r]);
#endif
}

// The sums of rows first..last-1 at t.
//
// For row i with B_ij = d_j a_i, the moment function is M_i = sum over j < G of
// pi_j exp(t_j + t_G B_ij) + pi_G. Every exponent is shifted by m_i = max(0, its largest
// argument) before the exponential, so no exponential overflows however far t goes, and
// log M_i = m_i + log M'_i. The Hessian is formed from the probabilities p_ij of the tilted
// row, as covariances: the nuisance block diag(p) - p p^T, the mixed column p_j (B_j - W_i)
// and the statistic entry sum_j p_j (B_j - W_i)^2 + p_G W_i^2 (with W_i = sum_j p_j B_ij),
// a sum of squares where E[B^2] - W^2 would cancel.
void sum_block(const PreciseModel& model, std::span<const double> t, int64_t first, int64_t last,
               ChunkScratch& scratch, BlockSums& out) {
    const size_t G = model.G;
    const size_t J = G - 1;
    const double t_G = t[J];
    out.K = 0.0;
    out.gradient.assign(G, 0.0);
    out.hessian.assign(G * G, 0.0);
    constexpr size_t C = chunk_rows;
    std::vector<double>& b = scratch.b;
    std::vector<double>& x = scratch.x;
    std::vector<double>& e = scratch.e;
    std::vector<double>& p = scratch.p;
    double w[C], m[C], moment[C], log_moment[C], deviation[C], inverse_moment[C];
    const bool at_origin = std::all_of(t.begin(), t.end(), [](double component) { return component == 0.0; });
    for (int64_t i0 = first; i0 < last; i0 += static_cast<int64_t>(C)) {
        const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(C), last - i0));
        const double* a = model.score.data() + i0;
        for (size_t r = 0; r < C; ++r) m[r] = 0.0;
        for (size_t j = 0; j < J; ++j) {
            double* __restrict bj = &b[j * C];
            double* __restrict xj = &x[j * C];
            const double d = model.contrast[j];
            for (size_t r = 0; r < rows; ++r) {
                bj[r] = d * a[r];
                xj[r] = t[j] + t_G * bj[r];
                m[r] = std::max(m[r], xj[r]);
            }
            for (size_t r = rows; r < C; ++r) bj[r] = xj[r] = 0.0;
        }
        for (size_t j = 0; j < J; ++j)
            for (size_t r = 0; r < C; ++r) x[j * C + r] -= m[r];
        for (size_t r = 0; r < C; ++r) x[J * C + r] = -m[r];
        // At t = 0 every argument is exactly 0 and every exponential exactly 1.
        if (at_origin)
            std::fill(e.begin(), e.end(), 1.0);
        else
            exp_values(x.data(), e.data(), G * C);
        for (size_t r = 0; r < C; ++r) moment[r] = 0.0;
        for (size_t g = 0; g < G; ++g)
            for (size_t r = 0; r < C; ++r) moment[r] += model.share[g] * e[g * C + r];
        log_chunk(moment, log_moment);
        for (size_t r = 0; r < rows; ++r) out.K += m[r] + log_moment[r];
        for (size_t r = 0; r < C; ++r) inverse_moment[r] = 1.0 / moment[r];
        for (size_t g = 0; g < G; ++g)
            for (size_t r = 0; r < C; ++r) p[g * C + r] = model.share[g] * e[g * C + r] * inverse_moment[r];
        for (size_t r = rows; r < C; ++r)
            for (size_t g = 0; g < G; ++g) p[g * C + r] = 0.0;  // rows past the end weigh nothing

        for (size_t r = 0; r < C; ++r) w[r] = 0.0;
        for (size_t j = 0; j < J; ++j)
            for (size_t r = 0; r < C; ++r) w[r] += p[j * C + r] * b[j * C + r];
        double* H = out.hessian.data();
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict pj = &p[j * C];
            double mass = 0.0, diagonal = 0.0, mixed = 0.0;
            for (size_t r = 0; r < C; ++r) {
                mass += pj[r];
                diagonal += pj[r] * (1.0 - pj[r]);
                mixed += pj[r] * (b[j * C + r] - w[r]);
            }
            out.gradient[j] += mass;
            H[j * G + j] += diagonal;
            H[J * G + j] += mixed;
            for (size_t k = j + 1; k < J; ++k) {
                const double* __restrict pk = &p[k * C];
                double pair = 0.0;
                for (size_t r = 0; r < C; ++r) pair += pj[r] * pk[r];
                H[k * G + j] -= pair;
            }
        }
        double statistic_mass = 0.0;
        for (size_t r = 0; r < C; ++r) {
            statistic_mass += w[r];
            deviation[r] = p[J * C + r] * w[r] * w[r];
        }
        for (size_t j = 0; j < J; ++j) {
            for (size_t r = 0; r < C; ++r) {
                const double centred = b[j * C + r] - w[r];
                deviation[r] += p[j * C + r] * centred * centred;
            }
        }
        double statistic_variance = 0.0;
        for (size_t r = 0; r < C; ++r) statistic_variance += deviation[r];
        out.gradient[J] += statistic_mass;
        H[J * G + J] += statistic_variance;
    }
}

// One evaluation of K, its gradient and Hessian at t: the blocks' sums, reduced in block
// order with compensation.
Evaluation evaluate(const PreciseModel& model, std::span<const double> t) {
    const size_t G = model.G;
    const int64_t blocks = (model.N + precise_block_rows - 1) / precise_block_rows;
    std::vector<BlockSums> partial(static_cast<size_t>(blocks));
    const auto sum_blocks = [&](int64_t begin, int64_t end) {
        ChunkScratch scratch(G);
        for (int64_t k = begin; k < end; ++k) {
            sum_block(model, t, k * precise_block_rows, std::min(model.N, (k + 1) * precise_block_rows), scratch,
                      partial[static_cast<size_t>(k)]);
        }
    };
    // Each block writes only its own partial sums, whichever thread runs it, and the
    // partial sums are reduced below in block order: the thread count changes nothing.
    if (model.arena == nullptr || blocks == 1) {
        sum_blocks(0, blocks);
    } else {
        model.arena->execute([&] {
            tbb::parallel_for(tbb::blocked_range<int64_t>(0, blocks), [&](const tbb::blocked_range<int64_t>& range) {
                sum_blocks(range.begin(), range.end());
            });
        });
    }
    CompensatedSum K;
    std::vector<CompensatedSum> gradient(G), hessian(G * G);
    for (const BlockSums& block : partial) {
        K.add(block.K);
        for (size_t g = 0; g < G; ++g) gradient[g].add(block.gradient[g]);
        for (size_t h = 0; h < G; ++h)
            for (size_t g = 0; g <= h; ++g) hessian[h * G + g].add(block.hessian[h * G + g]);
    }
    Evaluation result;
    result.K = K.value();
    result.gradient.resize(G);
    result.hessian.resize(G * G);
    result.finite = std::isfinite(result.K);
    for (size_t g = 0; g < G; ++g) {
        result.gradient[g] = gradient[g].value();
        result.finite = result.finite && std::isfinite(result.gradient[g]);
    }
    for (size_t h = 0; h < G; ++h) {
        for (size_t g = 0; g <= h; ++g) {
            const double value = hessian[h * G + g].value();
            result.hessian[h * G + g] = value;
            result.hessian[g * G + h] = value;
            result.finite = result.finite && std::isfinite(value);
        }
    }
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
// the caller has made). Each pass solves H d = -g by Cholesky. F is a cumulant, free of
// the scale of the scores (scaling them scales t the other way), and so is the Newton
// decrement lambda^2 = g^T H^-1 g, which is F's distance from its minimum to second
// order. While lambda^2 / 2 exceeds 1/64 the step is halved until F decreases by a small
// fraction of the predicted amount, so no pass overshoots however far the solution lies;
// closer in, the full step is taken and convergence is quadratic. Converged when
// lambda^2 / 2 is within a few roundings of w^2 / 2 = t.x - K, or at the floor that the
// rounding of the gradient sets (about N u^2), or when it stops falling below that region.
Solution solve(const PreciseModel& model, std::span<const double> x, const Evaluation& at_zero) {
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
            Evaluation next = evaluate(model, trial);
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
    CompensatedSum score_total;
    for (double a : score) {
        if (!std::isfinite(a)) {
            outcome.reason = "a score is not finite";
            return outcome;
        }
        score_total.add(a);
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
    std::optional<tbb::task_arena> arena;
    if (threads != 1) {
        arena.emplace(threads > 1 ? threads : int{tbb::task_arena::automatic});
        model.arena = &*arena;
    }
    for (size_t g = 0; g < G; ++g) model.share.push_back(static_cast<double>(group_size[g]) / static_cast<double>(N));
    for (size_t j = 0; j + 1 < G; ++j) model.contrast.push_back(coefficient[j] - coefficient[G - 1]);

    // The target: n_1 .. n_(G-1), and for the statistic component the part of U carried by
    // the contrasts, U - c_G sum a_i (U itself only when the scores sum to 0).
    std::vector<double> x(G);
    for (size_t j = 0; j + 1 < G; ++j) x[j] = static_cast<double>(group_size[j]);
    x[G - 1] = U - coefficient[G - 1] * score_total.value();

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
    const Evaluation zero = evaluate(model, std::vector<double>(G, 0.0));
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
    Solution solution = solve(model, x, zero);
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
            const Solution end = solve(model, end_x, zero);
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
