// The double saddlepoint p-value of a stratified trend statistic U = sum over strata of U_s,
// the group labels permuted within each stratum with its group counts fixed. Each stratum is
// the model of the unstratified saddlepoint on its own rows (row i of stratum s falls into
// group g with probability n_sg / n_s), so the cumulant generating function is the sum of the
// strata's: a nuisance parameter per group of each stratum (less one) and one parameter of
// the statistic that all strata share. The Hessian is then bordered block-diagonal, and each
// Newton pass solves it stratum by stratum, its determinant the product of the strata's
// nuisance determinants times the Schur complement of the statistic's entry: the cost of a
// pass is one sweep over the rows, however many strata there are. The formulas are derived in
// docs/stratified_saddlepoint.md. It never throws: every stop comes back as a status.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "model/direction.h"
#include "model/saddlepoint_outcome.h"

namespace sptrend {

namespace stratified_detail {
struct StrataLayout;
}

// What the saddlepoint takes from the strata's group sizes and the coefficients alone (which
// strata have nuisance parameters, which are taken exactly, how they are swept), formed once
// for the schemes of a run and read by any number of them at once.
class StratifiedSaddlepointLayout {
public:
    StratifiedSaddlepointLayout(std::span<const int32_t> stratum_start, std::span<const int32_t> stratum_group_size,
                                std::span<const double> coefficient);

private:
    friend SaddlepointOutcome stratified_saddlepoint(const StratifiedSaddlepointLayout& layout,
                                                     std::span<const double> score, double U, Direction direction,
                                                     int threads);
    std::string shape_problem_, sizes_problem_;
    int32_t first_row_ = 0, end_row_ = 0;
    std::shared_ptr<const stratified_detail::StrataLayout> layout_;
};

// The one-sided Skovgaard p-value of U in `direction` under the permutation distribution
// within strata: stratum s holds the scores score[stratum_start[s] .. stratum_start[s + 1] - 1]
// (in any order) and the group sizes stratum_group_size[s G .. s G + G - 1], with group
// coefficients c_1..c_G (G = coefficient.size()). A stratum with one group present adds a
// constant to U and nothing to its spread. `threads` is the number of threads the sweeps may
// use (0: as many as the machine has); the result does not depend on it.
SaddlepointOutcome stratified_saddlepoint(std::span<const double> score, std::span<const int32_t> stratum_start,
                                          std::span<const int32_t> stratum_group_size,
                                          std::span<const double> coefficient, double U, Direction direction,
                                          int threads = 1);

// The same for scores laid out as `layout`'s strata are.
SaddlepointOutcome stratified_saddlepoint(const StratifiedSaddlepointLayout& layout, std::span<const double> score,
                                          double U, Direction direction, int threads = 1);

}  // namespace sptrend
