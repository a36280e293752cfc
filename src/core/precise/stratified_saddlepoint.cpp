/*
 * Turns a stratified trend statistic into a one-sided tail probability by a saddlepoint
 * approximation. The inputs are checked and laid out once per set of strata, and the layout can
 * then serve many sets of scores. For each set a model is built and evaluated at theta = 0, which
 * gives the null mean and spread that all later steps lean on. A damped Newton iteration then
 * solves grad K(theta) = x, each step using the bordered elimination, and the same elimination
 * supplies the log determinant for the tail formula. Failures travel back as a status and a
 * reason, not as exceptions.
 */
#include "precise/stratified_saddlepoint.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "model/cholesky.h"
#include "model/compensated_sum.h"
#include "numeric/row_blocks.h"
#include "precise/precise_saddlepoint.h"
#include "precise/stratified_model.h"

namespace sptrend {

using precise_detail::describe;
using precise_detail::skovgaard_tail_point;
using precise_detail::TailPoint;
using stratified_detail::build_layout;
using stratified_detail::build_model;
using stratified_detail::evaluate;
using stratified_detail::evaluate_at_zero;
using stratified_detail::Evaluation;
using stratified_detail::StrataLayout;
using stratified_detail::StratifiedModel;
using stratified_detail::StratumModel;

namespace {

// The Newton step H delta = -r of the bordered block-diagonal Hessian, by eliminating each
// stratum's nuisance parameters: with A_s its block and h_s its mixed column,
// sigma = H_UU - sum h_s^T A_s^-1 h_s, delta_U = -(r_U - sum h_s^T A_s^-1 r_s) / sigma and
// delta_s = -A_s^-1 (r_s + h_s delta_U). log det H = sum log det A_s + log sigma.
struct BorderedSolution {
    // Nuisance entries first, the statistic's last. After an early return it holds partial
    // results, so read it only when positive_definite is set.
    std::vector<double> delta;
    double log_determinant = 0.0;
    // The statistic's variance left after the nuisance parameters are eliminated; at theta = 0 its
    // square root serves as the null standard deviation.
    double schur = 0.0;
    bool positive_definite = false;
};

// Factors one J by J block per stratum, never the whole D by D matrix. A zero r leaves delta at
// zero and yields just the determinant and schur, which is how tail_at and the check at theta = 0
// use it.
BorderedSolution solve_bordered(const StratifiedModel& model, const Evaluation& e, std::span<const double> r) {
    BorderedSolution out;
    const size_t U = model.D - 1;
    out.delta.assign(model.D, 0.0);
    std::vector<double> solved_mixed(U), factor;
    CompensatedSum schur, rhs, log_det;
    schur.add(e.statistic_entry);
    rhs.add(r[U]);
    for (const StratumModel& s : model.layout->strata) {
        const size_t J = s.J;
        // Copied because the factorisation overwrites its input, while the evaluation is const and
        // may be needed again.
        factor.assign(e.block.begin() + static_cast<ptrdiff_t>(s.block),
                      e.block.begin() + static_cast<ptrdiff_t>(s.block + J * J));
        if (!cholesky_in_place(factor.data(), J)) return out;
        double* y = solved_mixed.data() + s.param;
        double* z = out.delta.data() + s.param;  // A_s^-1 r_s until delta_U is known
        for (size_t j = 0; j < J; ++j) {
            y[j] = e.mixed[s.param + j];
            z[j] = r[s.param + j];
        }
        cholesky_solve_in_place(factor.data(), J, y);
        cholesky_solve_in_place(factor.data(), J, z);
        for (size_t j = 0; j < J; ++j) {
            schur.add(-e.mixed[s.param + j] * y[j]);
            rhs.add(-e.mixed[s.param + j] * z[j]);
            // The determinant of a block is the squared product of its factor's diagonal: a 1 by 1
            // block of 4 has factor 2 and adds 2 log 2 = log 4.
            log_det.add(2.0 * std::log(factor[j * J + j]));
        }
    }
    out.schur = schur.value();
    // The negated comparison also turns away NaN, before the division and the logarithm below.
    if (!(out.schur > 0.0) || !std::isfinite(out.schur)) return out;
    out.delta[U] = -rhs.value() / out.schur;
    // Needs delta[U] first, as delta[k] still holds A_s^-1 r_s. With one block A = 4, h = 2, H_UU
    // = 3, r_s = 4, r_U = 1: z = 1, y = 0.5, sigma = 2, delta_U = 0.5 and delta_s = -(1 + 0.25) =
    // -1.25, which satisfies both rows of H delta = -r.
    for (size_t k = 0; k < U; ++k) out.delta[k] = -(out.delta[k] + solved_mixed[k] * out.delta[U]);
    log_det.add(std::log(out.schur));
    out.log_determinant = log_det.value();
    out.positive_definite = true;
    return out;
}

// The solution of grad K(theta) = x from theta = 0.
struct Solution {
    std::vector<double> theta;
    // Kept in step with theta: the two are replaced together when a step is accepted.
    Evaluation at_theta;
    // Counts the pass whose test ended the iteration, so a start that already solves the equation
    // reports 1.
    int passes = 0;
    SaddlepointStatus status = SaddlepointStatus::ok;
    std::string reason;
};

// Its gradient is grad K - x, so its minimum over theta is the saddlepoint.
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
    // K at zero does not depend on x, so one evaluation serves as the start for every target.
    Evaluation current = at_zero;
    double F = objective(current, s.theta, x);
    // The decrement is quadratic in the gradient, hence epsilon squared. For N = 1000000 the floor
    // is about 3.2e-24.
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
        // Equals r^T H^-1 r, positive while H is positive definite; half of it is the drop in F
        // that the quadratic model predicts for a full step.
        for (size_t k = 0; k < D; ++k) decrement -= r[k] * step.delta[k];
        const double half = decrement / 2.0;
        // Leaving here keeps the status ok. The first two tests stop when the predicted drop is
        // lost in rounding; the third stops a tiny decrement that no longer shrinks from pass to
        // pass.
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
            // Near the solution a finite full step is taken without comparing F, whose rounding
            // could hide a real decrease. Further out F must fall by a small share of the slope:
            // with decrement 2 and fraction 0.5, by at least 1e-4.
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
        // The step just taken is not tested for convergence, since that test opens the next pass.
        if (pass == precise_pass_limit) {
            s.status = SaddlepointStatus::not_converged;
            s.reason = "no convergence in " + std::to_string(precise_pass_limit) + " Newton passes";
        }
    }
    s.at_theta = std::move(current);
    return s;
}

// w, u and the upper tail at a solution.
TailPoint tail_at(const StratifiedModel& model, const Solution& s, std::span<const double> x, double log_det_0) {
    CompensatedSum tx;
    for (size_t k = 0; k < model.D; ++k) tx.add(s.theta[k] * x[k]);
    // No step is wanted here, only log det H at the solution, so the residual is zero.
    std::vector<double> r(model.D, 0.0);
    const BorderedSolution at = solve_bordered(model, s.at_theta, r);
    return skovgaard_tail_point(tx.value(), s.at_theta.K, s.theta[model.D - 1], at.positive_definite,
                                at.log_determinant, log_det_0);
}

// Why the strata's shape gives no p-value, or nothing when it can: before the check that
// the strata cover the scores, and after it.
std::string shape_problem(std::span<const int32_t> start, std::span<const int32_t> sizes, std::span<const double> c) {
    const size_t G = c.size();
    if (G < 2) return "the trend needs at least two groups, each with a coefficient";
    // The size of start is tested first, because subtracting 1 from an empty span's size would
    // wrap. Three strata of two groups need 4 starts and 6 sizes.
    if (start.size() < 2 || sizes.size() != (start.size() - 1) * G) return "the strata's group sizes do not match";
    return {};
}

// Indexes sizes by stratum and group, so it may run only after shape_problem has found nothing.
std::string sizes_problem(std::span<const int32_t> start, std::span<const int32_t> sizes, std::span<const double> c) {
    const size_t G = c.size();
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        // Summed in 64 bits so that large 32-bit group sizes cannot overflow.
        int64_t rows = 0;
        for (size_t g = 0; g < G; ++g) rows += sizes[s * G + g];
        if (rows != start[s + 1] - start[s]) {
            return "the group sizes of stratum " + std::to_string(s + 1) + " do not add up to its rows";
        }
    }
    for (double value : c) {
        if (!std::isfinite(value)) return "a group coefficient is not finite";
    }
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
    // The gradient of K at zero is the null mean of the statistic.
    const double mean = zero.gradient[U];
    // At the mean w and u both go to zero, and the formula's terms in their reciprocals cancel
    // badly.
    const bool centre = std::fabs(x[U] - mean) < centre_width * sd;
    const double target = x[U];
    double value[2];
    TailPoint far;
    for (int side = 0; side < (centre ? 2 : 1); ++side) {
        // Overwrites the copy of x, which is why target was saved above; side 0 is the lower end.
        if (centre) x[U] = mean + (side == 0 ? -centre_width : centre_width) * sd;
        const Solution s = solve(model, x, zero);
        // Near the centre the solutions belong to the two ends, not to the requested x, so t_hat
        // and the pass count are not set.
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
    // Runs from 0 to 1 across the interval. With mean 10 and sd 256 the ends are 9 and 11; a
    // target of 10.5 gives 0.75, and end tails of 0.502 and 0.498 give 0.499.
    const double position = (target - (mean - centre_width * sd)) / (2.0 * centre_width * sd);
    const double upper = value[0] + position * (value[1] - value[0]);
    tail = upper_tail(direction) ? upper : 1.0 - upper;
    outcome.converged = true;
    return true;
}

}  // namespace

StratifiedSaddlepointLayout::StratifiedSaddlepointLayout(std::span<const int32_t> stratum_start,
                                                         std::span<const int32_t> stratum_group_size,
                                                         std::span<const double> coefficient)
    : shape_problem_(shape_problem(stratum_start, stratum_group_size, coefficient)) {
    // Must return before front() and back(), which need a non-empty span.
    if (!shape_problem_.empty()) return;
    first_row_ = stratum_start.front();
    end_row_ = stratum_start.back();
    sizes_problem_ = sizes_problem(stratum_start, stratum_group_size, coefficient);
    // layout_ stays null when either check fails, so callers must look at both problem strings
    // before using it.
    if (sizes_problem_.empty()) {
        layout_ = std::make_shared<const StrataLayout>(build_layout(stratum_start, stratum_group_size, coefficient));
    }
}

SaddlepointOutcome stratified_saddlepoint(std::span<const double> score, std::span<const int32_t> stratum_start,
                                          std::span<const int32_t> stratum_group_size,
                                          std::span<const double> coefficient, double U, Direction direction,
                                          int threads) {
    const StratifiedSaddlepointLayout layout(stratum_start, stratum_group_size, coefficient);
    return stratified_saddlepoint(layout, score, U, direction, threads);
}

// Checks run from the cheapest and most basic on, and the first reason found is the one reported.
// Passing them all guarantees that layout_ is set.
SaddlepointOutcome stratified_saddlepoint(const StratifiedSaddlepointLayout& layout, std::span<const double> score,
                                          double U, Direction direction, int threads) {
    SaddlepointOutcome outcome;
    outcome.reason = layout.shape_problem_;
    if (outcome.reason.empty() && (layout.first_row_ != 0 || static_cast<size_t>(layout.end_row_) != score.size()))
        outcome.reason = "the strata do not cover the scores";
    if (outcome.reason.empty()) outcome.reason = layout.sizes_problem_;
    for (size_t i = 0; i < score.size() && outcome.reason.empty(); ++i) {
        if (!std::isfinite(score[i])) outcome.reason = "a score is not finite";
    }
    if (outcome.reason.empty() && !std::isfinite(U)) outcome.reason = "the statistic is not finite";
    if (!outcome.reason.empty()) return outcome;
    if (!layout.layout_->problem.empty()) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = layout.layout_->problem;
        return outcome;
    }
    StratifiedModel model = build_model(*layout.layout_, score, U);
    std::optional<tbb::task_arena> arena;
    // One thread sets no arena; more than one sets that many, and zero or less leaves the number
    // to TBB. The large strata's models carry their own pointer, so they are set too, before
    // anything is evaluated.
    if (threads != 1) {
        arena.emplace(threads > 1 ? threads : int{tbb::task_arena::automatic});
        model.arena = &*arena;
        for (precise_detail::PreciseModel& large : model.large) large.arena = &*arena;
    }
    const Evaluation zero = evaluate_at_zero(model);
    const BorderedSolution at_zero = solve_bordered(model, zero, std::vector<double>(model.D, 0.0));
    // schur is what remains of statistic_entry after subtraction, so rounding can leave a small
    // positive residue where the true spread is zero. The test is therefore relative: an entry of
    // 5 needs schur above 5e-12. Written negated, it rejects NaN as well.
    if (!zero.finite || !at_zero.positive_definite || !(at_zero.schur > 1e-12 * zero.statistic_entry)) {
        outcome.status = SaddlepointStatus::zero_solution;
        outcome.reason = "the statistic has no spread under the null (every score times its contrast is equal)";
        return outcome;
    }
    // The target is passed by value, so the model's own copy survives the interpolation. On false
    // the status and reason are already filled in.
    if (!tail_in_direction(model, model.target, zero, layout.layout_->log_det_0, std::sqrt(at_zero.schur), direction,
                           outcome.raw_p, outcome)) {
        return outcome;
    }
    // The approximation is not confined to [0, 1]. A value of 1.0003 gives p = 1 with status
    // clamped, while raw_p keeps what the formula gave.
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
