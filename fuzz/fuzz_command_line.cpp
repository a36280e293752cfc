// The whole command-line run in-process: the first byte of the input chooses the output
// format, the second one of a few fixed sets of options, and the rest is the data file. The
// run writes its output with -o and the Kaplan-Meier table with --km into a fresh directory.
// After it: the exit status is 0, 1 or 2; when the run ended with 0, a JSON output parses
// back into an object with the groups and schemes, and every CSV it wrote (a CSV output, the
// table) has the same number of fields in every record as in its header.
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "fuzz_checks.h"
#include "support/temporary_directory.h"

using sptrend::test_support::read_file;
using sptrend::test_support::TemporaryDirectory;
using sptrend::test_support::write_file;
using sptrend_fuzz::require;

namespace {

const char* const formats[] = {"text", "csv", "json"};

const std::vector<std::vector<std::string>> option_sets = {
    {},
    {"--scores", "values"},
    {"--order", "c,b,a"},
    {"--event", "2", "--missing", "error"},
    {"--sep", ";"},
    {"--sep", "tab", "--scores", "0,1,3,7"},
    {"--time", "t", "--status", "s", "--group", "g"},
    {"--permutations", "40", "--seed", "7"},
    {"--exact", "--exact-memory", "0.01"},
    {"--order", "1,2", "--scores", "0,2.5"},
    {"--order", "A,B\xe9\x62\xe9"},  // Latin-1 labels
};

// The number of fields of each record of a CSV text (quoted fields may hold the separator,
// doubled quotes and line ends); false in `closed` when a quote is never closed.
std::vector<size_t> csv_record_widths(const std::string& text, bool& closed) {
    std::vector<size_t> widths;
    size_t fields = 1;
    bool quoted = false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted) {
            if (c == '"' && k + 1 < text.size() && text[k + 1] == '"') {
                ++k;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            ++fields;
        } else if (c == '\n') {
            widths.push_back(fields);
            fields = 1;
        }
    }
    closed = !quoted;
    return widths;
}

void check_csv(const std::string& name, const std::string& text, const std::string& summary) {
    bool closed = false;
    const std::vector<size_t> widths = csv_record_widths(text, closed);
    require(closed, name + " has a quote that is never closed" + summary);
    require(!text.empty() && text.back() == '\n', name + " does not end with a line end" + summary);
    for (size_t width : widths)
        require(width == widths.front(), name + " has records of different field counts" + summary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string format = formats[data[0] % 3];
    const std::vector<std::string>& options = option_sets[data[1] % option_sets.size()];
    const std::string_view data_text(reinterpret_cast<const char*>(data) + 2, size - 2);

    TemporaryDirectory directory("sptrend-fuzz-cli-");
    const std::string folder = directory.path().string();
    write_file(directory.path() / "data.csv", data_text);
    std::vector<std::string> words = {"sptrend", "--threads", "1", "--format", format};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"-o", folder + "/out", "--km", folder + "/km.csv", folder + "/data.csv"});
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);

    // The run's messages are kept, not printed: they appear only in a failed check.
    std::ostringstream messages;
    std::streambuf* const standard_error = std::cerr.rdbuf(messages.rdbuf());
    const int status = static_cast<int>(sptrend::cli::run_command_line(static_cast<int>(words.size()), argv.data()));
    std::cerr.rdbuf(standard_error);

    const std::optional<std::string> out = read_file(directory.path() / "out");
    const std::optional<std::string> km = read_file(directory.path() / "km.csv");
    const std::error_code removal = directory.remove();
    require(!removal, "cannot remove the run directory: " + removal.message());
    std::string summary = "\nstatus " + std::to_string(status) + "\noptions:";
    for (const std::string& word : words) summary += " " + word;
    summary += "\nmessages:\n" + messages.str();
    require(status == 0 || status == 1 || status == 2, "exit status outside 0, 1 and 2" + summary);
    if (status != 0) return 0;

    require(out.has_value(), "a run that ended with 0 wrote no output" + summary);
    require(km.has_value(), "a run that ended with 0 wrote no Kaplan-Meier table" + summary);
    summary += "\noutput:\n" + *out;
    check_csv("the Kaplan-Meier table", *km, summary);
    bool closed = false;
    require(csv_record_widths(*km, closed).front() == 9, "the table's header is not of nine fields" + summary);
    if (format == "csv" && !out->empty()) check_csv("the CSV output", *out, summary);
    if (format == "json") {
        const nlohmann::json document = nlohmann::json::parse(*out, nullptr, false);
        require(!document.is_discarded(), "the JSON output does not parse back" + summary);
        require(document.is_object() && document["groups"].is_array() && document["schemes"].is_array(),
                "the JSON output has no groups and schemes" + summary);
    }
    return 0;
}
