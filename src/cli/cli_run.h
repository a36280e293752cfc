// The command-line mode: reads the user's data file, analyses it with the precise
// arithmetic, and writes the report in the chosen format. Returns how the run ended: ok
// when the analysis ran, data for a data or file error, usage for a usage error.
#pragma once

#include "analysis/analysis.h"
#include "cli/cli_options.h"
#include "cli/cli_report.h"
#include "cli/cli_sample.h"
#include "cli/messages.h"
#include "cli/permutation_step.h"

namespace sptrend::cli {

// The report of an analysed sample, as the run builds it for its writers: the run's facts
// from the options and the prepared sample, the group table, and each scheme's record with
// its permutation values. Other front ends over the same analysis (the R package) call it
// so that their numbers and names are the command line's.
CliReport analysis_report(const CliOptions& options, const PreparedSample& prepared, const Analysis& analysis,
                          const PermutationStep& permutation);

ExitStatus run_command_line(int argc, const char* const* argv);

}  // namespace sptrend::cli
