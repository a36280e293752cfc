// The command-line mode: reads the user's data file, analyses it with the precise
// arithmetic, and writes the report in the chosen format. Returns the exit status: 0 when
// the analysis ran, 1 for a data or file error, 2 for a usage error.
#pragma once

namespace sptrend::cli {

int run_command_line(int argc, const char* const* argv);

}  // namespace sptrend::cli
