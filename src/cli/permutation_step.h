// The permutation p-values of the command-line mode: with --exact the exact distribution
// of U given the group sizes, with --permutations B a Monte Carlo estimate from B random
// arrangements, both for all five schemes at once and added to the scheme rows.
#pragma once

#include "analysis/analysis.h"
#include "cli/cli_options.h"
#include "cli/cli_report.h"

namespace sptrend::cli {

// Adds the permutation values the options ask for to `report` (needs the schemes' scores),
// or, when none were asked for and the exact ones would be quick, a note suggesting them.
// Throws DataError when the exact distribution would exceed its memory budget.
void add_permutation_values(const CliOptions& options, const SortedSample& sample, const Analysis& analysis,
                            CliReport& report);

// Whether the schemes' scores are needed: for the permutation values, or to judge whether
// the exact ones would be quick on a small sample.
bool permutation_needs_scores(const CliOptions& options, int32_t N);

}  // namespace sptrend::cli
