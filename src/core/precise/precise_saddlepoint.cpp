#include "precise/precise_saddlepoint.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/cholesky.h"
#include "model/compensated_sum.h"
#include "precise/saddlepoint_sweep.h"

namespace sptrend {

using precise_detail::describe;
using precise_detail::evaluate;
using precise_detail::evaluate_at_zero;
using precise_detail::Evaluation;
using precise_detail::PreciseModel;
using precise_detail::score_moments;
using precise_detail::ScoreMoments;
using precise_detail::skovgaard_tail_point;
using precise_detail::TailPoint;

namespace {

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
        CholeskyFactor L;
        if (!cholesky(current.hessian, G, L)) {
            s.status = SaddlepointStatus::failed;
            s.reason = "the Hessian is not positive definite at pass " + std::to_string(pass);
            break;
        }
        const std::vector<double> step = cholesky_solve(L, minus_g);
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

// w, u and the upper tail at a solution.
TailPoint tail_at(const PreciseModel& model, const Solution& s, std::span<const double> x, double log_det_0) {
    const size_t G = model.G;
    CompensatedSum tx;
    for (size_t g = 0; g < G; ++g) tx.add(s.t[g] * x[g]);
    CholeskyFactor L;
    const bool positive_definite = cholesky(s.at_t.hessian, G, L);
    return skovgaard_tail_point(tx.value(), s.at_t.K, s.t[G - 1], positive_definite,
                                positive_definite ? cholesky_log_determinant(L) : 0.0, log_det_0);
}

// Why the inputs give no p-value, or nothing when they can; N is the sum of the sizes.
std::string input_problem(std::span<const double> score, std::span<const int32_t> group_size,
                          std::span<const double> coefficient, double U, int64_t& N) {
    const size_t G = group_size.size();
    if (G < 2 || coefficient.size() != G) return "the trend needs at least two groups, each with a coefficient";
    N = 0;
    for (size_t g = 0; g < G; ++g) {
        if (group_size[g] <= 0) return "group " + std::to_string(g + 1) + " is empty, so the Hessian is singular";
        N += group_size[g];
    }
    if (N != static_cast<int64_t>(score.size())) {
        return "the group sizes add up to " + std::to_string(N) + ", not to the " + std::to_string(score.size()) +
               " scores";
    }
    for (double c : coefficient) {
        if (!std::isfinite(c)) return "a group coefficient is not finite";
    }
    if (!std::isfinite(U)) return "the statistic is not finite";
    return {};
}

// log det of the nuisance Hessian at t = 0, N (diag(pi) - pi pi^T) over groups 1..G-1;
// false when it is not positive definite.
bool null_nuisance_log_determinant(const PreciseModel& model, double& log_det) {
    const size_t J = model.G - 1;
    const auto N = static_cast<double>(model.N);
    std::vector<double> null_nuisance(J * J);
    for (size_t k = 0; k < J; ++k)
        for (size_t j = 0; j < J; ++j)
            null_nuisance[k * J + j] = N * ((j == k ? model.share[j] : 0.0) - model.share[j] * model.share[k]);
    CholeskyFactor L0;
    if (!cholesky(null_nuisance, J, L0)) return false;
    log_det = cholesky_log_determinant(L0);
    return true;
}

// The null variance of the statistic component given the group counts, from the evaluation
// at t = 0: the Schur complement of the nuisance block in the Hessian.
double null_statistic_variance(const Evaluation& zero, size_t G) {
    const size_t J = G - 1;
    std::vector<double> nuisance(J * J), mixed(J);
    for (size_t k = 0; k < J; ++k) {
        mixed[k] = zero.hessian[J * G + k];
        for (size_t j = 0; j < J; ++j) nuisance[k * J + j] = zero.hessian[k * G + j];
    }
    double variance = zero.hessian[J * G + J];
    CholeskyFactor L_nuisance;
    if (cholesky(nuisance, J, L_nuisance)) {
        const std::vector<double> solved = cholesky_solve(L_nuisance, mixed);
        for (size_t k = 0; k < J; ++k) variance -= mixed[k] * solved[k];
    }
    return variance;
}

// Near the centre of the null distribution w and u both tend to 0 and the correction
// 1/u - 1/w is the difference of two large, rounded numbers. Within `centre_width`
// standard deviations of the mean, the upper tail is interpolated linearly between its
// values at the two ends of that interval, where the formula is still accurate; the tail is
// smooth there, so the interpolation error is of the order of the width squared times the
// skewness.
constexpr double centre_width = 1.0 / 256.0;

// The interpolated upper tail at x near the centre, or the stop of one of the two ends.
bool centre_upper_tail(const PreciseModel& model, std::span<const double> x, const Evaluation& zero, double mean,
                       double sd, double log_det_0, std::vector<double>& partial, double& upper,
                       SaddlepointOutcome& outcome) {
    const size_t J = model.G - 1;
    double end_value[2];
    for (int side = 0; side < 2; ++side) {
        std::vector<double> end_x(x.begin(), x.end());
        end_x[J] = mean + (side == 0 ? -centre_width : centre_width) * sd;
        const Solution end = solve(model, end_x, zero, partial);
        const TailPoint point =
            end.status == SaddlepointStatus::ok ? tail_at(model, end, end_x, log_det_0) : TailPoint{};
        if (end.status != SaddlepointStatus::ok || !point.usable) {
            outcome.status = end.status == SaddlepointStatus::ok ? SaddlepointStatus::failed : end.status;
            outcome.reason = "near the centre: " + (end.status != SaddlepointStatus::ok ? end.reason : point.reason);
            return false;
        }
        end_value[side] = point.upper;
    }
    const double position = (x[J] - (mean - centre_width * sd)) / (2.0 * centre_width * sd);
    upper = end_value[0] + position * (end_value[1] - end_value[0]);
    return true;
}

// The model of the scores over groups of the given sizes; its arena, when it has threads,
// lives in `arena`.
PreciseModel model_of(std::span<const double> score, std::span<const int32_t> group_size,
                      std::span<const double> coefficient, int64_t N, int threads,
                      std::optional<tbb::task_arena>& arena) {
    const size_t G = group_size.size();
    PreciseModel model;
    model.N = N;
    model.G = G;
    model.score = score;
    model.blocks = (N + precise_block_rows - 1) / precise_block_rows;
    if (threads != 1) {
        arena.emplace(threads > 1 ? threads : int{tbb::task_arena::automatic});
        model.arena = &*arena;
    }
    for (size_t g = 0; g < G; ++g) model.share.push_back(static_cast<double>(group_size[g]) / static_cast<double>(N));
    for (size_t j = 0; j + 1 < G; ++j) model.contrast.push_back(coefficient[j] - coefficient[G - 1]);
    return model;
}

// The tail in `direction` at the solution, or at x interpolated near the centre.
bool directed_tail(const PreciseModel& model, const Solution& solution, std::span<const double> x,
                   const Evaluation& zero, double variance, double log_det_0, Direction direction,
                   std::vector<double>& partial, SaddlepointOutcome& outcome) {
    const size_t J = model.G - 1;
    const double mean = zero.gradient[J];
    const double sd = std::sqrt(variance);
    if (std::fabs(x[J] - mean) < centre_width * sd) {
        double upper = 0.0;
        if (!centre_upper_tail(model, x, zero, mean, sd, log_det_0, partial, upper, outcome)) return false;
        outcome.raw_p = upper_tail(direction) ? upper : 1.0 - upper;
        return true;
    }
    const TailPoint point = tail_at(model, solution, x, log_det_0);
    if (!point.usable) {
        outcome.status = SaddlepointStatus::failed;
        outcome.reason = point.reason;
        return false;
    }
    outcome.raw_p = upper_tail(direction) ? point.upper : skovgaard_upper_tail(-point.w, -point.u);
    return true;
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
                                       std::span<const double> coefficient, double U, Direction direction,
                                       int threads) {
    SaddlepointOutcome outcome;
    int64_t N = 0;
    outcome.reason = input_problem(score, group_size, coefficient, U, N);
    if (!outcome.reason.empty()) return outcome;
    const size_t G = group_size.size();
    const size_t J = G - 1;
    std::optional<tbb::task_arena> arena;
    const PreciseModel model = model_of(score, group_size, coefficient, N, threads, arena);
    const ScoreMoments moments = score_moments(model);
    if (!moments.finite) {
        outcome.reason = "a score is not finite";
        return outcome;
    }
    // The target: n_1 .. n_(G-1), and for the statistic component the part of U carried by
    // the contrasts, U - c_G sum a_i (U itself only when the scores sum to 0).
    std::vector<double> x(G);
    for (size_t j = 0; j < J; ++j) x[j] = static_cast<double>(group_size[j]);
    x[J] = U - coefficient[J] * moments.sum;
    double log_det_0 = 0.0;
    if (!null_nuisance_log_determinant(model, log_det_0)) {
        outcome.reason = "the null nuisance Hessian is not positive definite";
        return outcome;
    }
    // The null mean and variance of the statistic component given the group counts, from the
    // evaluation at t = 0: the mean is its gradient entry, the variance a Schur complement.
    const Evaluation zero = evaluate_at_zero(model, moments);
    const double variance = null_statistic_variance(zero, G);
    if (!(variance > 1e-12 * zero.hessian[J * G + J])) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = "the statistic has no spread under the null (every score times its contrast is equal)";
        return outcome;
    }
    std::vector<double> partial;  // the blocks' sums of each sweep
    const Solution solution = solve(model, x, zero, partial);
    outcome.t_hat = solution.t;
    outcome.newton_passes = solution.passes;
    outcome.converged = solution.converged;
    if (solution.status != SaddlepointStatus::ok) {
        outcome.status = solution.status;
        outcome.reason = solution.reason;
        return outcome;
    }
    if (!directed_tail(model, solution, x, zero, variance, log_det_0, direction, partial, outcome)) return outcome;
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

namespace precise_detail {

std::string describe(const char* what, double value) {
    std::ostringstream text;
    text.precision(17);
    text << what << value;
    return text.str();
}

TailPoint skovgaard_tail_point(double theta_x, double K, double tau, bool positive_definite, double log_det,
                               double log_det_0) {
    TailPoint point;
    double root_square = 2.0 * (theta_x - K);
    // At the minimum theta.x - K >= 0; a value below 0 within rounding is 0.
    if (root_square < 0.0) {
        if (-root_square > 64.0 * DBL_EPSILON * (std::fabs(theta_x) + std::fabs(K))) {
            point.reason = describe("the signed root's square is negative: ", root_square);
            return point;
        }
        root_square = 0.0;
    }
    point.w = std::copysign(std::sqrt(root_square), tau);
    if (!positive_definite) {
        point.reason = "the Hessian at the saddlepoint is not positive definite";
        return point;
    }
    point.u = tau * std::exp(0.5 * (log_det - log_det_0));
    if (point.w == 0.0 || point.u == 0.0 || !std::isfinite(point.w) || !std::isfinite(point.u)) {
        point.reason = describe("the tail formula is 0/0 at w = ", point.w);
        return point;
    }
    point.upper = skovgaard_upper_tail(point.w, point.u);
    point.usable = std::isfinite(point.upper);
    if (!point.usable) point.reason = "a non-finite tail probability";
    return point;
}

}  // namespace precise_detail

}  // namespace sptrend
