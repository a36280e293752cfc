// Every option value that a message of the command line suggests is one the program takes.
// Each case runs the command whose message (an error, a note or the help) suggests a value,
// checks that the message still says so, then runs the command line it suggests on a small
// file and expects a normal end: a suggestion that the option parser refuses (exit status 2,
// usage) sends the user from one error to the next.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

const fs::path shared_data = fs::path(SPTREND_SOURCE_DIR) / "examples";

// Eight rows in two numeric groups, with censoring.
const std::string two_groups = "time,status,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n5,0,2\n6,1,1\n7,1,2\n8,0,1\n";
// Four numeric groups, for a list of four scores.
const std::string four_groups = "time,status,group\n1,1,1\n2,1,2\n3,0,3\n4,1,4\n5,1,1\n6,0,2\n7,1,3\n8,1,4\n";
// Two groups named by text, which have no order of their own.
const std::string text_groups = "time,status,group\n1,1,a\n2,0,b\n3,1,a\n4,1,b\n5,0,b\n6,1,a\n7,1,b\n8,0,a\n";

// `text` with its commas replaced by `separator`.
std::string separated(std::string text, const std::string& separator) {
    std::string out;
    for (char c : text) out += c == ',' ? separator : std::string(1, c);
    return out;
}

// two_groups with a fourth column in `separator`, whose name holds `stray`.
std::string stray_in_name(const std::string& separator, const std::string& stray) {
    std::string text = "time,status,group,dose@mg\n";
    for (int i = 1; i <= 8; ++i)
        text += std::to_string(i) + "," + (i % 3 == 2 ? "0" : "1") + "," + (i % 2 ? "1" : "2") + ",5\n";
    text = separated(text, separator);
    text.replace(text.find('@'), 1, stray);
    return text;
}

struct Suggestion {
    std::string id;                      // the case's name in the test list
    std::string file;                    // data.csv of the command whose message suggests the value
    std::vector<std::string> prompting;  // that command's arguments
    std::string words;                   // the words of its message that suggest the value
    std::vector<std::string> suggested;  // the command line the message suggests
    std::string suggested_file = {};     // data.csv for the suggested command (empty: `file`)
};

void PrintTo(const Suggestion& s, std::ostream* os) { *os << s.id; }

const std::vector<std::string> help = {"--help"};

std::vector<Suggestion> suggestions() {
    std::vector<Suggestion> cases = {
        // A wrong count of fields names the separator that reads the header and the line in
        // as many fields: here a name holds the character the header was split at.
        {"SepCommaFromTheFieldCount",
         stray_in_name(",", ";"),
         {"data.csv"},
         "with --sep comma the header has 4 fields and this line 4",
         {"--sep", "comma", "data.csv"}},
        {"SepSemicolonFromTheFieldCount",
         stray_in_name(";", "\t"),
         {"data.csv"},
         "with --sep semicolon the header has 4",
         {"--sep", "semicolon", "data.csv"}},
        {"SepTabFromTheFieldCount",
         stray_in_name("\t", ", "),
         {"--sep", "comma", "data.csv"},
         "with --sep tab the header has 4",
         {"--sep", "tab", "data.csv"}},
        {"SepBlanksFromTheFieldCount",
         stray_in_name(" ", ","),
         {"data.csv"},
         "with --sep blanks the header has 4",
         {"--sep", "blanks", "data.csv"}},
        // The refusal of an unknown separator lists the ones --sep takes.
        {"SepCommaSign", two_groups, {"--sep", "x", "data.csv"}, "comma (',')", {"--sep", ",", "data.csv"}},
        {"SepSemicolonSign",
         two_groups,
         {"--sep", "x", "data.csv"},
         "semicolon (';')",
         {"--sep", ";", "data.csv"},
         separated(two_groups, ";")},
        {"SepTab",
         two_groups,
         {"--sep", "x", "data.csv"},
         "tab",
         {"--sep", "tab", "data.csv"},
         separated(two_groups, "\t")},
        {"SepSpace",
         two_groups,
         {"--sep", "x", "data.csv"},
         "blanks (space)",
         {"--sep", "space", "data.csv"},
         separated(two_groups, " ")},
        // A missing value under --missing error.
        {"MissingDrop",
         "time,status,group\n1,1,1\nNA,0,2\n3,1,1\n4,1,2\n5,0,2\n6,1,1\n",
         {"--missing", "error", "data.csv"},
         "use --missing drop",
         {"--missing", "drop", "data.csv"}},
        {"MissingError", two_groups, help, "drop the row, or error", {"--missing", "error", "data.csv"}},
        // Status codes that are not read without --event, and an event value no row has.
        {"EventForAStatusWord",
         "time,status,group\n1,dead,1\n2,alive,2\n3,dead,1\n4,dead,2\n5,alive,2\n6,dead,1\n",
         {"data.csv"},
         "\"dead\" is not a status code (found alive, dead;",
         {"--event", "dead", "data.csv"}},
        {"EventOfTheFoundValues",
         two_groups,
         {"--event", "9", "data.csv"},
         "(found 0, 1); use --event",
         {"--event", "1", "data.csv"}},
        // Text groups without an order, and an order of one group.
        {"OrderOfTextGroups",
         text_groups,
         {"data.csv"},
         "(a, b), which have no order of their own; use --order",
         {"--order", "a,b", "data.csv"}},
        {"OrderOfMoreGroups",
         text_groups,
         {"--order", "a", "data.csv"},
         "list more with --order",
         {"--order", "a,b", "data.csv"}},
        // Scores from values of text groups, and an unknown score rule.
        {"ScoresEqualForTextGroups",
         text_groups,
         {"--order", "a,b", "--scores", "values", "data.csv"},
         "use --scores equal or a list of scores",
         {"--order", "a,b", "--scores", "equal", "data.csv"}},
        {"ScoresListForTextGroups",
         text_groups,
         {"--order", "a,b", "--scores", "values", "data.csv"},
         "use --scores equal or a list of scores",
         {"--order", "a,b", "--scores", "0,2", "data.csv"}},
        {"ScoresEqual",
         four_groups,
         {"--scores", "x", "data.csv"},
         "expected equal, values,",
         {"--scores", "equal", "data.csv"}},
        {"ScoresValues",
         four_groups,
         {"--scores", "x", "data.csv"},
         "expected equal, values,",
         {"--scores", "values", "data.csv"}},
        {"ScoresList",
         four_groups,
         {"--scores", "x", "data.csv"},
         "a list of numbers such as 0,1,3,7",
         {"--scores", "0,1,3,7", "data.csv"}},
        // Columns that are not there: the message lists the file's columns.
        {"TimeColumn",
         "t,status,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n",
         {"data.csv"},
         "(the columns are \"t\", \"status\", \"group\"); use --time",
         {"--time", "t", "data.csv"}},
        {"StatusColumn",
         "time,st,group\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n",
         {"data.csv"},
         "(the columns are \"time\", \"st\", \"group\"); use --status",
         {"--status", "st", "data.csv"}},
        {"GroupColumn",
         "time,status,arm\n1,1,1\n2,0,2\n3,1,1\n4,1,2\n",
         {"data.csv"},
         "(the columns are \"time\", \"status\", \"arm\"); use --group",
         {"--group", "arm", "data.csv"}},
        // The permutation p-values: the note of a small sample, the exact budget, the seed.
        {"ExactOrNoExact",
         two_groups,
         {"--exact", "--no-exact", "data.csv"},
         "choose one of --exact and --no-exact",
         {"--no-exact", "data.csv"}},
        {"PermutationsBeyondTheExactBudget",
         two_groups,
         {"--exact", "--exact-memory", "1e-9", "data.csv"},
         "use --permutations B for a Monte Carlo estimate instead",
         {"--permutations", "1000", "data.csv"}},
        {"ExactMemoryBeyondTheExactBudget",
         two_groups,
         {"--exact", "--exact-memory", "1e-9", "data.csv"},
         "(--exact-memory)",
         {"--exact", "--exact-memory", "2", "data.csv"}},
        {"SeedOfTheMonteCarloNote",
         two_groups,
         {"--permutations", "1000", "data.csv"},
         "seed 20261222 (--seed)",
         {"--permutations", "1000", "--seed", "20261222", "data.csv"}},
        {"ExactAlone",
         two_groups,
         {"--exact", "--permutations", "100", "data.csv"},
         "choose one of --exact and --permutations",
         {"--exact", "data.csv"}},
        {"PermutationsAlone",
         two_groups,
         {"--exact", "--permutations", "100", "data.csv"},
         "choose one of --exact and --permutations",
         {"--permutations", "100", "data.csv"}},
        // The figure's file and size.
        {"PlotSvg",
         two_groups,
         {"--plot", "km.gif", "data.csv"},
         "the extension must be .svg, .pdf or .png",
         {"--plot", "km.svg", "data.csv"}},
        {"PlotPdf",
         two_groups,
         {"--plot", "km.gif", "data.csv"},
         "the extension must be .svg, .pdf or .png",
         {"--plot", "km.pdf", "data.csv"}},
        {"PlotPng",
         two_groups,
         {"--plot", "km.gif", "data.csv"},
         "the extension must be .svg, .pdf or .png",
         {"--plot", "km.png", "data.csv"}},
        {"PlotSize",
         two_groups,
         {"--plot", "km.svg", "--plot-size", "big", "data.csv"},
         "such as 7x5",
         {"--plot", "km.svg", "--plot-size", "7x5", "data.csv"}},
        // The help: its examples and the values it lists.
        {"HelpExampleOfLung",
         two_groups,
         help,
         "sptrend --group ph.ecog examples/lung.csv",
         {"--group", "ph.ecog", "examples/lung.csv"}},
        {"HelpExampleOfVeteran",
         two_groups,
         help,
         "sptrend --group celltype --order squamous,smallcell,adeno,large veteran.csv",
         {"--group", "celltype", "--order", "squamous,smallcell,adeno,large", "veteran.csv"}},
    };
    for (const char* format : {"text", "csv", "json"}) {
        cases.push_back({std::string("Format") + format,
                         two_groups,
                         help,
                         "the output: text, csv or json",
                         {"--format", format, "data.csv"}});
    }
    for (const char* scheme : {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"}) {
        cases.push_back({std::string("PlotScheme") + scheme,
                         two_groups,
                         help,
                         "Lrk, Gwl, Ghn, Twr or Hrf",
                         {"--plot", "km.svg", "--plot-scheme", scheme, "data.csv"}});
    }
    cases.push_back({"PlotSchemeFlemingHarrington",
                     two_groups,
                     help,
                     "or an --fh scheme by its name, such as FH(0,1)",
                     {"--fh", "0,1", "--plot", "km.svg", "--plot-scheme", "FH(0,1)", "data.csv"}});
    cases.push_back({"PlotSchemeOfTheRun",
                     two_groups,
                     {"--plot-scheme", "FH(0,1)", "data.csv"},
                     "expected Lrk, Gwl, Ghn, Twr or Hrf",
                     {"--plot", "km.svg", "--plot-scheme", "Twr", "data.csv"}});
    return cases;
}

std::string case_name(const testing::TestParamInfo<Suggestion>& info) { return info.param.id; }

class E2eSuggestions : public testing::TestWithParam<Suggestion> {};

TEST_P(E2eSuggestions, TheSuggestedCommandLineIsTaken) {
    const Suggestion& s = GetParam();
    TempDir dir;
    fs::create_directory(dir.work / "examples");
    fs::copy(shared_data / "lung.csv", dir.work / "examples/lung.csv");
    fs::copy(shared_data / "veteran.csv", dir.work / "veteran.csv");
    write_file(dir.work / "data.csv", s.file);
    RunOptions prompting;
    prompting.arguments = s.prompting;
    const RunResult message = run_sptrend(dir.work, prompting);
    ASSERT_NE((message.out + message.err).find(s.words), std::string::npos)
        << "the message no longer says \"" << s.words << "\"\n"
        << message;

    if (!s.suggested_file.empty()) write_file(dir.work / "data.csv", s.suggested_file);
    RunOptions suggested;
    suggested.arguments = s.suggested;
    const RunResult result = run_sptrend(dir.work, suggested);
    EXPECT_NE(result.exit_status, 2) << "the option parser refuses the suggestion\n" << result;
    EXPECT_EQ(result.exit_status, 0) << result;
}

INSTANTIATE_TEST_SUITE_P(Messages, E2eSuggestions, testing::ValuesIn(suggestions()), case_name);

}  // namespace
}  // namespace sptrend::test_support
