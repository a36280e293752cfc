// The permutation p-values of the command-line mode: with --exact the exact distribution
// of U given the group sizes, with --permutations B a Monte Carlo estimate from B random
// arrangements, both for all five schemes at once. The step runs after the analysis and
// before the report is built, which takes its values.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/cli_options.h"
#include "cli/cli_report.h"

namespace sptrend::cli {

struct PermutationStep {
    std::vector<PermutationValues> schemes;  // one per scheme of the analysis; empty when none were asked for
    std::vector<std::string> notes;          // lines for the text output below the table
    std::optional<ComboReport> combo;        // with --combo
};

// The permutation values the options ask for (needs the schemes' scores). When none were
// asked for (and not --no-exact), the exact ones run when their estimate is under a second
// and within --exact-memory, with a note; when they would take a few seconds, a note
// suggests --exact. Throws DataError when --exact would exceed its memory budget. `progress`
// (may be empty) is told the Monte Carlo run's fraction done, from the calling thread; an
// exception it throws ends the run and leaves this function.
PermutationStep permutation_values(const CliOptions& options, const SortedSample& sample, const Analysis& analysis,
                                   const std::function<void(double)>& progress = {});

// Whether the schemes' scores are needed: for the permutation values, or to judge whether
// the exact ones would be quick on a small sample.
bool permutation_needs_scores(const CliOptions& options, int32_t N);

}  // namespace sptrend::cli
