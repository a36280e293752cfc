#include "classic/cumulant_model.h"

#include <algorithm>

#include "numeric/numerical_kernels.h"

namespace sptrend {

CumulantModel build_contrasts(int32_t N, int32_t G, std::span<const int32_t> group_size, std::span<const double> score,
                              const SquareMatrix& trend_matrix) {
    CumulantModel model;
    model.N = N;
    model.G = G;
    model.score = score;
    model.trend_contrast.resize(static_cast<size_t>(std::max(G - 1, 0)));
    for (int32_t j = 1; j <= G - 1; ++j) {
        model.trend_contrast[static_cast<size_t>(j - 1)] = trend_matrix(j, 1) - trend_matrix(G, 1);
    }
    model.group_share.resize(static_cast<size_t>(G));
    model.group_weight.resize(static_cast<size_t>(G));
    for (int32_t g = 1; g <= G; ++g) {
        const auto n_g = group_size[static_cast<size_t>(g - 1)];
        model.group_share[static_cast<size_t>(g - 1)] = static_cast<double>(n_g) / static_cast<double>(N);
        model.group_weight[static_cast<size_t>(g - 1)] = static_cast<double>(n_g);
    }
    return model;
}

namespace {

// What one sweep over the observations evaluates at a point t.
struct SweepRequest {
    bool gradient = false;
    bool hessian = false;
    bool cumulant = false;
};

// Rows are taken in blocks of this many: every per-row quantity is then computed for the
// whole block at once, a loop over the rows of the block for each group, which the
// compiler turns into vector instructions (one row per lane) whatever G is.
constexpr size_t block_rows = 8;

// True when some argument would overflow the exponential; the same test as checked_exp's.
bool any_exp_overflow(const double* argument, size_t count) {
    bool overflow = false;
    for (size_t k = 0; k < count; ++k) overflow |= argument[k] > exp_largest_argument;
    return overflow;
}

// sum + term[0] + term[1] + ... in that order, held in a register.
inline double add_terms(double sum, const double* term, size_t count) {
    for (size_t r = 0; r < count; ++r) sum += term[r];
    return sum;
}

// One sweep over i = 1..N that evaluates e_ij(t) = exp(t_G B(i, j) + t_j) once per
// observation and feeds every requested sum: the gradient (weighted by the sizes), the
// Hessian (weighted by the shares) and the cumulant.
//
// Every sum still runs over i in ascending order, from 0, with each term formed exactly
// as written (the same operands in the same order), so the values equal those of the
// separate loops over j and i, bit for bit. What changes is only where the work is done:
// the independent sums are interleaved, the terms of a block of rows are formed together
// (lane r of a vector is row i0 + r, and a vector operation rounds each lane as the
// scalar operation would), each block's terms are added in row order, and each term's
// exponential is evaluated once. The per-row
// sums over j (S_i, M_i, W_i, Q_i and the inner sum of the gradient) run over j ascending
// within each lane.
class Sweep {
public:
    static constexpr size_t R = block_rows;

    Sweep(const CumulantModel& model, std::span<const double> t)
        : J(static_cast<size_t>(model.G - 1)),
          P(J * (J - 1) / 2),
          t(t),
          t_G(t[J]),
          share(model.group_share.data()),
          size(model.group_weight.data()),
          d(model.trend_contrast.data()),
          b(J * R),
          e(J * R),
          argument(J * R),
          gradient_sum(J, 0.0),
          diagonal_sum(J, 0.0),
          pair_sum(P, 0.0),
          mixed_sum(J, 0.0) {
        // The last block may be short: its missing rows get a score of 0 and exponentials of
        // 1 (no exp is called for them), so every lane holds finite values that raise no
        // fault, and no sum takes their terms.
        std::fill(e.begin(), e.end(), 1.0);
    }

    // B(i, j) = d_j a_i, the arguments t_G B(i, j) + t_j and their exponentials for a block.
    void exponentials(const double (&score)[R], size_t rows) {
        for (size_t j = 0; j < J; ++j) {
            double* __restrict bj = &b[j * R];
            double* __restrict xj = &argument[j * R];
            for (size_t r = 0; r < R; ++r) {
                bj[r] = d[j] * score[r];  // B(i, j) = d_j a_i
                xj[r] = t_G * bj[r] + t[j];
            }
        }
        bool overflow = false;
        for (size_t j = 0; j < J; ++j) overflow |= any_exp_overflow(&argument[j * R], rows);
        if (overflow) throw MathError(MathFault::exp_overflow);
        for (size_t j = 0; j < J; ++j) {
            for (size_t r = 0; r < rows; ++r) e[j * R + r] = std::exp(argument[j * R + r]);
        }
    }

    // The block's terms of the gradient, weighted by the sizes.
    void add_gradient(size_t rows) {
        double term[R];
        // S_i = sum over j of n_j e_ij, then + n_G.
        double s[R] = {};
        double inner[R] = {};
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            const double* __restrict bj = &b[j * R];
            for (size_t r = 0; r < R; ++r) {
                s[r] += size[j] * ej[r];
                inner[r] += ej[r] * bj[r] * size[j];
            }
        }
        for (size_t r = 0; r < R; ++r) s[r] += size[J];
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            for (size_t r = 0; r < R; ++r) term[r] = size[j] * ej[r] / s[r];
            gradient_sum[j] = add_terms(gradient_sum[j], term, rows);
        }
        for (size_t r = 0; r < R; ++r) term[r] = inner[r] / s[r];
        outer = add_terms(outer, term, rows);
    }

    // M_i(t) of the block's rows.
    void moments(double (&m)[R]) const {
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            for (size_t r = 0; r < R; ++r) m[r] += ej[r] * share[j];
        }
        for (size_t r = 0; r < R; ++r) m[r] += share[J];
    }

    void add_cumulant(const double (&m)[R], size_t rows) {
        for (size_t r = 0; r < rows; ++r) cumulant += checked_log(m[r]);
    }

    // The block's terms of the Hessian, weighted by the shares.
    void add_hessian(const double (&m)[R], size_t rows) {
        double term[R];
        double m2[R];
        for (size_t r = 0; r < R; ++r) m2[r] = m[r] * m[r];
        // Nuisance diagonal: p_ij (1 - p_ij) written over M_i^2.
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            for (size_t r = 0; r < R; ++r) term[r] = (m[r] - ej[r] * share[j]) * ej[r] * share[j] / m2[r];
            diagonal_sum[j] = add_terms(diagonal_sum[j], term, rows);
        }
        if (P > 0) add_pairs(m2, rows);
        // Statistic diagonal: (M_i Q_i - W_i^2) / M_i^2.
        double w[R] = {}, q[R] = {};
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            const double* __restrict bj = &b[j * R];
            for (size_t r = 0; r < R; ++r) {
                w[r] += ej[r] * bj[r] * share[j];
                q[r] += ej[r] * (bj[r] * bj[r]) * share[j];
            }
        }
        for (size_t r = 0; r < R; ++r) term[r] = (m[r] * q[r] - w[r] * w[r]) / m2[r];
        statistic_sum = add_terms(statistic_sum, term, rows);
        // Mixed block: p_ij (B(i, j) - W_i / M_i), written over M_i^2.
        for (size_t j = 0; j < J; ++j) {
            const double* __restrict ej = &e[j * R];
            const double* __restrict bj = &b[j * R];
            for (size_t r = 0; r < R; ++r) term[r] = ej[r] * (bj[r] * m[r] - w[r]) * share[j] / m2[r];
            mixed_sum[j] = add_terms(mixed_sum[j], term, rows);
        }
    }

    // Nuisance off-diagonal: each pair's exponential has an argument of its own. These are
    // the bulk of the work for many groups. Each term is used as soon as its exponential
    // returns, so the division and the sum of one pair overlap with the exponential of the
    // next (formed in a batch, they would wait for each other).
    void add_pairs(const double (&m2)[R], size_t rows) {
        double* __restrict sum = pair_sum.data();
        for (size_t r = 0; r < rows; ++r) {
            const double row_m2 = m2[r];
            for (size_t j = 0, p = 0; j < J; ++j) {
                const double bj = b[j * R + r];
                const double tj = t[j];
                const double sj = share[j];
                for (size_t k = j + 1; k < J; ++k, ++p) {
                    const double x = checked_exp((b[k * R + r] + bj) * t_G + tj + t[k]);
                    sum[p] -= x * sj * share[k] / row_m2;
                }
            }
        }
    }

    void write_hessian(SquareMatrix& h, int32_t G) const {
        std::fill(h.values.begin(), h.values.end(), 0.0);
        for (size_t j = 0, p = 0; j < J; ++j) {
            const auto jj = static_cast<int32_t>(j + 1);
            h(jj, jj) = diagonal_sum[j];
            for (size_t k = j + 1; k < J; ++k, ++p) {
                h(jj, static_cast<int32_t>(k + 1)) = pair_sum[p];
                h(static_cast<int32_t>(k + 1), jj) = pair_sum[p];
            }
            h(jj, G) = mixed_sum[j];
            h(G, jj) = mixed_sum[j];
        }
        h(G, G) = statistic_sum;
    }

    const size_t J;  // nuisance components
    const size_t P;  // nuisance pairs j < k
    std::span<const double> t;
    const double t_G;
    const double* share;
    const double* size;
    const double* d;
    // Block tables, group-major: b[j * R + r] = B(i0 + r, j) and so on.
    std::vector<double> b, e, argument;
    // The sums over i, one per element they feed.
    std::vector<double> gradient_sum, diagonal_sum, pair_sum, mixed_sum;
    double outer = 0.0;          // the statistic component of the gradient
    double statistic_sum = 0.0;  // H(G, G)
    double cumulant = 0.0;
};

void sweep(const CumulantModel& model, std::span<const double> t, double U, SweepRequest request, std::span<double> g,
           SquareMatrix* H, double* K) {
    const size_t N = static_cast<size_t>(model.N);
    const double* a = model.score.data();
    constexpr size_t R = block_rows;
    Sweep sums(model, t);
    for (size_t i0 = 0; i0 < N; i0 += R) {
        const size_t rows = std::min(R, N - i0);
        double score[R] = {};
        for (size_t r = 0; r < rows; ++r) score[r] = a[i0 + r];
        sums.exponentials(score, rows);
        if (request.gradient) sums.add_gradient(rows);
        if (!request.hessian && !request.cumulant) continue;
        double m[R] = {};  // M_i(t)
        sums.moments(m);
        if (request.cumulant) sums.add_cumulant(m, rows);
        if (request.hessian) sums.add_hessian(m, rows);
    }
    const size_t J = sums.J;
    if (request.gradient) {
        for (size_t j = 0; j < J; ++j) g[j] = sums.gradient_sum[j] - sums.size[j];
        g[J] = sums.outer - U;
    }
    if (request.hessian) sums.write_hessian(*H, model.G);
    if (request.cumulant) *K = sums.cumulant;
    check_arithmetic_faults();
}

// tilt_new = tilt_old - H^-1 g.
void newton_step(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                 const SquareMatrix& H, std::span<const double> g, LibraryMessages& messages) {
    const int32_t G = model.G;
    // A group of size 0 makes H singular at every point (a zero row and column, or for
    // the last group a null vector (1, ..., 1, 0)). Rounding can leave a tiny pivot
    // instead of an exact 0, so the singularity is not left to the factorisation.
    if (std::find(model.group_share.begin(), model.group_share.end(), 0.0) != model.group_share.end()) {
        report_singular_matrix("DLINRG");
    }
    SquareMatrix inverse(G);
    DLINRG(G, H.data(), G, inverse.data(), G, messages);
    for (int32_t j = 1; j <= G; ++j) {
        double s = 0.0;
        for (int32_t k = 1; k <= G; ++k) s += inverse(j, k) * g[static_cast<size_t>(k - 1)];
        tilt_new[static_cast<size_t>(j - 1)] = tilt_old[static_cast<size_t>(j - 1)] - s;
    }
    check_arithmetic_faults();
}

}  // namespace

void saddlepoint_gradient(const CumulantModel& model, std::span<const double> t, std::span<double> g, double U) {
    sweep(model, t, U, {.gradient = true}, g, nullptr, nullptr);
}

void hessian_newton_step(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                         SquareMatrix& H, std::span<const double> g, LibraryMessages& messages) {
    sweep(model, tilt_old, 0.0, {.hessian = true}, {}, &H, nullptr);
    newton_step(model, tilt_old, tilt_new, H, g, messages);
}

void newton_pass(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                 SquareMatrix& H, std::span<double> g, double U, LibraryMessages& messages) {
    sweep(model, tilt_old, U, {.gradient = true, .hessian = true}, g, &H, nullptr);
    newton_step(model, tilt_old, tilt_new, H, g, messages);
}

void final_hessian_and_cumulant(const CumulantModel& model, std::span<const double> tilt_old,
                                std::span<double> tilt_new, SquareMatrix& H, std::span<const double> g, double& K,
                                LibraryMessages& messages) {
    sweep(model, tilt_old, 0.0, {.hessian = true, .cumulant = true}, {}, &H, &K);
    newton_step(model, tilt_old, tilt_new, H, g, messages);
}

}  // namespace sptrend
