// The whole run in-process on an (answers, data) pair: the input up to its first NUL
// byte is typed at the console, the rest is data.txt. Each input gets a fresh
// directory; the console and the error stream are memory files. After the run:
// the exit status is 0 or 1 and matches the way the run ended, reslt.txt holds only
// complete printable lines ending in CR LF and no infinity or NaN, read record by record
// it is the passes' records in their order (or a prefix of them where the run ended),
// and a console that received anything ends with a line end.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/report_writer.h"
#include "console/run_driver.h"
#include "console/run_errors.h"
#include "console/sample_input.h"
#include "fuzz_checks.h"
#include "support/console_run.h"
#include "support/temporary_directory.h"

using namespace sptrend;
using sptrend::test_support::ConsoleRun;
using sptrend::test_support::run_console;
using sptrend::test_support::TemporaryDirectory;
using sptrend::test_support::write_file;
using sptrend_fuzz::read_report_shape;
using sptrend_fuzz::ReportShape;
using sptrend_fuzz::require;

namespace {

// Larger samples only make single inputs slow; the pass work grows with N G^2.
constexpr int64_t largest_N = 3000;
constexpr int64_t largest_G = 64;
constexpr int64_t largest_work = 300000;

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// N and G as the console will read them; false when an answer ends the run first.
bool read_counts(const std::string& answers, int64_t& N, int64_t& G) {
    TextLines lines(answers);
    FreeFormatReader reader(lines, console_name);
    int32_t count[2] = {0, 0};
    try {
        for (int32_t& value : count) {
            reader.start_read();
            FreeFormatItem item = reader.next_item();
            if (item.kind == FreeFormatItem::Kind::value) value = parse_integer(item.text, console_name, "the answer");
            reader.discard_line();
        }
    } catch (const RunTimeError&) {
        return false;
    }
    N = count[0];
    G = count[1];
    return true;
}

void check_report(const std::string& report) {
    require(sptrend_fuzz::complete_crlf_lines(report), "reslt.txt has a line without CR LF");
    std::string lower(report);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    require(lower.find("nan") == std::string::npos && lower.find("inf") == std::string::npos,
            "reslt.txt shows an infinity or NaN:\n" + report);
    for (char c : report) {
        require(c == '\r' || c == '\n' || (c >= ' ' && c <= '~'), "reslt.txt has a byte that is not printable ASCII");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t separator = input.find('\0');
    const std::string answers(input.substr(0, separator));
    const std::string_view data_text =
        separator == std::string_view::npos ? std::string_view{} : input.substr(separator + 1);
    int64_t N = 0;
    int64_t G = 0;
    const bool counts_read = read_counts(answers, N, G);
    // Counts below 1 end the run at the door; the product is formed only for counts in range.
    if (counts_read && N >= 1 && G >= 1 && (N > largest_N || G > largest_G || N * G * G > largest_work)) return 0;

    TemporaryDirectory directory("sptrend-fuzz-");
    write_file(directory / "data.txt", data_text);
    const ConsoleRun result = run_console(directory.path(), answers);
    const std::error_code removal = directory.remove();
    require(!removal, "cannot remove the run directory: " + removal.message());
    const int status = result.status;
    const std::string& console = result.console;
    const std::string& errors = result.errors;
    const std::string& report = result.report;
    const bool have_report = result.have_report;

    const std::string summary = "\nstatus " + std::to_string(status) + "\nstdout:\n" + console + "\nstderr:\n" +
                                errors + "\nreslt.txt:\n" + report;
    require(status == 0 || status == 1, "exit status outside 0 and 1" + summary);
    if (have_report) check_report(report);
    require(console.empty() || ends_with(console, "\r\n"), "the console's last line has no line end" + summary);
    for (char c : console + errors) {
        require(c == '\r' || c == '\n' || (c >= ' ' && c <= '~'),
                "the console or error stream has a byte that is not printable ASCII" + summary);
    }
    const ReportShape shape =
        read_report_shape(report, counts_read ? format_integer(static_cast<int32_t>(N), 3) : std::string());
    require(shape.valid, "reslt.txt is not a sequence of the passes' records: " + shape.why + summary);
    const bool stop_message = ends_with(console, "Stop - Program terminated.\r\n");
    const bool library_stop = stop_message && !shape.elapsed;
    if (status == 0) {
        require(errors.find("run-time error") == std::string::npos, "status 0 after an error report" + summary);
        if (shape.elapsed) {
            require(stop_message, "a complete report without the stop message" + summary);
        } else {
            // Only a failed zero test ends a run with status 0 before its last pass.
            require(shape.zero_test, "status 0 with an unfinished report" + summary);
            require(!stop_message, "the stop message after a failed zero test" + summary);
        }
    } else if (library_stop) {
        // The library's stop: its message, then the stop message, and no error report.
        require(console.find("*** ") != std::string::npos,
                "the stop message early without a library message" + summary);
        require(errors.find("run-time error") == std::string::npos,
                "an error report after the library's stop" + summary);
        require(!shape.zero_test, "the library's stop after a failed zero test" + summary);
    } else {
        require(errors.find("run-time error ") != std::string::npos, "status 1 without an error report" + summary);
        require(ends_with(errors, "\r\n"), "the error report has no line end" + summary);
        require(!shape.elapsed && !shape.zero_test && !stop_message,
                "status 1 after the run had ended normally" + summary);
    }
    return 0;
}
