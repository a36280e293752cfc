#include "precise/stratified_saddlepoint.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/compensated_sum.h"
#include "numeric/row_blocks.h"
#include "precise/precise_saddlepoint.h"
#include "precise/saddlepoint_sweep.h"

namespace sptrend {

namespace {

std::string describe(const char* what, double value) {
    std::ostringstream text;
    text.precision(17);
    text << what << value;
    return text.str();
}

// A stratum of at least this many rows is swept by the unstratified model's vectorised
// sweep over its own rows; a smaller one row by row, so that a stratum of two rows costs two
// rows' work.
constexpr size_t large_stratum_rows = 2048;

// Strata are swept in chunks of consecutive strata of at least this many rows together; the
// chunks depend on the strata's sizes alone, and their sums are added in chunk order.
constexpr size_t chunk_rows = 8192;

// One stratum with two groups or more: its rows, its nuisance parameters (its groups present
// but the last, which is its reference) at `param` in the parameter vector and in the flat
// arrays of shares, contrasts and targets, its nuisance block at `block`.
struct StratumModel {
    size_t first = 0;
    size_t rows = 0;
    size_t J = 0;
    size_t param = 0;
    size_t block = 0;
    double last_share = 0.0;  // the reference group's n_sg / n_s
    double sum = 0.0;         // of its scores
    double sum_of_squares = 0.0;
    int large = -1;  // its unstratified model in StratifiedModel::large, if it has one
};

// The model of the strata: the nuisance parameters of all strata, then the statistic's.
struct StratifiedModel {
    std::vector<StratumModel> strata;
    std::vector<double> share, contrast, target;  // per nuisance parameter; target also holds x_U last
    size_t D = 0;                                 // the parameters, the statistic's last
    size_t block_entries = 0;                     // sum over strata of J^2
    int64_t N = 0;                                // the rows of these strata
    std::span<const double> score;
    std::vector<size_t> chunk_start;
    std::vector<precise_detail::PreciseModel> large;
    // The strata taken exactly: the values of their U_s over their arrangements, stratum k's
    // at exact_start[k] .. exact_start[k + 1] - 1, in chunks of strata as the others.
    std::vector<double> exact_values;
    std::vector<size_t> exact_start{0};
    std::vector<size_t> exact_chunk_start{0};
    tbb::task_arena* arena = nullptr;
};

// K, its gradient, and the Hessian's pieces: each stratum's nuisance block (J by J, by
// columns), its mixed column (the nuisance entries' covariance with the statistic), and the
// statistic's entry.
struct Evaluation {
    double K = 0.0;
    std::vector<double> gradient;  // D
    std::vector<double> mixed;     // D - 1
    std::vector<double> block;     // block_entries
    double statistic_entry = 0.0;
    bool finite = false;
};

// The sums of one chunk of strata that all strata share.
struct SharedSums {
    CompensatedSum K, gradient, entry;
};

// A small stratum's sums at its parameters t and the statistic's tau, row by row: for row i
// with B_j = d_j a_i and exponents t_j + tau B_j shifted by their largest (and 0) so that no
// exponential overflows, the tilted probabilities p_j, W = sum p_j B_j, and the sums of the
// unstratified sweep.
void sweep_small(const StratifiedModel& model, const StratumModel& stratum, std::span<const double> theta,
                 Evaluation& out, SharedSums& shared, std::vector<double>& room) {
    const size_t J = stratum.J;
    const double tau = theta[model.D - 1];
    const double* t = theta.data() + stratum.param;
    const double* share = model.share.data() + stratum.param;
    const double* contrast = model.contrast.data() + stratum.param;
    double* gradient = out.gradient.data() + stratum.param;
    double* mixed = out.mixed.data() + stratum.param;
    double* block = out.block.data() + stratum.block;
    std::fill(gradient, gradient + J, 0.0);
    std::fill(mixed, mixed + J, 0.0);
    std::fill(block, block + J * J, 0.0);
    room.resize(2 * J);
    double* b = room.data();
    double* p = room.data() + J;
    CompensatedSum K;
    double statistic_gradient = 0.0, entry = 0.0;
    for (size_t r = 0; r < stratum.rows; ++r) {
        const double a = model.score[stratum.first + r];
        double largest = 0.0;
        for (size_t j = 0; j < J; ++j) {
            b[j] = contrast[j] * a;
            p[j] = t[j] + tau * b[j];
            largest = std::max(largest, p[j]);
        }
        const double last = stratum.last_share * std::exp(-largest);
        double moment = last;
        for (size_t j = 0; j < J; ++j) {
            p[j] = share[j] * std::exp(p[j] - largest);
            moment += p[j];
        }
        K.add(largest + std::log(moment));
        double W = 0.0;
        for (size_t j = 0; j < J; ++j) {
            p[j] /= moment;
            W += p[j] * b[j];
        }
        double deviation = last / moment * W * W;
        for (size_t j = 0; j < J; ++j) {
            const double centred = b[j] - W;
            gradient[j] += p[j];
            mixed[j] += p[j] * centred;
            deviation += p[j] * centred * centred;
            block[j * J + j] += p[j];
            for (size_t k = 0; k < J; ++k) block[k * J + j] -= p[j] * p[k];
        }
        statistic_gradient += W;
        entry += deviation;
    }
    shared.K.add(K);
    shared.gradient.add(statistic_gradient);
    shared.entry.add(entry);
}

// A large stratum's sums from the unstratified model of its rows.
void sweep_large(const StratifiedModel& model, const StratumModel& stratum, std::span<const double> theta,
                 Evaluation& out, SharedSums& shared, std::vector<double>& partial) {
    const size_t J = stratum.J;
    const size_t G = J + 1;
    std::vector<double> t(theta.begin() + static_cast<ptrdiff_t>(stratum.param),
                          theta.begin() + static_cast<ptrdiff_t>(stratum.param + J));
    t.push_back(theta[model.D - 1]);
    const precise_detail::Evaluation e =
        precise_detail::evaluate(model.large[static_cast<size_t>(stratum.large)], t, partial);
    for (size_t j = 0; j < J; ++j) {
        out.gradient[stratum.param + j] = e.gradient[j];
        out.mixed[stratum.param + j] = e.hessian[J * G + j];
        for (size_t k = 0; k < J; ++k) out.block[stratum.block + k * J + j] = e.hessian[k * G + j];
    }
    shared.K.add(e.K);
    shared.gradient.add(e.gradient[J]);
    shared.entry.add(e.hessian[J * G + J]);
}

// The strata taken exactly, k in [from, to): each adds the cumulant generating function of its
// U_s under its own arrangements, all equally likely, log mean exp(tau u) over its values u
// (shifted by the largest tau u), with its first two derivatives: the mean and the variance
// of u under the weights exp(tau u).
void sweep_exact(const StratifiedModel& model, size_t from, size_t to, double tau, SharedSums& shared,
                 std::vector<double>& weight) {
    for (size_t k = from; k < to; ++k) {
        const double* u = model.exact_values.data() + model.exact_start[k];
        const size_t count = model.exact_start[k + 1] - model.exact_start[k];
        if (count == 2) {
            // A matched pair: the weights 1 and e = exp(-|tau (u_1 - u_2)|) of the larger and
            // the smaller tau u, one exponential.
            const bool first_larger = tau * u[0] >= tau * u[1];
            const double high = first_larger ? u[0] : u[1], low = first_larger ? u[1] : u[0];
            const double e = std::exp(-std::fabs(tau * (u[0] - u[1])));
            const double q = e / (1.0 + e);  // the smaller one's probability
            const double spread = high - low;
            shared.K.add(tau * high + std::log1p(e) - std::numbers::ln2);
            shared.gradient.add(high - q * spread);
            shared.entry.add(q * (1.0 - q) * spread * spread);
            continue;
        }
        weight.resize(count);
        double largest = tau * u[0];
        for (size_t v = 1; v < count; ++v) largest = std::max(largest, tau * u[v]);
        double total = 0.0, first = 0.0;
        for (size_t v = 0; v < count; ++v) {
            weight[v] = std::exp(tau * u[v] - largest);
            total += weight[v];
            first += weight[v] * u[v];
        }
        const double mean = first / total;
        double second = 0.0;
        for (size_t v = 0; v < count; ++v) {
            const double centred = u[v] - mean;
            second += weight[v] * centred * centred;
        }
        shared.K.add(largest + std::log(total / static_cast<double>(count)));
        shared.gradient.add(mean);
        shared.entry.add(second / total);
    }
}

// One evaluation at theta: the chunks side by side on the model's arena, their shared sums
// added in chunk order.
Evaluation evaluate(const StratifiedModel& model, std::span<const double> theta) {
    Evaluation out;
    out.gradient.assign(model.D, 0.0);
    out.mixed.assign(model.D - 1, 0.0);
    out.block.assign(model.block_entries, 0.0);
    const size_t structured = model.chunk_start.size() - 1;
    const size_t chunks = structured + model.exact_chunk_start.size() - 1;
    std::vector<SharedSums> shared(chunks);
    auto chunk = [&](size_t c) {
        if (c >= structured) {
            const size_t e = c - structured;
            std::vector<double> weight;
            sweep_exact(model, model.exact_chunk_start[e], model.exact_chunk_start[e + 1], theta[model.D - 1],
                        shared[c], weight);
            return;
        }
        std::vector<double> room, partial;
        for (size_t s = model.chunk_start[c]; s < model.chunk_start[c + 1]; ++s) {
            const StratumModel& stratum = model.strata[s];
            if (stratum.large >= 0) {
                sweep_large(model, stratum, theta, out, shared[c], partial);
            } else {
                sweep_small(model, stratum, theta, out, shared[c], room);
            }
        }
    };
    if (model.arena == nullptr) {
        for_blocks(chunks, false, chunk);
    } else {
        model.arena->execute([&] { for_blocks(chunks, true, chunk); });
    }
    SharedSums total;
    for (const SharedSums& sums : shared) {
        total.K.add(sums.K);
        total.gradient.add(sums.gradient);
        total.entry.add(sums.entry);
    }
    out.K = total.K.value();
    out.gradient[model.D - 1] = total.gradient.value();
    out.statistic_entry = total.entry.value();
    out.finite = std::isfinite(out.K) && std::isfinite(out.statistic_entry);
    for (double g : out.gradient) out.finite = out.finite && std::isfinite(g);
    for (double h : out.mixed) out.finite = out.finite && std::isfinite(h);
    for (double h : out.block) out.finite = out.finite && std::isfinite(h);
    return out;
}

// The evaluation at theta = 0 in closed form for the strata with nuisance parameters, as
// the unstratified solver forms it: every row's tilted probabilities are the shares p_g, so
// with A_s and Q_s the sum and the sum of squares of the stratum's scores and
// dbar = sum_j p_j d_j, the nuisance gradient is n_s p_j, the block n_s (diag(p) - p p^T),
// the mixed column p_j (d_j - dbar) A_s, the statistic's gradient dbar A_s and its entry
// Q_s (sum_j p_j (d_j - dbar)^2 + p_G dbar^2); the strata taken exactly are swept at 0.
Evaluation evaluate_at_zero(const StratifiedModel& model) {
    Evaluation out;
    out.gradient.assign(model.D, 0.0);
    out.mixed.assign(model.D - 1, 0.0);
    out.block.assign(model.block_entries, 0.0);
    SharedSums total;
    for (const StratumModel& stratum : model.strata) {
        const size_t J = stratum.J;
        const double* p = model.share.data() + stratum.param;
        const double* d = model.contrast.data() + stratum.param;
        const auto n = static_cast<double>(stratum.rows);
        double share_total = stratum.last_share, mean_contrast = 0.0;
        for (size_t j = 0; j < J; ++j) {
            share_total += p[j];
            mean_contrast += p[j] * d[j];
        }
        double spread = stratum.last_share * mean_contrast * mean_contrast;
        for (size_t j = 0; j < J; ++j) {
            const double centred = d[j] - mean_contrast;
            spread += p[j] * centred * centred;
            out.gradient[stratum.param + j] = n * p[j];
            out.mixed[stratum.param + j] = p[j] * centred * stratum.sum;
            for (size_t k = 0; k < J; ++k)
                out.block[stratum.block + k * J + j] = k == j ? n * p[j] * (1.0 - p[j]) : -n * p[j] * p[k];
        }
        total.K.add(n * std::log(share_total));
        total.gradient.add(mean_contrast * stratum.sum);
        total.entry.add(stratum.sum_of_squares * spread);
    }
    std::vector<double> weight;
    sweep_exact(model, 0, model.exact_start.size() - 1, 0.0, total, weight);
    out.K = total.K.value();
    out.gradient[model.D - 1] = total.gradient.value();
    out.statistic_entry = total.entry.value();
    out.finite = std::isfinite(out.K) && std::isfinite(out.statistic_entry) && std::isfinite(out.gradient.back());
    return out;
}

// The Cholesky factor of a small symmetric matrix in place (n by n, by columns, the lower
// triangle read and written); false when it is not positive definite.
bool factor_in_place(double* a, size_t n) {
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
    return true;
}

// y = (L L^T)^-1 y for a factor from factor_in_place.
void solve_in_place(const double* L, size_t n, double* y) {
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) y[i] -= L[j * n + i] * y[j];
        y[i] /= L[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        for (size_t j = i + 1; j < n; ++j) y[i] -= L[i * n + j] * y[j];
        y[i] /= L[i * n + i];
    }
}

// The Newton step H delta = -r of the bordered block-diagonal Hessian, by eliminating each
// stratum's nuisance parameters: with A_s its block and h_s its mixed column,
// sigma = H_UU - sum h_s^T A_s^-1 h_s, delta_U = -(r_U - sum h_s^T A_s^-1 r_s) / sigma and
// delta_s = -A_s^-1 (r_s + h_s delta_U). log det H = sum log det A_s + log sigma.
struct BorderedSolution {
    std::vector<double> delta;
    double log_determinant = 0.0;
    double schur = 0.0;
    bool positive_definite = false;
};

BorderedSolution solve_bordered(const StratifiedModel& model, const Evaluation& e, std::span<const double> r) {
    BorderedSolution out;
    const size_t U = model.D - 1;
    out.delta.assign(model.D, 0.0);
    std::vector<double> solved_mixed(U), factor;
    CompensatedSum schur, rhs, log_det;
    schur.add(e.statistic_entry);
    rhs.add(r[U]);
    for (const StratumModel& s : model.strata) {
        const size_t J = s.J;
        factor.assign(e.block.begin() + static_cast<ptrdiff_t>(s.block),
                      e.block.begin() + static_cast<ptrdiff_t>(s.block + J * J));
        if (!factor_in_place(factor.data(), J)) return out;
        double* y = solved_mixed.data() + s.param;
        double* z = out.delta.data() + s.param;  // A_s^-1 r_s until delta_U is known
        for (size_t j = 0; j < J; ++j) {
            y[j] = e.mixed[s.param + j];
            z[j] = r[s.param + j];
        }
        solve_in_place(factor.data(), J, y);
        solve_in_place(factor.data(), J, z);
        for (size_t j = 0; j < J; ++j) {
            schur.add(-e.mixed[s.param + j] * y[j]);
            rhs.add(-e.mixed[s.param + j] * z[j]);
            log_det.add(2.0 * std::log(factor[j * J + j]));
        }
    }
    out.schur = schur.value();
    if (!(out.schur > 0.0) || !std::isfinite(out.schur)) return out;
    out.delta[U] = -rhs.value() / out.schur;
    for (size_t k = 0; k < U; ++k) out.delta[k] = -(out.delta[k] + solved_mixed[k] * out.delta[U]);
    log_det.add(std::log(out.schur));
    out.log_determinant = log_det.value();
    out.positive_definite = true;
    return out;
}

// The solution of grad K(theta) = x from theta = 0.
struct Solution {
    std::vector<double> theta;
    Evaluation at_theta;
    int passes = 0;
    SaddlepointStatus status = SaddlepointStatus::ok;
    std::string reason;
};

double objective(const Evaluation& e, std::span<const double> theta, std::span<const double> x) {
    CompensatedSum tx;
    for (size_t k = 0; k < theta.size(); ++k) tx.add(theta[k] * x[k]);
    return e.K - tx.value();
}

// Damped Newton on F(theta) = K(theta) - theta.x, with the unstratified solver's steps,
// damping and convergence test: the Newton decrement, free of the scores' scale, against the
// rounding of F and of the gradient.
Solution solve(const StratifiedModel& model, std::span<const double> x, const Evaluation& at_zero) {
    const size_t D = model.D;
    Solution s;
    s.theta.assign(D, 0.0);
    Evaluation current = at_zero;
    double F = objective(current, s.theta, x);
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
        std::vector<double> r(D);
        for (size_t k = 0; k < D; ++k) r[k] = current.gradient[k] - x[k];
        const BorderedSolution step = solve_bordered(model, current, r);
        if (!step.positive_definite) {
            s.status = SaddlepointStatus::failed;
            s.reason = "the Hessian is not positive definite at pass " + std::to_string(pass);
            break;
        }
        double decrement = 0.0;
        for (size_t k = 0; k < D; ++k) decrement -= r[k] * step.delta[k];
        const double half = decrement / 2.0;
        if (half <= 4.0 * DBL_EPSILON * std::fabs(F) || half <= gradient_floor ||
            (half < 1e-16 && decrement >= previous_decrement)) {
            break;
        }
        previous_decrement = decrement;
        double fraction = 1.0;
        bool accepted = false;
        for (int halving = 0; halving < 60 && !accepted; ++halving, fraction /= 2.0) {
            std::vector<double> trial(D);
            for (size_t k = 0; k < D; ++k) trial[k] = s.theta[k] + fraction * step.delta[k];
            Evaluation next = evaluate(model, trial);
            const double next_F = objective(next, trial, x);
            const bool decreased = half <= damped_region || next_F <= F - 1e-4 * fraction * decrement;
            if (next.finite && std::isfinite(next_F) && decreased) {
                s.theta = std::move(trial);
                current = std::move(next);
                F = next_F;
                accepted = true;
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
    s.at_theta = std::move(current);
    return s;
}

// The upper tail P(X >= x) at a solution: w = sign(tau) sqrt(2 (theta.x - K)) and
// u = tau sqrt(det H / det H_0), H_0 the nuisance block at theta = 0.
struct TailPoint {
    double w = 0.0, u = 0.0, upper = 0.0;
    bool usable = false;
    std::string reason;
};

TailPoint tail_at(const StratifiedModel& model, const Solution& s, std::span<const double> x, double log_det_0) {
    TailPoint point;
    CompensatedSum tx;
    for (size_t k = 0; k < model.D; ++k) tx.add(s.theta[k] * x[k]);
    double root_square = 2.0 * (tx.value() - s.at_theta.K);
    if (root_square < 0.0) {
        if (-root_square > 64.0 * DBL_EPSILON * (std::fabs(tx.value()) + std::fabs(s.at_theta.K))) {
            point.reason = describe("the signed root's square is negative: ", root_square);
            return point;
        }
        root_square = 0.0;
    }
    const double tau = s.theta[model.D - 1];
    point.w = std::copysign(std::sqrt(root_square), tau);
    std::vector<double> r(model.D, 0.0);
    const BorderedSolution at = solve_bordered(model, s.at_theta, r);
    if (!at.positive_definite) {
        point.reason = "the Hessian at the saddlepoint is not positive definite";
        return point;
    }
    point.u = tau * std::exp(0.5 * (at.log_determinant - log_det_0));
    if (point.w == 0.0 || point.u == 0.0 || !std::isfinite(point.w) || !std::isfinite(point.u)) {
        point.reason = describe("the tail formula is 0/0 at w = ", point.w);
        return point;
    }
    point.upper = skovgaard_upper_tail(point.w, point.u);
    point.usable = std::isfinite(point.upper);
    if (!point.usable) point.reason = "a non-finite tail probability";
    return point;
}

// The model of the strata with two groups or more, and x_U = U less each stratum's reference
// coefficient times its scores' sum (what U holds whatever the labels); log det of the
// nuisance Hessian at 0, sum over strata of J_s log n_s + sum over its groups of log pi_sg
// (det (diag pi - pi pi^T) over J groups is the product of all G_s shares).
struct Built {
    StratifiedModel model;
    double log_det_0 = 0.0;
    std::string problem;
};

// Whether a stratum is taken exactly: two groups or more, and at most exact_arrangements_per_row
// times its rows arrangements of its labels (n_s! / prod n_sg!), so that the values of all
// of them cost no more than a few sweeps of its rows: matched pairs (2), triples (3 or 6),
// quadruples in pairs of groups (6). Such a stratum has no nuisance parameter: its U_s enters
// with its exact conditional distribution.
constexpr double exact_arrangements_per_row = 4.0;

bool take_exactly(const int32_t* n, size_t G, size_t rows) {
    const double cap = exact_arrangements_per_row * static_cast<double>(rows);
    double arrangements = 1.0;
    int64_t dealt = 0;
    int groups = 0;
    for (size_t g = 0; g < G; ++g) {
        groups += n[g] > 0 ? 1 : 0;
        for (int32_t k = 1; k <= n[g]; ++k) {
            ++dealt;
            arrangements =
                arrangements * static_cast<double>(dealt) / static_cast<double>(k);  // C(dealt, k), step by step
            if (arrangements > cap) return false;
        }
    }
    return groups >= 2;
}

// The values of U_s = sum over the stratum's rows of c_label a_row over every arrangement of
// its labels (each distinct arrangement once), into the model.
void add_exact_stratum(StratifiedModel& m, std::span<const double> score, const int32_t* n, std::span<const double> c,
                       std::vector<int32_t>& left) {
    const size_t rows = score.size();
    size_t g1 = 0;
    while (n[g1] == 0) ++g1;
    if (rows == 2 && n[g1] == 1) {  // a matched pair: its two labels one way or the other
        size_t g2 = g1 + 1;
        while (n[g2] == 0) ++g2;
        m.exact_values.push_back(c[g1] * score[0] + c[g2] * score[1]);
        m.exact_values.push_back(c[g2] * score[0] + c[g1] * score[1]);
    } else {
        left.assign(n, n + c.size());
        auto deal = [&](auto&& self, size_t i, double sum) -> void {
            if (i == rows) {
                m.exact_values.push_back(sum);
                return;
            }
            for (size_t g = 0; g < c.size(); ++g) {
                if (left[g] == 0) continue;
                --left[g];
                self(self, i + 1, sum + c[g] * score[i]);
                ++left[g];
            }
        };
        deal(deal, 0, 0.0);
    }
    m.exact_start.push_back(m.exact_values.size());
    m.N += static_cast<int64_t>(rows);
    if (m.exact_values.size() - m.exact_start[m.exact_chunk_start.back()] >= chunk_rows) {
        m.exact_chunk_start.push_back(m.exact_start.size() - 1);
    }
}

Built build_model(std::span<const double> score, std::span<const int32_t> start, std::span<const int32_t> sizes,
                  std::span<const double> c, double U) {
    Built built;
    StratifiedModel& m = built.model;
    const size_t G = c.size();
    const size_t S = start.size() - 1;
    m.score = score;
    // The values of the strata taken exactly are at most exact_arrangements_per_row a row.
    m.exact_values.reserve(static_cast<size_t>(exact_arrangements_per_row) * score.size());
    m.exact_start.reserve(S + 1);
    CompensatedSum fixed_part, log_det;
    std::vector<int32_t> left;  // the labels an exact stratum has still to deal
    size_t rows_in_chunk = 0;
    m.chunk_start.push_back(0);
    for (size_t s = 0; s < S; ++s) {
        const int32_t* n = sizes.data() + s * G;
        StratumModel stratum;
        stratum.first = static_cast<size_t>(start[s]);
        stratum.rows = static_cast<size_t>(start[s + 1]) - stratum.first;
        size_t last = G;
        for (size_t g = 0; g < G; ++g) last = n[g] > 0 ? g : last;
        if (last == G) continue;  // no rows: nothing to add
        if (take_exactly(n, G, stratum.rows)) {
            add_exact_stratum(m, score.subspan(stratum.first, stratum.rows), n, c, left);
            continue;
        }
        CompensatedSum stratum_sum, squares;
        for (size_t r = 0; r < stratum.rows; ++r) {
            stratum_sum.add(score[stratum.first + r]);
            squares.add(score[stratum.first + r] * score[stratum.first + r]);
        }
        stratum.sum = stratum_sum.value();
        stratum.sum_of_squares = squares.value();
        fixed_part.add(c[last] * stratum.sum);
        stratum.param = m.share.size();
        const auto n_s = static_cast<double>(stratum.rows);
        for (size_t g = 0; g < last; ++g) {
            if (n[g] == 0) continue;
            m.share.push_back(n[g] / n_s);
            m.contrast.push_back(c[g] - c[last]);
            m.target.push_back(n[g]);
            log_det.add(std::log(n_s) + std::log(n[g] / n_s));
        }
        stratum.J = m.share.size() - stratum.param;
        if (stratum.J == 0) continue;  // one group: a constant part of U
        stratum.last_share = n[last] / n_s;
        log_det.add(std::log(stratum.last_share));
        stratum.block = m.block_entries;
        m.block_entries += stratum.J * stratum.J;
        m.N += static_cast<int64_t>(stratum.rows);
        if (stratum.rows >= large_stratum_rows) {
            stratum.large = static_cast<int>(m.large.size());
            precise_detail::PreciseModel large;
            large.N = static_cast<int64_t>(stratum.rows);
            large.G = stratum.J + 1;
            large.share.assign(m.share.begin() + static_cast<ptrdiff_t>(stratum.param), m.share.end());
            large.share.push_back(stratum.last_share);
            large.contrast.assign(m.contrast.begin() + static_cast<ptrdiff_t>(stratum.param), m.contrast.end());
            large.score = score.subspan(stratum.first, stratum.rows);
            large.blocks = (large.N + precise_block_rows - 1) / precise_block_rows;
            m.large.push_back(std::move(large));
        }
        m.strata.push_back(stratum);
        rows_in_chunk += stratum.rows;
        if (rows_in_chunk >= chunk_rows) {
            m.chunk_start.push_back(m.strata.size());
            rows_in_chunk = 0;
        }
    }
    if (m.chunk_start.back() != m.strata.size()) m.chunk_start.push_back(m.strata.size());
    const size_t exact_strata = m.exact_start.size() - 1;
    if (m.exact_chunk_start.back() != exact_strata) m.exact_chunk_start.push_back(exact_strata);
    m.D = m.share.size() + 1;
    m.target.push_back(U - fixed_part.value());
    built.log_det_0 = log_det.value();
    if (m.strata.empty() && exact_strata == 0)
        built.problem = "no stratum holds two groups, so the statistic has no spread";
    return built;
}

// Why the inputs give no p-value, or nothing when they can.
std::string input_problem(std::span<const double> score, std::span<const int32_t> start, std::span<const int32_t> sizes,
                          std::span<const double> c, double U) {
    const size_t G = c.size();
    if (G < 2) return "the trend needs at least two groups, each with a coefficient";
    if (start.size() < 2 || sizes.size() != (start.size() - 1) * G) return "the strata's group sizes do not match";
    if (start.front() != 0 || static_cast<size_t>(start.back()) != score.size()) {
        return "the strata do not cover the scores";
    }
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        int64_t rows = 0;
        for (size_t g = 0; g < G; ++g) rows += sizes[s * G + g];
        if (rows != start[s + 1] - start[s]) {
            return "the group sizes of stratum " + std::to_string(s + 1) + " do not add up to its rows";
        }
    }
    for (double value : c) {
        if (!std::isfinite(value)) return "a group coefficient is not finite";
    }
    for (double a : score) {
        if (!std::isfinite(a)) return "a score is not finite";
    }
    if (!std::isfinite(U)) return "the statistic is not finite";
    return {};
}

// Within this many standard deviations of the null mean the tail is interpolated between its
// values at the two ends, as in the unstratified solver.
constexpr double centre_width = 1.0 / 256.0;

// The tail in `direction` at x (the lower one as Skovgaard's formula of -w and -u, which
// keeps its precision far out), interpolated near the centre; false with the outcome's stop
// set.
bool tail_in_direction(const StratifiedModel& model, std::vector<double> x, const Evaluation& zero, double log_det_0,
                       double sd, Direction direction, double& tail, SaddlepointOutcome& outcome) {
    const size_t U = model.D - 1;
    const double mean = zero.gradient[U];
    const bool centre = std::fabs(x[U] - mean) < centre_width * sd;
    const double target = x[U];
    double value[2];
    TailPoint far;
    for (int side = 0; side < (centre ? 2 : 1); ++side) {
        if (centre) x[U] = mean + (side == 0 ? -centre_width : centre_width) * sd;
        const Solution s = solve(model, x, zero);
        if (!centre) {
            outcome.t_hat = s.theta;
            outcome.newton_passes = s.passes;
            outcome.converged = s.status == SaddlepointStatus::ok;
        }
        const TailPoint point = s.status == SaddlepointStatus::ok ? tail_at(model, s, x, log_det_0) : TailPoint{};
        if (s.status != SaddlepointStatus::ok || !point.usable) {
            outcome.status = s.status == SaddlepointStatus::ok ? SaddlepointStatus::failed : s.status;
            outcome.reason = std::string(centre ? "near the centre: " : "") +
                             (s.status != SaddlepointStatus::ok ? s.reason : point.reason);
            return false;
        }
        value[side] = point.upper;
        far = point;
    }
    if (!centre) {
        tail = upper_tail(direction) ? far.upper : skovgaard_upper_tail(-far.w, -far.u);
        return true;
    }
    const double position = (target - (mean - centre_width * sd)) / (2.0 * centre_width * sd);
    const double upper = value[0] + position * (value[1] - value[0]);
    tail = upper_tail(direction) ? upper : 1.0 - upper;
    outcome.converged = true;
    return true;
}

}  // namespace

SaddlepointOutcome stratified_saddlepoint(std::span<const double> score, std::span<const int32_t> stratum_start,
                                          std::span<const int32_t> stratum_group_size,
                                          std::span<const double> coefficient, double U, Direction direction,
                                          int threads) {
    SaddlepointOutcome outcome;
    outcome.reason = input_problem(score, stratum_start, stratum_group_size, coefficient, U);
    if (!outcome.reason.empty()) return outcome;
    Built built = build_model(score, stratum_start, stratum_group_size, coefficient, U);
    if (!built.problem.empty()) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = built.problem;
        return outcome;
    }
    StratifiedModel& model = built.model;
    std::optional<tbb::task_arena> arena;
    if (threads != 1) {
        arena.emplace(threads > 1 ? threads : int{tbb::task_arena::automatic});
        model.arena = &*arena;
        for (precise_detail::PreciseModel& large : model.large) large.arena = &*arena;
    }
    const Evaluation zero = evaluate_at_zero(model);
    const BorderedSolution at_zero = solve_bordered(model, zero, std::vector<double>(model.D, 0.0));
    if (!zero.finite || !at_zero.positive_definite || !(at_zero.schur > 1e-12 * zero.statistic_entry)) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = "the statistic has no spread under the null (every score times its contrast is equal)";
        return outcome;
    }
    if (!tail_in_direction(model, model.target, zero, built.log_det_0, std::sqrt(at_zero.schur), direction,
                           outcome.raw_p, outcome)) {
        return outcome;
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
