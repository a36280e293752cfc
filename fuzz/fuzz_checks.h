// Checks shared by the fuzz targets. A failed check prints what was wrong and aborts,
// so that libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/run_errors.h"

namespace sptrend_fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

inline bool printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

// True when every line of `text` ends in CR LF, the last one included, and no CR or LF
// stands anywhere else.
inline bool complete_crlf_lines(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    }
    return true;
}

// A run-time error report: a line end, then "run-time error F<number>: <OP>(<file>)" and
// "- <description>", each ending in CR LF, printable ASCII in between.
inline void check_error_report(const sptrend::RunTimeError& error) {
    const std::string report = error.report();
    require(report.rfind("\r\nrun-time error F", 0) == 0, "report does not start with its header: " + report);
    require(complete_crlf_lines(report), "report lines do not all end in CR LF: " + report);
    std::string_view body(report);
    body.remove_prefix(2);
    size_t first_end = body.find("\r\n");
    std::string_view header = body.substr(0, first_end);
    std::string_view description = body.substr(first_end + 2);
    description.remove_suffix(2);
    require(description.rfind("- ", 0) == 0, "description line does not start with \"- \": " + report);
    require(description.find("\r\n") == std::string_view::npos, "report has more than three lines: " + report);
    require(printable_ascii(header) && printable_ascii(description), "report is not printable ASCII: " + report);
}

}  // namespace sptrend_fuzz
