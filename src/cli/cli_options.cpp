/*
 * Turns the program's arguments into either a filled CliOptions or a CommandLineEnd that carries
 * an exit status and the text to print. CLI11 does the parsing. It writes plain values straight
 * into CliOptions and leaves those with a syntax of their own as raw strings in OptionTexts, which
 * finish_options reads once the parse has succeeded. The helpers report a wrong value by throwing
 * CLI::ValidationError with the option's name, and parse_command_line turns that into a usage
 * message. The Fleming-Harrington schemes have to be read before the checks of --plot-scheme and
 * --combo, which look names up among them. The functions at the end serve the thread count and the
 * spellings of the separators.
 */
#include "cli/cli_options.h"

#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>

#include "analysis/analysis.h"
#include "cli/cli_report.h"
#include "cli/km_figure.h"
#include "cli/messages.h"
#include "cli/process_memory.h"
#include "cli/version.h"
#include "perm/max_test.h"

namespace sptrend::cli {

namespace {

// Shown below the options by --help as the app's footer. The option names in it are plain text, so
// a renamed option has to be changed here by hand.
constexpr const char* worked_example = R"(
Example (R's lung data: ECOG performance score 0-3, status 1 = censored, 2 = dead):

  sptrend --group ph.ecog examples/lung.csv

reads the CSV file, drops the row whose ph.ecog is NA, reads status 1/2 as R's Surv
convention (2 = event), orders the groups 0 < 1 < 2 < 3, scores them 0, 1, 2, 3, and prints
for each weight scheme (Lrk log-rank, Gwl Peto-Prentice, Ghn Gehan, Twr Tarone-Ware,
Hrf Harrington-Fleming rho=1) the trend statistic U, its standard deviation, the normal and
saddlepoint p-values (one- and two-sided) and the chi-square test of equal groups.
U > 0 means the later groups have fewer events than expected under no difference.

Text groups need an order:  sptrend --group celltype --order squamous,smallcell,adeno,large veteran.csv
Without arguments sptrend runs the console program (data.txt, reslt.txt).
)";

// "a,b,c" as its items; an empty item is kept (and then rejected by its user).
std::vector<std::string> split_list(const std::string& text) {
    // An empty text gives no items at all, while "," gives two empty ones.
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) items.push_back(item);
    // getline reports no item after a final comma, so "1,2," would read as two items. The empty
    // third one is added here, and the number parsers then reject it instead of overlooking the
    // stray comma.
    if (!text.empty() && text.back() == ',') items.emplace_back();
    return items;
}

// "a, b or c".
std::string choice_list(const std::vector<std::string>& choices) {
    std::string text;
    for (size_t k = 0; k < choices.size(); ++k) {
        // The separator goes before each item but the first, and k + 1 == size picks out the last
        // one. One choice stands alone, two read "a or b".
        if (k > 0) text += k + 1 == choices.size() ? " or " : ", ";
        text += choices[k];
    }
    return text;
}

// A spelling as the help shows it: quoted when it is a character, none for a blank one.
std::string shown_spelling(std::string_view text) {
    if (text.size() != 1) return std::string(text);
    // A quoted blank could not be read in the help, so the empty result tells
    // separator_choices_text to leave the spelling out.
    if (text == " " || text == "\t") return {};
    return "'" + std::string(text) + "'";
}

// Takes the text only when all of it is one finite number. from_chars ignores the locale and
// accepts neither leading blanks nor a leading plus. Comparing ptr with end refuses "3x", and
// isfinite refuses "inf" and "nan", which from_chars reads. On a false result value may already
// hold the leading number (3 for "3x"), so callers must not use it.
bool parse_double(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

// The labels of --order: each of several --order is one label as written; a single one is
// a list a,b,c in which a label in double quotes may hold commas ("(0,60]","(60,70]"), a
// quote inside it written twice.
std::vector<std::string> order_labels(const std::vector<std::string>& texts) {
    // Labels given one per --order are not searched for commas or quotes, so a label such as
    // (0,60] needs no quoting in that form.
    if (texts.size() > 1) return texts;
    std::vector<std::string> labels;
    // Needs at least one text; finish_options calls this only when --order was given.
    const std::string& text = texts.front();
    std::string label;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // This test has to come before the plain quote below, which would otherwise close and
        // reopen the quotes and lose the character. With "a""b",c the doubled quote adds one quote
        // to the label, so the labels are a"b and c.
        if (c == '"' && quoted && i + 1 < text.size() && text[i + 1] == '"') {
            label += c;
            ++i;
        } else if (c == '"') {
            // A quote switches the state and is itself dropped, wherever it stands in a label:
            // x"1,2"y is the single label x1,2y.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            labels.push_back(std::move(label));
            // A moved-from string has an unspecified value, so it is cleared before the next label
            // is gathered.
            label.clear();
        } else {
            label += c;
        }
    }
    if (quoted) throw CLI::ValidationError("--order", "\"" + text + "\" opens a quote that it does not close");
    // No comma follows the last label, so it is stored here. A trailing comma therefore gives an
    // empty last label.
    labels.push_back(std::move(label));
    return labels;
}

// The count of --permutations: a whole number from 1 to 2^40, in digits or in e-notation
// as R prints a large one (1e6, 1e+06, 1.5e3).
int64_t permutation_count(const std::string& text) {
    // 2^40 is a power of two and so exact as a double, which makes the comparison below exact and
    // keeps the cast to int64_t in range.
    constexpr int64_t most = int64_t{1} << 40;
    // Only bare digits or a text with an exponent go on to be parsed. So 1.5e3 is taken as 1500,
    // while 10.0 is refused although its value is whole.
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool e_notation = text.find_first_of("eE") != std::string::npos;
    double value = 0.0;
    // The floor comparison refuses fractions such as 15e-1, and the lower bound refuses 0 and
    // negative counts in e-notation.
    if ((digits || e_notation) && parse_double(text, value) && value == std::floor(value) && value >= 1.0 &&
        value <= static_cast<double>(most)) {
        return static_cast<int64_t>(value);
    }
    throw CLI::ValidationError("--permutations", "\"" + text +
                                                     "\" is not a count of arrangements; expected a whole "
                                                     "number from 1 to 2^40, such as 10000 or 1e6");
}

// GiB as a person writes them: "0.5", "2", "15.6", "1e+06".
std::string gib_text(double gib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", gib);
    return text;
}

// A budget of --exact beyond the memory the process can have is lowered to it, with a
// warning: the budget is there to stop the recursion before the system does.
void cap_exact_memory(CliOptions& options) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    const ProcessMemory memory = process_memory();
    const double available = memory.bytes / gib;
    // A budget equal to or below what is available stays as the user gave it, without a warning.
    if (options.exact_memory_gib <= available) return;
    warn("--exact-memory " + gib_text(options.exact_memory_gib) + " GiB is more than the " + gib_text(available) +
         " GiB this process can have (" + memory.limit + "); the budget is " + gib_text(available) + " GiB");
    options.exact_memory_gib = available;
}

// The options' texts as the command line gives them, before finish_options reads them.
struct OptionTexts {
    // Apart from scores and missing, which start with their defaults, an empty string here means
    // that the option was not given; finish_options tests for that and then leaves the setting in
    // CliOptions alone.
    std::string scores = "equal", separator, missing = "drop", event, censored, plot_size, decimal, permutations;
    std::string cut;                              // --cut's breaks
    std::vector<std::string> order;               // each --order's text
    std::vector<std::string> fleming_harrington;  // each --fh's RHO,GAMMA
    // Optional because an empty text has a meaning of its own here, so emptiness cannot also say
    // that --combo was absent.
    std::optional<std::string> combo;             // --combo's schemes ("" for all of the run's)
};

// The labels of the standard schemes, in the table's order.
std::vector<std::string> standard_labels() {
    std::vector<std::string> labels;
    labels.reserve(all_schemes.size());
    for (const WeightScheme scheme : all_schemes) labels.emplace_back(scheme_label(scheme));
    return labels;
}

// The Fleming-Harrington scheme of an --fh value "RHO,GAMMA", both finite and >= 0.
Scheme fleming_harrington_of(const std::string& text) {
    // split_list keeps empty items, so "0,1," has three and fails the size test. That test comes
    // first in the condition, which keeps items[0] and items[1] within bounds.
    const std::vector<std::string> items = split_list(text);
    double rho = 0.0, gamma = 0.0;
    if (items.size() != 2 || !parse_double(items[0], rho) || !parse_double(items[1], gamma) || rho < 0.0 ||
        gamma < 0.0) {
        throw CLI::ValidationError("--fh", "\"" + text +
                                               "\" is not RHO,GAMMA; expected two numbers >= 0 such as 0,1 "
                                               "(the weight S(t-)^rho (1 - S(t-))^gamma)");
    }
    // -0 reads as 0, so that the scheme's name is FH(0,...).
    return fleming_harrington(rho + 0.0, gamma + 0.0);
}

}  // namespace

// Reads the texts in the order given and keeps that order. It has external linkage, unlike the
// helpers around it, so changes to its signature or its errors can reach callers in other sources.
std::vector<Scheme> fleming_harrington_schemes(const std::vector<std::string>& texts) {
    std::vector<Scheme> schemes;
    for (const std::string& text : texts) {
        const Scheme scheme = fleming_harrington_of(text);
        // The comparison is between the schemes built, not between the texts, so two spellings of
        // the same numbers do not slip through as different schemes.
        if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) {
            throw CLI::ValidationError("--fh", scheme_name(scheme) + " is given twice");
        }
        schemes.push_back(scheme);
    }
    return schemes;
}

namespace {

// --plot-scheme names a scheme of the run: a standard one or one of --fh.
void check_plot_scheme(const CliOptions& options) {
    // Reads options.fleming_harrington, which must be filled by then. The match is exact,
    // including case, and finish_options makes this check whether or not a figure is asked for.
    std::vector<std::string> names = standard_labels();
    for (const Scheme& scheme : options.fleming_harrington) names.push_back(scheme_name(scheme));
    if (std::find(names.begin(), names.end(), options.plot_scheme) == names.end()) {
        throw CLI::ValidationError(
            "--plot-scheme",
            "\"" + options.plot_scheme + "\" is not a scheme of the run; expected " + choice_list(names));
    }
}

// --combo's schemes: the list split at the commas outside parentheses (FH(0,1) is one name),
// each a scheme of the run and given once; none (all of the run's) for an empty value. At
// most largest_max_test, the Monte Carlo counts them on one pass.
void read_combo(const std::string& text, CliOptions& options) {
    std::vector<std::string> names = standard_labels();
    for (const Scheme& scheme : options.fleming_harrington) names.push_back(scheme_name(scheme));
    std::vector<std::string> chosen;
    std::string item;
    int depth = 0;
    // The index runs one past the end, where c is a made-up comma, so the last item is stored by
    // the same branch as the others. For "Lrk,FH(0,1)" the first comma stores Lrk, the one inside
    // the parentheses is met at depth 1 and joins the item, and the made-up one stores FH(0,1). An
    // empty text skips the loop.
    for (size_t i = 0; !text.empty() && i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' && depth == 0) {
            if (std::find(names.begin(), names.end(), item) == names.end()) {
                throw CLI::ValidationError(
                    "--combo", "\"" + item + "\" is not a scheme of the run; expected a list of " + choice_list(names) +
                                   " (or --combo alone, after the file or before another option, for all of them)");
            }
            if (std::find(chosen.begin(), chosen.end(), item) != chosen.end()) {
                throw CLI::ValidationError("--combo", item + " is given twice");
            }
            chosen.push_back(item);
            item.clear();
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        item += c;
    }
    if (text.empty()) chosen = names;
    // Tested after the empty text has been expanded, because the standard schemes together with
    // many --fh ones can pass the limit without the user naming any. The message differs for the
    // two cases.
    if (chosen.size() > largest_max_test) {
        throw CLI::ValidationError("--combo", "takes at most " + std::to_string(largest_max_test) + " schemes; " +
                                                  std::to_string(chosen.size()) + " were " +
                                                  (text.empty() ? "in the run: name them" : "given"));
    }
    options.combo = std::move(chosen);
}

// The options of the Kaplan-Meier figure.
void declare_figure_options(CLI::App& app, CliOptions& options, OptionTexts& texts) {
    app.add_option("--plot", options.plot, "draw the Kaplan-Meier figure to FILE (.svg, .pdf or .png)");
    app.add_option("--plot-size", texts.plot_size,
                   "the figure's size WxH in inches (default 7x5); needed for more than " +
                       std::to_string(km_figure_max_default_groups) + " groups");
    app.add_flag("--plot-ci", options.plot_ci, "add pointwise 95% confidence bands to the figure");
    app.add_option("--plot-scheme", options.plot_scheme,
                   "the scheme whose test the figure shows: " + choice_list(standard_labels()) +
                       ", or an --fh scheme by its name, such as FH(0,1)")
        ->capture_default_str();
    app.add_option("--time-label", options.time_label, "the figure's x-axis label")->capture_default_str();
    app.add_option("--ylab", options.survival_label, "the figure's y-axis label")->capture_default_str();
    app.add_option("--plot-title", options.plot_title, "a title above the figure (default none)");
    app.add_option("--legend-title", options.legend_title,
                   "put before each legend entry, as in \"ph.ecog: 0 (n=63)\" (default: the group column's name; "
                   "'' for none)");
    // The leading ! makes CLI11 store the negation, so giving the flag sets censor_marks to false.
    app.add_flag("!--no-censor-marks", options.censor_marks, "no tick at each censoring on the curves");
    app.add_option("--dpi", options.dpi, "the resolution of a PNG figure")
        ->check(CLI::Range(10.0, 2400.0))
        ->capture_default_str();
}

// Declares the options of the output and of the run, each bound to its home in `options` or
// `texts`.
void declare_run_options(CLI::App& app, CliOptions& options, OptionTexts& texts);

// Declares every option of the command line: the data file and how it is read here, the rest
// in declare_run_options and declare_figure_options.
void declare_options(CLI::App& app, CliOptions& options, OptionTexts& texts) {
    app.add_option("FILE", options.file, "the data file: delimited text with a header row ('-' reads standard input)")
        ->required();
    app.add_option("--time", options.sample.time_column, "the time column")->capture_default_str();
    app.add_option("--status", options.sample.status_column, "the status column")->capture_default_str();
    app.add_option("--group", options.sample.group_column, "the group column")->capture_default_str();
    // allow_extra_args(false) makes each --strata take exactly one value. A vector option would
    // otherwise go on taking the words after it, the data file's name among them.
    app.add_option("--strata", options.sample.strata_columns,
                   "a column whose values form strata: the test is stratified, each stratum's rows forming their "
                   "own risk sets and weights, the labels permuted within strata; repeatable, the strata then "
                   "being the combinations of the columns' values")
        ->type_name("COL")
        ->allow_extra_args(false);
    app.add_option("--max-strata", options.sample.max_strata,
                   "the most strata a run may have (default 1000000); more are refused")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 30))
        ->capture_default_str();
    app.add_option("--event", texts.event,
                   "the status value that means an event, or several (dead,Dead); every other value is censored");
    app.add_option("--censored", texts.censored,
                   "with --event, the status values that mean censored (alive,Alive); every value must then be listed");
    // One value per --order, so that a FILE written after it is not read as a label. CLI11 is
    // given no delimiter, so the commas arrive intact for order_labels.
    app.add_option("--order", texts.order,
                   "the groups in trend order, A,B,... (a label with a comma in double quotes: "
                   "'\"(0,60]\",\"(60,70]\"'), or one label per --order; selects groups too")
        ->allow_extra_args(false);
    app.add_option("--scores", texts.scores,
                   "group scores: equal (0, 1, ...), values (the numeric groups), or a list 0,1,3,7")
        ->capture_default_str();
    app.add_option("--cut", texts.cut,
                   "form the groups from the numeric group column as the intervals (-Inf,B1], (B1,B2], ..., "
                   "(Bk, Inf], labelled as R's cut() labels them, in that order and scored 0, 1, ...; an "
                   "interval without rows is left out. Scores by the intervals' midpoints are not offered: "
                   "not with --scores values, nor with --order")
        ->type_name("B1,B2,...");
    // There is no check here; finish_options looks the text up with separator_named and reports an
    // unknown one.
    app.add_option("--sep", texts.separator,
                   "the separator: " + separator_choices_text() + "; by default from the header line");
    app.add_option("--skip", options.sample.skip_lines, "lines to read past before the header (a title line above it)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--decimal", texts.decimal,
                   "the decimal mark of the times and numeric groups: '.' or ','; by default '.', and ',' too in a "
                   "file separated "
                   "by semicolons")
        ->type_name("'.'|','")
        ->check(CLI::Validator(
            [](const std::string& text) {
                // A CLI11 validator returns an empty string to accept the value and the error
                // message to refuse it.
                return text == "." || text == "," ? std::string()
                                                  : "\"" + text + "\" is not a decimal mark; expected '.' or ','";
            },
            ""));
    // IsMember leaves just the two words, which is why finish_options can treat whatever is not
    // "error" as drop.
    app.add_option("--missing", texts.missing, "missing values in a used column: drop the row, or error")
        ->check(CLI::IsMember({"drop", "error"}))
        ->capture_default_str();
    declare_run_options(app, options, texts);
}

void declare_run_options(CLI::App& app, CliOptions& options, OptionTexts& texts) {
    // The names come from the output_writers table, so the help and the check both follow a change
    // to that table.
    std::vector<std::string> formats;
    for (const OutputWriter& writer : output_writers) formats.emplace_back(writer.name);
    app.add_option("--format", options.format, "the output: " + choice_list(formats))
        ->check(CLI::IsMember(formats))
        ->capture_default_str();
    app.add_option("-o,--output", options.output, "write the output to FILE (through a temporary file)");
    app.add_option("--threads", options.threads, "threads to use (default: the machine's cores)")
        ->check(CLI::Range(1, 4096));
    app.add_flag("--exact", options.exact,
                 "exact permutation p-values, whatever they cost (by default they are computed when "
                 "estimated under 1 second)");
    app.add_flag("--no-exact", options.no_exact, "skip the exact permutation p-values even when they would be quick");
    app.add_option("--exact-memory", options.exact_memory_gib, "memory budget of --exact in GiB")
        ->check(CLI::Validator(
            [](const std::string& text) {
                double value = 0.0;
                // Adds what a plain number option would let through: zero, negative and non-finite
                // budgets are refused.
                return parse_double(text, value) && value > 0.0
                           ? std::string()
                           : "\"" + text +
                                 "\" is not a memory budget; expected a number of GiB above 0, such as 2 or 0.5";
            },
            "POSITIVE"))
        ->capture_default_str();
    app.add_option("--max-groups", options.max_groups,
                   "the most groups analysed (default 200); more are refused with the estimated cost")
        ->check(CLI::Range(int64_t{2}, int64_t{1} << 30))
        ->capture_default_str();
    // Taken as text, not as an integer, so that 1e6 and 1e+06 reach permutation_count. The type
    // name keeps INT in the help all the same.
    app.add_option("--permutations", texts.permutations,
                   "Monte Carlo permutation p-values from B arrangements (a whole number, 1e6 too)")
        ->type_name("INT");
    // The upper bound is the largest signed 64-bit value, although the range is written in
    // unsigned numbers.
    app.add_option("--seed", options.seed, "the seed of --permutations")
        ->check(CLI::Range(uint64_t{0}, uint64_t{INT64_MAX}))
        ->capture_default_str();
    // The pair stays one text because no delimiter is set, and each --fh takes one pair only, so a
    // following FILE is left for the positional argument.
    app.add_option("--fh", texts.fleming_harrington,
                   "also the Fleming-Harrington scheme FH(rho,gamma): weight S(t-)^rho (1 - S(t-))^gamma, "
                   "S the pooled Kaplan-Meier estimate just before t; repeatable")
        ->type_name("RHO,GAMMA")
        ->allow_extra_args(false);
    // expected(0, 1) lets --combo stand without a value. A word right after it that is not an
    // option is taken as its list, so "--combo lung.csv" reads the file name as a scheme; the
    // message in read_combo explains where to put the bare option.
    app.add_option("--combo", texts.combo,
                   "also the maximum test over the schemes: M = the largest |z|, with its normal, Monte Carlo "
                   "(--permutations) and exact (--exact) p-values; all the run's schemes, or a list such as "
                   "Lrk,Hrf,FH(0,1)")
        ->type_name("[SCHEMES]")
        ->expected(0, 1)
        ->default_str("");
    declare_figure_options(app, options, texts);
    app.add_option("--km", options.km, "write the Kaplan-Meier estimate as a CSV table to FILE");
    app.add_option("--groups-csv", options.groups_csv, "write the group table as CSV to FILE");
    app.add_option("--strata-csv", options.strata_csv,
                   "write the per-stratum table (rows, events, each scheme's U, sd and z) as CSV to FILE; needs "
                   "--strata");
}

// The breaks of --cut: numbers, finite and ascending; not with --scores values or --order.
void read_cut(const OptionTexts& texts, CliOptions& options) {
    if (texts.cut.empty()) return;
    // Looks at the raw text because finish_options turns --scores into a rule only after this
    // call.
    if (texts.scores == "values") {
        throw CLI::ValidationError("--cut",
                                   "the intervals are scored 0, 1, ...; --scores values (the intervals' "
                                   "midpoints) is not offered with --cut; give a list with --scores");
    }
    if (!texts.order.empty()) {
        throw CLI::ValidationError("--cut", "the intervals are in their own order; --order is not taken with --cut");
    }
    std::vector<double> breaks;
    // Holds the preceding break as the user typed it, so that the message quotes their spelling
    // and not a reformatted number.
    std::string previous;
    for (const std::string& item : split_list(texts.cut)) {
        double value = 0.0;
        // An empty item fails here too, so "50,,60" is an error and not two breaks.
        if (!parse_double(item, value) || !std::isfinite(value)) {
            throw CLI::ValidationError("--cut",
                                       "\"" + item + "\" is not a finite number; expected breaks such as 50,60,70");
        }
        // Equal breaks are refused as well, since an interval such as (60,60] can hold no value.
        // For 50,60,60 the third item fails with "60 follows 60".
        if (!breaks.empty() && value <= breaks.back()) {
            std::string why = "the breaks must ascend; ";
            why.append(item).append(" follows ").append(previous);
            throw CLI::ValidationError("--cut", why);
        }
        breaks.push_back(value);
        previous = item;
    }
    // Stored only after each break has passed, so a refused list leaves the sample's breaks as
    // they were.
    options.sample.cut = std::move(breaks);
}

// The --strata columns: each named once, and none of them the time, status or group column.
void check_strata_columns(const SampleOptions& sample) {
    const std::vector<std::string>& columns = sample.strata_columns;
    for (size_t k = 0; k < columns.size(); ++k) {
        const std::string& column = columns[k];
        // Searches only the names before position k, so a name does not match itself; the first
        // has an empty range to search. The later of two equal names is the one reported.
        if (std::find(columns.begin(), columns.begin() + static_cast<ptrdiff_t>(k), column) !=
            columns.begin() + static_cast<ptrdiff_t>(k))
            throw CLI::ValidationError("--strata", "the column \"" + column + "\" is named twice");
        // The roles hold the names in force, defaults included, so a stratum column that equals
        // the default time column is refused even when --time was not given.
        const std::pair<const std::string*, const char*> roles[] = {{&sample.time_column, "time (--time)"},
                                                                    {&sample.status_column, "status (--status)"},
                                                                    {&sample.group_column, "group (--group)"}};
        for (const auto& [role_column, role] : roles) {
            if (column == *role_column)
                throw CLI::ValidationError("--strata", "the column \"" + column + "\" is the " + role +
                                                           " column; a stratum is "
                                                           "formed from another column");
        }
    }
}

// Reads the options' texts into `options` and checks what the parser cannot; a wrong
// value is a CLI::ValidationError that names its option.
void finish_options(const OptionTexts& texts, CliOptions& options) {
    // The event values go on as one text, commas included, while those of --censored are split
    // just below.
    if (!texts.event.empty()) options.sample.event = texts.event;
    if (!texts.censored.empty()) {
        if (texts.event.empty()) throw CLI::ValidationError("--censored", "needs --event, the event values");
        options.sample.censored = split_list(texts.censored);
    }
    if (!texts.order.empty()) options.sample.order = order_labels(texts.order);
    read_cut(texts, options);
    if (!texts.decimal.empty()) options.sample.decimal = texts.decimal == "," ? DecimalMark::comma : DecimalMark::point;
    if (!texts.permutations.empty()) options.permutations = permutation_count(texts.permutations);
    if (texts.scores == "equal") {
        options.sample.scores = ScoreRule::equal;
    } else if (texts.scores == "values") {
        options.sample.scores = ScoreRule::values;
    } else {
        // Whatever is neither of the two words is read as a list, so a misspelt word fails as a
        // number and the message then names the accepted words. The list's length is not compared
        // with the number of groups here.
        options.sample.scores = ScoreRule::list;
        for (const std::string& item : split_list(texts.scores)) {
            double value = 0.0;
            if (!parse_double(item, value)) {
                throw CLI::ValidationError("--scores", "\"" + item +
                                                           "\" is not a number; expected equal, values, "
                                                           "or a list of numbers such as 0,1,3,7");
            }
            options.sample.score_list.push_back(value);
        }
    }
    if (!texts.separator.empty()) {
        const std::optional<Separator> named = separator_named(texts.separator);
        if (!named) {
            throw CLI::ValidationError(
                "--sep", "\"" + texts.separator + "\" is not a separator; expected " + separator_choices_text());
        }
        options.separator = *named;
    }
    // Has to come before the next two calls, which accept the names of these schemes. Done later,
    // a valid --plot-scheme FH(0,1) would be refused as unknown.
    options.fleming_harrington = fleming_harrington_schemes(texts.fleming_harrington);
    check_plot_scheme(options);
    if (texts.combo) read_combo(*texts.combo, options);
    options.sample.missing = texts.missing == "error" ? MissingRule::error : MissingRule::drop;
    check_strata_columns(options.sample);
    if (options.strata_csv && options.sample.strata_columns.empty())
        throw CLI::ValidationError("--strata-csv", "needs --strata, the columns that form the strata");
    if (!texts.plot_size.empty()) {
        // Splits at the first x, so "7x5" gives "7" and "5". "7x5x3" is refused because "5x3" is
        // not wholly a number, and "7x" because its second part is empty. The test for npos stands
        // first, before the position is used.
        const size_t x = texts.plot_size.find('x');
        double w = 0.0, h = 0.0;
        if (x == std::string::npos || !parse_double(texts.plot_size.substr(0, x), w) ||
            !parse_double(texts.plot_size.substr(x + 1), h) || w <= 0.0 || h <= 0.0) {
            throw CLI::ValidationError(
                "--plot-size", "\"" + texts.plot_size + "\" is not a size; expected WxH in inches, such as 7x5");
        }
        options.plot_width = w;
        options.plot_height = h;
        options.plot_size_given = true;
    }
    if (options.plot) {
        try {
            // Called only for its exception: the format is not kept, but a file name it rejects
            // ends the run here, before any analysis.
            figure_format_of(*options.plot);
        } catch (const FigureError& error) {
            // Rethrown as a CLI11 error because parse_command_line catches only those; a
            // FigureError would pass through it.
            throw CLI::ValidationError("--plot", error.what());
        }
    }
    // An explicit count is at least 1 by permutation_count, so a value above 0 shows that
    // --permutations was given.
    if (options.exact && options.permutations > 0) {
        throw CLI::ValidationError("--exact", "choose one of --exact and --permutations");
    }
    if (options.exact && options.no_exact) {
        throw CLI::ValidationError("--no-exact", "choose one of --exact and --no-exact");
    }
    // Comes last because it may print a warning, which would be out of place ahead of an error
    // about the options. Without --exact the budget is neither compared nor lowered.
    if (options.exact) cap_exact_memory(options);
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    CliOptions options;
    OptionTexts texts;
    CLI::App app("sptrend: trend tests for survival across ordered groups, with saddlepoint p-values", "sptrend");
    app.footer(worked_example);
    app.set_version_flag("--version", std::string("sptrend ") + version_text);
    app.get_formatter()->column_width(30);
    // CLI11 keeps references to the variables it binds, so options and texts must stay in place
    // until the parse is over. They are declared before app and so outlive it.
    declare_options(app, options, texts);
    try {
        app.parse(argc, argv);
        // Inside the same try block as the parse, so a value refused by finish_options ends with
        // the same status and the same hint as an error found by CLI11.
        finish_options(texts, options);
    } catch (const CLI::CallForHelp&) {
        return CommandLineEnd{ExitStatus::ok, app.help()};
    } catch (const CLI::CallForVersion&) {
        return CommandLineEnd{ExitStatus::ok, std::string("sptrend ") + version_text + "\n"};
    } catch (const CLI::ParseError& error) {
        // The handlers for help and version must stand above this one. Both exceptions derive from
        // CLI::ParseError, so they would otherwise be reported as usage errors.
        return CommandLineEnd{ExitStatus::usage,
                              with_program_name(error.what()) + "\nRun 'sptrend --help' for the options.\n"};
    }
    // Keeps the arguments as typed, without the program's name. The guard avoids a range that
    // starts after its end when argc is 0.
    if (argc > 1) options.arguments.assign(argv + 1, argv + argc);
    return options;
}

int run_threads(const CliOptions& options) {
    // A thread count of 0 or less counts as not given and is replaced by available_threads().
    // Either number then goes through thread_count.
    return thread_count(options.threads > 0 ? options.threads : available_threads());
}

// Tries the names of the separators first and then the other spellings, and returns the first
// exact match. Case matters. The caller decides what nullopt means; finish_options makes it a
// --sep error.
std::optional<Separator> separator_named(std::string_view text) {
    for (const Separator separator : separator_choices) {
        if (text == separator_name(separator)) return separator;
    }
    for (const SeparatorSpelling& spelling : separator_spellings) {
        if (text == spelling.text) return spelling.separator;
    }
    return std::nullopt;
}

// Builds the list used by both the help and the --sep error from the same tables that
// separator_named searches, so the texts follow what is accepted. A separator with the spellings ;
// and semi would appear as its name followed by (';', semi).
std::string separator_choices_text() {
    std::vector<std::string> choices;
    for (const Separator separator : separator_choices) {
        std::string choice(separator_name(separator));
        std::string others;
        for (const SeparatorSpelling& spelling : separator_spellings) {
            // A spelling of another separator becomes empty, just as a blank one does, so the
            // single test below passes over both.
            const std::string shown = spelling.separator == separator ? shown_spelling(spelling.text) : "";
            if (shown.empty()) continue;
            if (!others.empty()) others += ", ";
            others += shown;
        }
        // Without a spelling that can be shown, the name stands alone, with no empty parentheses
        // after it.
        if (!others.empty()) choice.append(" (").append(others).append(")");
        choices.push_back(choice);
    }
    return choice_list(choices);
}

}  // namespace sptrend::cli
