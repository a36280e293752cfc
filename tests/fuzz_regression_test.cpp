// Inputs from fuzzing kept in the normal suite.
//
// format_fixed: the cases where its two roundings are easiest to get wrong (a 17-digit
// rounding that makes the second one round up, ties of exact binary fractions, carries,
// no decimals, subnormal and largest values), each with the text worked out from the
// exact decimal expansion; and a seeded sweep of the fuzz target's comparison against its
// slow formatter on the exact expansion, so that comparison also runs in every build.
//
// The whole run: extreme samples and answers, and the inputs the whole-run target found
// that reach the rarer ends (the library's stop, a failed zero test), run in-process in
// a fresh directory. Each is checked for its end (exit status and message) and with the
// target's own checks: a report that is the passes' records in order, complete CR LF
// lines without infinity or NaN, and a console whose last line has its line end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console/report_writer.h"
#include "console/run_driver.h"
#include "console/run_errors.h"
#include "console/sample_input.h"
#include "support/console_run.h"
#include "support/temporary_directory.h"

// The fuzz targets' reference formatter and report reader, compiled into this test as well.
#include "../fuzz/exact_decimal_format.cpp"
#include "../fuzz/fuzz_checks.h"

namespace sptrend {
namespace {

// ---------------------------------------------------------------------------------------
// format_fixed

struct FixedCase {
    const char* value;  // hexadecimal floating-point literal text, exact
    int w;
    int d;
    const char* expected;
};

double hex_value(const char* text) { return std::strtod(text, nullptr); }

// Each expected text follows from the exact expansion shown in the comment.
const FixedCase hard_fixed_cases[] = {
    // 1.0000000000000694999613...: 17 digits 1.0000000000000695, so 15 decimals round the
    // 5 up (a single rounding of the exact value would give ...069).
    {"0x1.0000000000139p+0", 20, 15, "   1.000000000000070"},
    {"-0x1.0000000000139p+0", 20, 15, "  -1.000000000000070"},
    {"0x1.0000000000139p+0", 20, 16, "  1.0000000000000700"},
    {"0x1.0000000000139p+0", 20, 14, "    1.00000000000007"},
    // 1.000000000000000666...: the 16th digit rounds up from the 17th (7).
    {"0x1.0000000000003p+0", 20, 16, "  1.0000000000000010"},
    // 0.03125 and 0.0625 are exact: ties round away from zero.
    {"0x1p-5", 8, 4, "   .0313"},
    {"-0x1p-5", 8, 4, "  -.0313"},
    {"0x1p-4", 12, 3, "        .063"},
    // 0.00005 is 5.000000000000000240...e-5, its predecessor 4.99999999999999960...e-5.
    {"0x1.a36e2eb1c432dp-15", 8, 4, "   .0001"},
    {"0x1.a36e2eb1c432cp-15", 8, 4, "   .0000"},
    // 0.045 is 0.0449999999999999983...: it stays at .04.
    {"0x1.70a3d70a3d70ap-5", 8, 2, "     .04"},
    // With no decimals: k = 0 keeps no digit, 0.5 rounds to 1 and 0.4999... to "0.".
    {"0x1p-1", 2, 0, "1."},
    {"0x1p-1", 1, 0, "*"},
    {"0x1.ffffffffffffep-2", 2, 0, "0."},
    // The largest double below 1 (0.99999999999999988898...) keeps its 16 nines.
    {"0x1.fffffffffffffp-1", 20, 16, "   .9999999999999999"},
    // 99.999999999999985789...: 16 significant digits, then zeros.
    {"0x1.8ffffffffffffp+6", 20, 16, " 99.9999999999999900"},
    // Exactly 123456789012345680: 17 digits ...568, 16 digits ...57, then zeros.
    {"0x1.b69b4ba630f35p+56", 30, 0, "           123456789012345700."},
    // The smallest subnormal and the largest double.
    {"0x0.0000000000001p-1022", 30, 20, "         .00000000000000000000"},
    {"-0x0.0000000000001p-1022", 8, 4, "   .0000"},
    {"0x1.fffffffffffffp+1023", 30, 20, "******************************"},
    // -9.5 rounds away from zero to -10 and needs four columns.
    {"-0x1.3p+3", 4, 0, "-10."},
    {"-0x1.3p+3", 3, 0, "***"},
    {"-0x1.2p+3", 3, 0, "-9."},
    {"-0x1.8p+0", 8, 4, " -1.5000"},
};

TEST(FuzzRegression, FormatFixedHardCases) {
    for (const auto& c : hard_fixed_cases) {
        const double x = hex_value(c.value);
        EXPECT_EQ(format_fixed(x, c.w, c.d), c.expected) << c.value << " w=" << c.w << " d=" << c.d;
        // The fuzz target's reference must agree with the hand-worked texts too.
        EXPECT_EQ(sptrend_fuzz::slow_format_fixed(x, c.w, c.d), c.expected) << c.value;
    }
}

TEST(FuzzRegression, FormatFixedAgreesWithExactExpansion) {
    // Raw bit patterns over the whole range, exact binary fractions (ties of the first
    // rounding) and decimal quotients (ties of the second), in every width and decimals.
    std::mt19937_64 random(20240601);
    int compared = 0;
    for (int k = 0; k < 30000; ++k) {
        const uint64_t bits = random();
        double x = 0.0;
        switch (k % 3) {
            case 0:
                std::memcpy(&x, &bits, sizeof x);
                break;
            case 1:
                x = std::ldexp(static_cast<double>(bits & 0xffffffffff), static_cast<int>(bits >> 57) - 90);
                break;
            default:
                x = static_cast<double>(bits & 0xffffffffffff) / std::pow(10.0, static_cast<int>(bits >> 59));
                break;
        }
        if (bits >> 63 && k % 3 != 0) x = -x;
        if (!std::isfinite(x)) continue;
        const int w = 1 + static_cast<int>(random() % 30);
        const int d = static_cast<int>(random() % 21);
        ASSERT_EQ(format_fixed(x, w, d), sptrend_fuzz::slow_format_fixed(x, w, d))
            << std::hexfloat << x << " w=" << w << " d=" << d;
        ++compared;
    }
    EXPECT_GT(compared, 29000);
}

// ---------------------------------------------------------------------------------------
// The whole run in-process

using RunResult = test_support::ConsoleRun;

// Runs the program on `answers` typed at the console and `data` as data.txt in a fresh
// directory, which is removed afterwards.
RunResult run_in_process(std::string_view answers, std::string_view data) {
    const test_support::TemporaryDirectory directory("sptrend-fuzz-regression-");
    test_support::write_file(directory / "data.txt", data);
    return test_support::run_console(directory.path(), answers);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The checks the whole-run target makes on every input; `n_field` is N as the report
// shows it (empty when the answers do not give one).
sptrend_fuzz::ReportShape expect_clean_end(const RunResult& r, const std::string& n_field) {
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
    for (size_t i = 0; i < r.report.size(); ++i) {
        const char c = r.report[i];
        if (c != '\r' && c != '\n') {
            EXPECT_TRUE(c >= ' ' && c <= '~') << "report byte " << int(c);
        }
    }
    std::string lower(r.report);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("nan"), std::string::npos) << r.report;
    EXPECT_EQ(lower.find("inf"), std::string::npos) << r.report;
    const sptrend_fuzz::ReportShape shape = sptrend_fuzz::read_report_shape(r.report, n_field);
    EXPECT_TRUE(shape.valid) << shape.why << "\n" << r.report;
    EXPECT_TRUE(r.console.empty() || ends_with(r.console, "\r\n")) << "pending console line:\n" << r.console;
    return shape;
}

// How a run ended, as seen from outside.
enum class End {
    normal,      // all five passes, the elapsed time and the stop message; status 0
    early_stop,  // before the fifth pass: a failed zero test (status 0) or the library's stop (1)
    math_error,  // the math error report; status 1
    input_error  // the run-time error report with the given number; status 1
};

struct RunCase {
    const char* name;
    std::string answers;
    std::string data;
    const char* n_field;  // N as the report shows it
    End end;
    const char* error_number;  // "F6501" for input errors
    int report_lines;          // lines in reslt.txt, -1 for not checked
};

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(FuzzRegression, ExtremeSamplesEndCleanly) {
    const RunCase cases[] = {
        // Times at the ends of the range and subnormal: only compared, so the run is normal.
        {"times of +-1e308", "4\n2\n2\n2\n", "-1e308 1 1 1\n-1e307 1 2 1\n1e307 1 1 1\n1.7976931348623157e308 1 2 1\n",
         "  4", End::normal, "", 26},
        {"subnormal times", "3\n2\n1\n2\n", "5e-324 1 1 1\n1e-320 1 2 1\n2e-320 1 2 1\n", "  3", End::normal, "", 21},
        // Event counts of 1e308 overflow in the scores: the run ends before any line.
        {"ties of 1e308", "3\n1\n3\n", "1 1 1 1e308\n2 1 1 1e308\n3 1 1 1e308\n", "  3", End::math_error, "", 0},
        // Status far outside 0/1 (once an overflow with nothing written): refused at the door.
        {"status of 1e300", "3\n2\n1\n2\n", "1 -5 1 1\n2 1e300 2 1\n3 -1e300 2 7\n", "", End::input_error, "F6607", -1},
        // Groups with no observations among those with some.
        {"empty groups", "2\n8\n0\n0\n0\n1\n0\n0\n1\n0\n", "1 1 4 1\n2 1 7 1\n", "  2", End::normal, "", 21},
        // Separators, null values and repeat counts in data.txt.
        {"a null value after a repeat count", "4\n2\n2\n2\n", "4*1, 1 1 1\n , ,\n", "", End::input_error, "F6606", -1},
        {"only separators", "2\n1\n2\n", " , , \n\t\t\n", "", End::input_error, "F6606", -1},
        {"separators without commas", "2\n1\n2\n", " \t \n\n\n \t\n", "", End::input_error, "F6501", -1},
        {"exponent beyond the range", "1\n1\n1\n", "1e99999999999 1 1 1\n", "", End::input_error, "F6505", -1},
        {"exponent far below the range", "2\n2\n1\n1\n", "1e-99999999999 1 1 1\n2 1 2 1\n", "  2", End::normal, "", 21},
        // The answers: the 4-byte limits, a repeat count, a slash.
        {"N of 2147483647", "2147483647\n1\n", "", "", End::input_error, "F6501", -1},
        {"N of 2147483648", "2147483648\n", "", "", End::input_error, "F6503", -1},
        {"G of -2022222222", "6\n-2022222222/2222\n", "", "", End::input_error, "F6601", -1},
        {"G from a repeat count", "2\n3*1 9\n2\n", "1 1 1 1\n2 0 1 1\n", "  2", End::normal, "", 21},
        {"slash for N", "/\n", "", "", End::input_error, "F6601", -1},
        // Found by the whole-run target: event counts away from their rows, so that a pass
        // stops before the fifth, with the report left after the last complete record.
        {"events counted on the wrong rows (library stop)", "6\n2\n3\n3\n",
         "1 1 1 1\n2 0 2 1\n3 1 1 1\n4 1 2 2\n5 0 2 1\n6 1 1 0\n", "  6", End::early_stop, "", -1},
        {"tied event after a censored row (zero test)", "6\n2\n3\n3\n",
         "1 1 1 1\n2 0 2 1\n3 1 1 1\n4 1 2 0\n5 0 2 1\n5 1 1 1\n", "  6", End::early_stop, "", -1},
        {"rows out of order with ties on later rows", "4\n2\n2\n2\n",
         "361 1 1 3\n1 1 2 0\n11 1 2 0\n1 1 1 2 0 1 1 00\n23\n1  1!1 0\n23\n1 1 2 0\n1", "  4", End::early_stop, "",
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_in_process(c.answers, c.data);
        const sptrend_fuzz::ReportShape shape = expect_clean_end(r, c.n_field);
        const bool stop_message = ends_with(r.console, "Stop - Program terminated.\r\n");
        switch (c.end) {
            case End::normal:
                EXPECT_EQ(r.status, 0) << r.errors;
                EXPECT_TRUE(stop_message) << r.console;
                EXPECT_TRUE(shape.elapsed) << r.report;
                break;
            case End::early_stop:
                EXPECT_FALSE(shape.elapsed) << r.report;
                EXPECT_EQ(r.errors.find("run-time error"), std::string::npos) << r.errors;
                if (shape.zero_test) {
                    EXPECT_EQ(r.status, 0) << r.errors;
                    EXPECT_FALSE(stop_message) << r.console;
                } else {
                    // The library's message, then the stop message, each on a line of its own.
                    EXPECT_EQ(r.status, 1) << r.console;
                    EXPECT_NE(r.console.find("\r\n*** "), std::string::npos) << r.console;
                    EXPECT_TRUE(stop_message) << r.console;
                }
                break;
            case End::math_error:
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.errors.find("run-time error M"), std::string::npos) << r.errors;
                EXPECT_FALSE(stop_message) << r.console;
                break;
            case End::input_error:
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.errors.find(std::string("run-time error ") + c.error_number + ":"), std::string::npos)
                    << r.errors;
                EXPECT_FALSE(stop_message) << r.console;
                // The report is opened only after the sample has been read and checked.
                EXPECT_FALSE(r.have_report);
                break;
        }
        if (c.report_lines >= 0) {
            EXPECT_EQ(r.have_report ? line_count(r.report) : -1, c.report_lines) << r.report;
        }
    }
}

TEST(FuzzRegression, ValuesAcrossReadBlockBoundariesReadAsInOneBlock) {
    // The console and data.txt are read in blocks that start at a few KiB and grow; a
    // value, a line end or a CR LF pair that falls on a block boundary must read as it
    // does anywhere else. The padded runs must report exactly what the plain run does.
    const std::string answers = "6\n2\n3\n3\n";
    const std::string rows[6] = {"1 1 1 1", "2 0 2 1", "3 1 1 1", "4 1 2 1", "5 0 2 1", "6 1 1 0"};
    std::string plain;
    for (const auto& row : rows) plain += row + "\n";
    auto without_elapsed = [](const std::string& report) { return report.substr(0, report.rfind("Elapsed")); };
    const RunResult reference = run_in_process(answers, plain);
    ASSERT_EQ(reference.status, 0) << reference.errors;
    ASSERT_TRUE(expect_clean_end(reference, "  6").elapsed);

    for (size_t boundary : {size_t{4096}, size_t{8192}, size_t{12288}, size_t{28672}}) {
        for (size_t shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE("boundary " + std::to_string(boundary) + " shift " + std::to_string(shift));
            // Blanks and CR LF lines up to a few characters before the boundary, then the rows.
            std::string data(boundary - 2 - shift, ' ');
            data += "\r\n";
            for (const auto& row : rows) data += row + "\r\n";
            std::string padded_answers = std::string(boundary - 3 - shift, ' ') + answers;
            const RunResult r = run_in_process(padded_answers, data);
            EXPECT_EQ(r.status, 0) << r.errors;
            expect_clean_end(r, "  6");
            EXPECT_EQ(without_elapsed(r.report), without_elapsed(reference.report));
        }
    }
}

}  // namespace
}  // namespace sptrend
