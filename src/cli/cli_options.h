// The command line of the command-line mode: its options, parsed with CLI11 into one
// value, with the usage errors that end the run with exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_sample.h"
#include "cli/messages.h"
#include "cli/table_reader.h"
#include "model/schemes.h"

namespace sptrend::cli {

struct CliOptions {
    std::string file;  // the data file; "-" for standard input
    SampleOptions sample;
    Separator separator = Separator::detect;
    // The Fleming-Harrington schemes of --fh, reported after the standard ones.
    std::vector<Scheme> fleming_harrington;
    std::string format = "text";        // the name of one of output_writers
    std::optional<std::string> output;  // the output file; standard output when absent
    int threads = 0;                    // 0: the machine's cores
    // Permutation p-values.
    bool exact = false;             // forced, whatever its estimate
    bool no_exact = false;          // never, not even when its estimate says it would be quick
    double exact_memory_gib = 2.0;  // within the memory the process can have
    // The most groups analysed; more are a data error (group_count_check).
    int64_t max_groups = 200;
    int64_t permutations = 0;
    uint64_t seed = 20261222;
    // --combo: the maximum test over these schemes (names as the table writes them); all the
    // run's schemes when --combo is given without a list; absent without --combo.
    std::optional<std::vector<std::string>> combo;
    // Kaplan-Meier figure and table.
    std::optional<std::string> plot;
    double plot_width = 7.0;
    double plot_height = 5.0;
    bool plot_ci = false;
    std::string plot_scheme = "Lrk";  // a standard scheme's label or an --fh scheme's name
    std::string time_label = "Time";
    bool plot_size_given = false;  // a figure of more groups than km_figure_max_default_groups
    std::string plot_title;
    std::optional<std::string> legend_title;  // the group column's name when absent
    std::string survival_label = "Survival probability";
    bool censor_marks = true;
    double dpi = 300;
    std::optional<std::string> km;
    std::optional<std::string> groups_csv;  // the group table as CSV
    std::optional<std::string> strata_csv;  // the per-stratum table as CSV (with --strata)
    std::vector<std::string> arguments;     // the command line's arguments as given
};

// What the command line asks for: options to run with, or an end with its exit status
// and the text to print (help and version on standard output, usage errors on standard
// error).
struct CommandLineEnd {
    ExitStatus status = ExitStatus::ok;
    std::string text;
};
using ParsedCommandLine = std::variant<CliOptions, CommandLineEnd>;

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// The Fleming-Harrington schemes of --fh values "RHO,GAMMA" (both finite and >= 0), each once,
// in the order given. Throws CLI::ValidationError (a std::runtime_error) naming --fh.
std::vector<Scheme> fleming_harrington_schemes(const std::vector<std::string>& texts);

// The threads a run uses: --threads, or the machine's cores when it is not given, within
// what the process may use (thread_count).
int run_threads(const CliOptions& options);

// The separators --sep chooses from. Each is taken by its name, the name the reader's
// messages write (separator_name: "comma", "blanks", ...), and by the other spellings below.
inline constexpr Separator separator_choices[] = {Separator::comma, Separator::semicolon, Separator::tab,
                                                  Separator::blanks};
struct SeparatorSpelling {
    std::string_view text;
    Separator separator;
};
inline constexpr SeparatorSpelling separator_spellings[] = {
    {",", Separator::comma},      {";", Separator::semicolon}, {"\t", Separator::tab},
    {"space", Separator::blanks}, {" ", Separator::blanks},
};

// The separator `text` names for --sep, or none.
std::optional<Separator> separator_named(std::string_view text);

// The --sep values in words, for the help and the messages: "comma (','), ...".
std::string separator_choices_text();

}  // namespace sptrend::cli
