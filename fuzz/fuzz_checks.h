// Checks shared by the fuzz targets. A failed check prints what was wrong and aborts,
// so that libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/run_errors.h"
#include "support/memory_file.h"

namespace sptrend_fuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

// The fuzz targets' stand-in for data.txt and the console streams (a failure to make
// one throws, which ends the target as a crash).
using sptrend::test_support::memory_file;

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

// A fixed-point field of w characters with d decimals as the report writes it: blanks,
// an optional minus sign, integer digits without a leading zero, the point and d
// decimals; "0." for a zero with no decimals; no minus sign on a value of zero;
// w asterisks when the value did not fit.
inline bool valid_fixed_field(std::string_view field, size_t w, size_t d) {
    if (field.size() != w) return false;
    if (field.find_first_not_of('*') == std::string_view::npos) return true;
    size_t p = field.find_first_not_of(' ');
    if (p == std::string_view::npos) return false;
    std::string_view text = field.substr(p);
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const size_t point = text.find('.');
    if (point == std::string_view::npos || text.size() - point - 1 != d) return false;
    const std::string_view integer_part = text.substr(0, point);
    const std::string_view decimals = text.substr(point + 1);
    auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(integer_part) || !digits(decimals)) return false;
    if (integer_part == "0") return d == 0 && !negative;
    if (!integer_part.empty() && integer_part.front() == '0') return false;
    if (d == 0 && integer_part.empty()) return false;
    const bool zero = integer_part.empty() && decimals.find_first_not_of('0') == std::string_view::npos;
    return !(negative && zero);
}

// What a report holds, read record by record.
struct ReportShape {
    bool valid = false;      // every line is the record expected at its place
    std::string why;         // the first line that is not, when invalid
    int passes_started = 0;  // statistic records
    bool elapsed = false;    // ends with the elapsed-time record after five passes
    bool zero_test = false;  // ends with the record of a failed zero test
};

// Reads a report of complete CR LF lines as the passes write it: per scheme, in the
// order Lrk Gwl Ghn Twr Hrf, the statistic record and an empty line, then the bound
// record and a one-blank line, or the two p-value records and an empty line, or the
// zero-test record as the last line; after five passes the elapsed-time record. A
// report may stop after any line (an end of the run) but not continue past its end.
// `n_field` is the expected integer field of N (empty for any).
inline ReportShape read_report_shape(std::string_view report, std::string_view n_field) {
    ReportShape shape;
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find("\r\n", start);
        if (end == std::string_view::npos) {
            shape.why = "a line without CR LF";
            return shape;
        }
        lines.push_back(report.substr(start, end - start));
        start = end + 2;
    }
    static const char* const labels[5] = {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"};
    size_t i = 0;
    auto fail = [&](const std::string& what) {
        shape.why = "line " + std::to_string(i + 1) + " '" + std::string(lines[i]) + "': " + what;
        return shape;
    };
    auto starts = [](std::string_view line, std::string_view head) { return line.substr(0, head.size()) == head; };
    for (int scheme = 0; i < lines.size(); ++scheme) {
        if (scheme == 5) {
            const std::string_view line = lines[i];
            if (!starts(line, "Elapsed Time =") || !valid_fixed_field(line.substr(14), 12, 3)) {
                return fail("the elapsed-time record expected");
            }
            if (i + 1 != lines.size()) {
                ++i;
                return fail("a line after the elapsed-time record");
            }
            shape.elapsed = true;
            break;
        }
        const std::string head = std::string(" using ") + labels[scheme] + "   n=";
        const std::string_view statistic = lines[i];
        if (statistic.size() != 39 || !starts(statistic, head) || statistic.substr(18, 13) != "   Statistic=" ||
            (!n_field.empty() && statistic.substr(15, 3) != n_field) ||
            !valid_fixed_field(statistic.substr(31), 8, 4)) {
            return fail(std::string("the statistic record of ") + labels[scheme] + " expected");
        }
        ++shape.passes_started;
        if (++i == lines.size()) break;
        if (!lines[i].empty()) return fail("an empty line expected after the statistic record");
        if (++i == lines.size()) break;
        const std::string_view line = lines[i];
        const std::string bound_tail = std::string(" bound of the support using ") + labels[scheme];
        if (line == " you hit the lower" + bound_tail || line == " you hit the upper" + bound_tail) {
            if (++i == lines.size()) break;
            if (lines[i] != " ") return fail("a line of one blank expected after the bound record");
            ++i;
        } else if (line == " you can not use Saddlepoint Approx. t_hat=0") {
            if (i + 1 != lines.size()) {
                ++i;
                return fail("a line after the zero-test record");
            }
            shape.zero_test = true;
            ++i;
            break;
        } else if (starts(line, "P_value using cont. Skovgaard approximation=") && line.size() == 56 &&
                   valid_fixed_field(line.substr(44), 12, 8)) {
            if (++i == lines.size()) break;
            const std::string_view normal = lines[i];
            if (!starts(normal, "P_value using the Normal approximation=") || normal.size() != 59 ||
                !valid_fixed_field(normal.substr(39), 20, 16)) {
                return fail("the normal-approximation record expected");
            }
            if (++i == lines.size()) break;
            if (!lines[i].empty()) return fail("an empty line expected after the p-value records");
            ++i;
        } else {
            return fail("a bound record, the p-value records or the zero-test record expected");
        }
    }
    shape.valid = true;
    return shape;
}

}  // namespace sptrend_fuzz
