// No arguments: the console program (the dialogue, data.txt, reslt.txt). Any argument:
// the command-line mode, which reads the user's data file.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "cli/cli_run.h"
#include "console/run_driver.h"
#include "console/run_errors.h"
#include "io/file_io.h"

namespace {

// Someone who typed the bare name at a terminal, in a folder without the console program's
// data file, most likely wanted the command line: one line on standard error says how to
// see its usage, and the console program then runs as ever. Piped input, or a folder that
// holds the data file, is the console program's own use, and gets no line.
void hint_at_command_line_usage() {
    struct stat data {};
    if (::isatty(STDIN_FILENO) != 1 || ::stat(sptrend::data_file_name, &data) == 0) return;
    static constexpr char hint[] = "sptrend: for the command-line usage, run: sptrend --help\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, hint, sizeof hint - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) {
        hint_at_command_line_usage();
        return sptrend::run();
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such
    // An interrupted run leaves no temporary file of its outputs behind.
    sptrend::io::remove_temporaries_on_signals();
    return sptrend::cli::exit_code(sptrend::cli::run_command_line(argc, argv));
}
