// The command-line mode: reads the user's data file, analyses it with the precise
// arithmetic, and writes the report in the chosen format. Returns how the run ended: ok
// when the analysis ran, data for a data or file error, usage for a usage error.
#pragma once

#include "cli/messages.h"

namespace sptrend::cli {

ExitStatus run_command_line(int argc, const char* const* argv);

}  // namespace sptrend::cli
