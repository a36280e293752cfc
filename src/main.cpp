// No arguments: the console program (the dialogue, data.txt, reslt.txt). Any argument:
// the command-line mode, which reads the user's data file.
#include <csignal>

#include "cli/cli_run.h"
#include "console/run_driver.h"
#include "io/file_io.h"

int main(int argc, char** argv) {
    if (argc <= 1) return sptrend::run();
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such
    // An interrupted run leaves no temporary file of its outputs behind.
    sptrend::io::remove_temporaries_on_signals();
    return sptrend::cli::exit_code(sptrend::cli::run_command_line(argc, argv));
}
