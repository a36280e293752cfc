#include "saddle/cumulant_model.h"

#include <algorithm>

#include "numeric/numerical_kernels.h"

namespace sptrend {

CumulantModel build_contrasts(int32_t N, int32_t G, std::span<const int32_t> group_size,
                              std::span<const double> score, const SquareMatrix& trend_matrix) {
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

// One sweep over i = 1..N that evaluates e_ij(t) = exp(t_G B(i, j) + t_j) once per
// observation and feeds every requested sum. Each sum still runs over i in ascending
// order with its terms formed exactly as written, so the values equal those of
// separate loops over j and i; only independent sums are interleaved.
int64_t sweep(const CumulantModel& model, std::span<const double> t, double U, SweepRequest request,
              std::span<double> g, SquareMatrix* H, double* K) {
    const int32_t G = model.G;
    const size_t J = static_cast<size_t>(G - 1);  // nuisance components
    const double t_G = t[J];
    const double* share = model.group_share.data();
    const double* size = model.group_weight.data();
    std::vector<double> b(J), e(J), e_share(J);
    int64_t exp_calls = 0;

    double outer = 0.0;
    if (request.gradient) std::fill(g.begin(), g.end(), 0.0);
    if (request.hessian) std::fill(H->values.begin(), H->values.end(), 0.0);
    if (request.cumulant) *K = 0.0;

    for (int64_t i = 1; i <= model.N; ++i) {
        for (size_t j = 0; j < J; ++j) {
            b[j] = model.score_contrast(i, static_cast<int32_t>(j + 1));
            e[j] = checked_exp(t_G * b[j] + t[j]);
        }
        exp_calls += static_cast<int64_t>(J);

        if (request.gradient) {
            // S_i = sum over j of n_j e_ij, then + n_G (N M_i when the sizes add up to N).
            double s = 0.0;
            for (size_t j = 0; j < J; ++j) s += size[j] * e[j];
            s += size[J];
            double inner = 0.0;
            for (size_t j = 0; j < J; ++j) {
                g[j] += size[j] * e[j] / s;
                inner += e[j] * b[j] * size[j];
            }
            outer += inner / s;
        }
        if (!request.hessian && !request.cumulant) continue;

        double m = 0.0;  // M_i(t)
        for (size_t j = 0; j < J; ++j) {
            e_share[j] = e[j] * share[j];
            m += e_share[j];
        }
        m += share[J];
        if (request.cumulant) *K += checked_log(m);
        if (!request.hessian) continue;

        const double m2 = m * m;
        SquareMatrix& h = *H;
        double w = 0.0;
        double q = 0.0;
        for (size_t j = 0; j < J; ++j) {
            const auto jj = static_cast<int32_t>(j + 1);
            // Nuisance diagonal: p_ij (1 - p_ij) written over M_i^2.
            h(jj, jj) += (m - e_share[j]) * e[j] * share[j] / m2;
            // Nuisance off-diagonal: its exponential has an argument of its own.
            for (size_t k = j + 1; k < J; ++k) {
                const double x = checked_exp((b[k] + b[j]) * t_G + t[j] + t[k]);
                h(jj, static_cast<int32_t>(k + 1)) -= x * share[j] * share[k] / m2;
            }
            exp_calls += static_cast<int64_t>(J - j - 1);
            w += e[j] * b[j] * share[j];
        }
        for (size_t j = 0; j < J; ++j) q += e[j] * (b[j] * b[j]) * share[j];
        h(G, G) += (m * q - w * w) / m2;
        for (size_t j = 0; j < J; ++j) {
            h(static_cast<int32_t>(j + 1), G) += e[j] * (b[j] * m - w) * share[j] / m2;
        }
    }

    if (request.gradient) {
        for (size_t j = 0; j < J; ++j) g[j] -= size[j];
        g[J] = outer - U;
    }
    if (request.hessian) {
        SquareMatrix& h = *H;
        for (int32_t j = 1; j <= G - 1; ++j) {
            for (int32_t k = j + 1; k <= G - 1; ++k) h(k, j) = h(j, k);
            h(G, j) = h(j, G);
        }
    }
    check_arithmetic_faults();
    return exp_calls;
}

// tilt_new = tilt_old - H^-1 g.
void newton_step(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                 const SquareMatrix& H, std::span<const double> g) {
    const int32_t G = model.G;
    // A group of size 0 makes H singular at every point (a zero row and column, or for
    // the last group a null vector (1, ..., 1, 0)). Rounding can leave a tiny pivot
    // instead of an exact 0, so the singularity is not left to the factorisation.
    if (std::find(model.group_share.begin(), model.group_share.end(), 0.0) != model.group_share.end()) {
        report_singular_matrix("DLINRG");
    }
    SquareMatrix inverse(G);
    DLINRG(G, H.data(), G, inverse.data(), G);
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
                         SquareMatrix& H, std::span<const double> g) {
    sweep(model, tilt_old, 0.0, {.hessian = true}, {}, &H, nullptr);
    newton_step(model, tilt_old, tilt_new, H, g);
}

int64_t newton_pass(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                    SquareMatrix& H, std::span<double> g, double U) {
    int64_t exp_calls = sweep(model, tilt_old, U, {.gradient = true, .hessian = true}, g, &H, nullptr);
    newton_step(model, tilt_old, tilt_new, H, g);
    return exp_calls;
}

int64_t final_hessian_and_cumulant(const CumulantModel& model, std::span<const double> tilt_old,
                                   std::span<double> tilt_new, SquareMatrix& H, std::span<const double> g,
                                   double& K) {
    int64_t exp_calls = sweep(model, tilt_old, 0.0, {.hessian = true, .cumulant = true}, {}, &H, &K);
    newton_step(model, tilt_old, tilt_new, H, g);
    return exp_calls;
}

}  // namespace sptrend
