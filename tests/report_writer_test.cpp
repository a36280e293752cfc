// Tests of the report: the fixed-point and integer fields, every record and both kinds
// of empty line byte for byte, the worked five-pass report, and the file's life: created
// when missing, cut only when the first line is written, each line on disk as soon as it
// is written, and the write and open failures.
#include "console/report_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "console/run_errors.h"
#include "numeric/numerical_kernels.h"
#include "support/temporary_directory.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

// ---------------------------------------------------------------------------------------
// format_fixed and format_integer

struct FixedCase {
    double x;
    int w;
    int d;
    const char* text;
};

// The expected fields follow the rule by hand: 17 significant digits of the exact value
// rounded half up, then rounded half up again at the last printed digit (16 at most).
const FixedCase fixed_cases[] = {
    // The statistic: width 8, 4 decimals.
    {0.0, 8, 4, "   .0000"},
    {-0.0, 8, 4, "   .0000"},
    {-0.00004, 8, 4, "   .0000"},
    {0.00004, 8, 4, "   .0000"},
    {-0.00006, 8, 4, "  -.0001"},
    {0.5, 8, 4, "   .5000"},
    {-1.5, 8, 4, " -1.5000"},
    {0.03125, 8, 4, "   .0313"},  // exact tie: away from zero
    {-0.03125, 8, 4, "  -.0313"},
    {1 - 0.00004, 8, 4, "  1.0000"},  // the carry creates the integer digit
    {1.00005, 8, 4, "  1.0001"},
    {123.4567, 8, 4, "123.4567"},  // three integer digits fill the field
    {-12.3456, 8, 4, "-12.3456"},
    {-99.99, 8, 4, "-99.9900"},
    {999.99994, 8, 4, "999.9999"},
    {999.99996, 8, 4, "********"},  // rounds to 1000.0000
    {-99.99996, 8, 4, "********"},  // rounds to -100.0000
    {1000.0, 8, 4, "********"},
    {-100.0, 8, 4, "********"},
    // The Skovgaard p-value: width 12, 8 decimals.
    {0.0123, 12, 8, "   .01230000"},
    {0.125, 12, 8, "   .12500000"},
    {-0.0012, 12, 8, "  -.00120000"},
    {1.0, 12, 8, "  1.00000000"},
    // The normal p-value: width 20, 16 decimals.
    {0.0456, 20, 16, "   .0456000000000000"},
    {1e-20, 20, 16, "   .0000000000000000"},
    {1.0, 20, 16, "  1.0000000000000000"},
    {0.1, 20, 16, "   .1000000000000000"},
    {0.9999999999999999, 20, 16, "   .9999999999999999"},
    // Two integer digits: 16 significant digits, rounded, then zeros.
    {12.345678901234567, 20, 16, " 12.3456789012345700"},
    {-12.345678901234567, 20, 16, "-12.3456789012345700"},
    {std::numeric_limits<double>::denorm_min(), 20, 16, "   .0000000000000000"},
    {-std::numeric_limits<double>::denorm_min(), 20, 16, "   .0000000000000000"},
    {DBL_MAX, 20, 16, "********************"},
    {-DBL_MAX, 20, 16, "********************"},
    // The elapsed time: width 12, 3 decimals.
    {0.0, 12, 3, "        .000"},
    {0.0625, 12, 3, "        .063"},
    {0.25, 12, 3, "        .250"},
    {12345678.0, 12, 3, "12345678.000"},
    {123456789.0, 12, 3, "************"},
    // No decimals: a 0 before the point only when nothing else would be printed.
    {0.0, 4, 0, "  0."},
    {0.4, 4, 0, "  0."},
    {-0.4, 4, 0, "  0."},
    {0.5, 4, 0, "  1."},
    {-0.5, 4, 0, " -1."},
    {2.5, 4, 0, "  3."},
    {1e-300, 2, 0, "0."},
    {123.0, 3, 0, "***"},
    {123.0, 4, 0, "123."},
};

TEST(FormatFixed, FollowsTheFieldRuleAtItsEdges) {
    for (const auto& c : fixed_cases) {
        SCOPED_TRACE(std::to_string(c.x) + " w=" + std::to_string(c.w) + " d=" + std::to_string(c.d));
        EXPECT_EQ(format_fixed(c.x, c.w, c.d), c.text);
    }
}

// The first `count` significant digits of |x|'s exact decimal expansion, cut, not
// rounded (glibc prints the exact value; 60 digits reach well past the ones compared).
std::string exact_digits(double x, size_t count) {
    char text[96];
    std::snprintf(text, sizeof text, "%.60e", std::fabs(x));
    std::string digits;
    for (const char* p = text; *p != 'e'; ++p) {
        if (*p != '.') digits += *p;
    }
    return digits.substr(0, count);
}

struct DoubleRoundingCase {
    double x;
    int w;
    int d;
    const char* exact;  // the first 18 significant digits of the exact value
    const char* text;   // the field by the two roundings
    const char* once;   // printf's %.*f, one rounding of the exact value, for contrast
};

// Values just below a tie at the printed digit whose 17-digit rounding reaches the tie:
// the second rounding then goes up, where one rounding of the exact value goes down.
const DoubleRoundingCase double_rounding_cases[] = {
    {0.00095, 8, 4, "949999999999999998", "   .0010", "0.0009"},
    {-0.00035, 8, 4, "349999999999999996", "  -.0004", "-0.0003"},
    {0.123456785, 12, 8, "123456784999999999", "   .12345679", "0.12345678"},
    {0.000012345, 12, 8, "123449999999999995", "   .00001235", "0.00001234"},
    {0.0195, 12, 3, "194999999999999999", "        .020", "0.019"},
    // 16 printed digits: the 17th, 4, becomes 5 in the first rounding.
    {0.12613670881738115, 20, 16, "126136708817381149", "   .1261367088173812", "0.1261367088173811"},
};

TEST(FormatFixed, RoundsTheSeventeenDigitStringNotTheExactValue) {
    for (const auto& c : double_rounding_cases) {
        SCOPED_TRACE(c.text);
        // The construction: the exact digits, and a single rounding that differs.
        EXPECT_EQ(exact_digits(c.x, 18), c.exact);
        char once[64];
        std::snprintf(once, sizeof once, "%.*f", c.d, c.x);
        EXPECT_STREQ(once, c.once);
        EXPECT_EQ(format_fixed(c.x, c.w, c.d), c.text);
    }
}

TEST(FormatFixed, ATieAtTheEighteenthDigitStopsAtSixteenPrintedDigits) {
    // 2^-25 = 2.98023223876953125e-8 exactly: 18 significant digits ending in 5, so the
    // 17-digit rounding meets an exact tie. Rounded half up it gives ...95313, where
    // printf's round-half-even gives ...95312 (the construction is checked here).
    const double x = std::ldexp(1.0, -25);
    char text[64];
    std::snprintf(text, sizeof text, "%.30e", x);
    EXPECT_STREQ(text, "2.980232238769531250000000000000e-08");
    std::snprintf(text, sizeof text, "%.16e", x);
    EXPECT_STREQ(text, "2.9802322387695312e-08");
    // The 17th digit (3 half up, 2 half even) is never printed and, being below 5, never
    // moves the 16th: both readings give the same fields, with at most 16 digits.
    EXPECT_EQ(format_fixed(x, 30, 23), "      .00000002980232238769531");
    EXPECT_EQ(format_fixed(x, 30, 24), "     .000000029802322387695310");
    EXPECT_EQ(format_fixed(-x, 20, 16), "  -.0000000298023224");
}

struct IntegerFieldCase {
    int32_t v;
    int w;
    const char* text;
};

const IntegerFieldCase integer_field_cases[] = {
    {0, 3, "  0"},
    {5, 3, "  5"},
    {10, 3, " 10"},
    {999, 3, "999"},
    {1000, 3, "***"},
    {-5, 3, " -5"},
    {-99, 3, "-99"},
    {-100, 3, "***"},
    {std::numeric_limits<int32_t>::max(), 3, "***"},
    {std::numeric_limits<int32_t>::min(), 11, "-2147483648"},
    {std::numeric_limits<int32_t>::min(), 10, "**********"},
    {7, 1, "7"},
};

TEST(FormatInteger, RightAlignsOrFillsWithAsterisks) {
    for (const auto& c : integer_field_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_integer(c.v, c.w), c.text);
    }
}

// ---------------------------------------------------------------------------------------
// The report file

class ReportFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory_fd_ = ::open(directory_.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory_fd_, 0);
        // The writer refuses to write after an arithmetic fault; start from clear flags
        // whatever ran before in this process.
        clear_arithmetic_faults();
    }
    void TearDown() override { ::close(directory_fd_); }
    std::filesystem::path path() const { return directory_ / "reslt.txt"; }
    std::string contents() const { return test_support::read_file(path()).value_or("<missing>"); }
    void put(const std::string& text) const { test_support::write_file(path(), text); }
    test_support::TemporaryDirectory directory_{"sptrend_report_"};
    int directory_fd_ = -1;
};

struct RecordCase {
    const char* name;
    std::function<void(ReportWriter&)> write;
    std::string bytes;
};

TEST_F(ReportFile, WritesEveryRecordAndBothEmptyLinesByteForByte) {
    const std::vector<RecordCase> cases = {
        {"statistic", [](ReportWriter& r) { r.write_statistic_record("Lrk", 10, -1.5); },
         " using Lrk   n= 10   Statistic= -1.5000\r\n\r\n"},
        {"statistic zero", [](ReportWriter& r) { r.write_statistic_record("Gwl", 5, -0.00004); },
         " using Gwl   n=  5   Statistic=   .0000\r\n\r\n"},
        {"statistic fields too wide", [](ReportWriter& r) { r.write_statistic_record("Ghn", 1000, -100.0); },
         " using Ghn   n=***   Statistic=********\r\n\r\n"},
        {"statistic n=999", [](ReportWriter& r) { r.write_statistic_record("Twr", 999, 123.4567); },
         " using Twr   n=999   Statistic=123.4567\r\n\r\n"},
        {"label cut and aligned",
         [](ReportWriter& r) {
             r.write_statistic_record("Hrfx", 1, 0.0);
             r.write_statistic_record("ab", 1, 0.0);
         },
         " using Hrf   n=  1   Statistic=   .0000\r\n\r\n using  ab   n=  1   Statistic=   .0000\r\n\r\n"},
        {"lower bound", [](ReportWriter& r) { r.write_bound_record(BoundHit::lower, "Lrk"); },
         " you hit the lower bound of the support using Lrk\r\n \r\n"},
        {"upper bound", [](ReportWriter& r) { r.write_bound_record(BoundHit::upper, "Hrf"); },
         " you hit the upper bound of the support using Hrf\r\n \r\n"},
        {"saddlepoint failure", [](ReportWriter& r) { r.write_saddlepoint_failure_record(); },
         " you can not use Saddlepoint Approx. t_hat=0\r\n"},
        {"p-values", [](ReportWriter& r) { r.write_p_value_records(0.0123, 0.0456); },
         "P_value using cont. Skovgaard approximation=   .01230000\r\n"
         "P_value using the Normal approximation=   .0456000000000000\r\n\r\n"},
        {"p-values at the edges", [](ReportWriter& r) { r.write_p_value_records(-0.0012, 1e-20); },
         "P_value using cont. Skovgaard approximation=  -.00120000\r\n"
         "P_value using the Normal approximation=   .0000000000000000\r\n\r\n"},
        {"elapsed", [](ReportWriter& r) { r.write_elapsed_record(0.25); }, "Elapsed Time =        .250\r\n"},
        {"elapsed zero", [](ReportWriter& r) { r.write_elapsed_record(0.0); }, "Elapsed Time =        .000\r\n"},
        {"elapsed tie", [](ReportWriter& r) { r.write_elapsed_record(0.0625); }, "Elapsed Time =        .063\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ReportWriter report(directory_fd_, "reslt.txt");
            c.write(report);
            report.close();
        }
        EXPECT_EQ(contents(), c.bytes);
    }
}

TEST_F(ReportFile, WritesTheWorkedFivePassReport) {
    {
        ReportWriter report(directory_fd_, "reslt.txt");
        for (const char* label : {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"}) {
            report.write_statistic_record(label, 10, -1.5);
            report.write_p_value_records(0.0123, 0.0456);
        }
        report.write_elapsed_record(0.25);
        report.close();
    }
    std::string expected;
    for (const char* label : {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"}) {
        expected += std::string(" using ") + label + "   n= 10   Statistic= -1.5000\r\n";
        expected += "\r\n";
        expected += "P_value using cont. Skovgaard approximation=   .01230000\r\n";
        expected += "P_value using the Normal approximation=   .0456000000000000\r\n";
        expected += "\r\n";
    }
    expected += "Elapsed Time =        .250\r\n";
    std::string text = contents();
    EXPECT_EQ(text, expected);

    // 26 lines of 39, 0, 56, 59, 0 (five times) and 26 characters.
    std::vector<size_t> lengths;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        lengths.push_back(end - start);
        start = end + 2;
    }
    std::vector<size_t> expected_lengths;
    for (int pass = 0; pass < 5; ++pass) expected_lengths.insert(expected_lengths.end(), {39, 0, 56, 59, 0});
    expected_lengths.push_back(26);
    EXPECT_EQ(lengths, expected_lengths);
}

TEST_F(ReportFile, IsCreatedWhenMissingAndCutOnlyWhenTheFirstLineIsWritten) {
    {
        ReportWriter report(directory_fd_, "reslt.txt");
        report.close();
    }
    EXPECT_EQ(contents(), "");  // created, empty

    const std::string older = std::string(5000, 'x') + "\r\n";
    put(older);
    {
        ReportWriter report(directory_fd_, "reslt.txt");
        report.close();
    }
    EXPECT_EQ(contents(), older);  // nothing written: nothing cut

    {
        ReportWriter report(directory_fd_, "reslt.txt");
        EXPECT_EQ(contents(), older);
        report.write_saddlepoint_failure_record();
        // The line is in the file at once, before the writer is closed.
        EXPECT_EQ(contents(), " you can not use Saddlepoint Approx. t_hat=0\r\n");
        report.write_elapsed_record(0.0);
        EXPECT_EQ(contents(), " you can not use Saddlepoint Approx. t_hat=0\r\nElapsed Time =        .000\r\n");
    }
    // Destroyed without close: the lines stay.
    EXPECT_EQ(contents(), " you can not use Saddlepoint Approx. t_hat=0\r\nElapsed Time =        .000\r\n");
}

TEST_F(ReportFile, AFullDeviceIsTheWriteError) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(::symlink("/dev/full", path().c_str()), 0);
    ReportWriter report(directory_fd_, "reslt.txt");
    auto error = error_of([&] { report.write_statistic_record("Lrk", 10, -1.5); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::write_failed);
    EXPECT_EQ(error->report(), "\r\nrun-time error F6102: WRITE(reslt.txt)\r\n- cannot write to file: " +
                                   std::string(std::strerror(ENOSPC)) + "\r\n");
}

TEST_F(ReportFile, ADirectoryInItsPlaceIsTheOpenError) {
    ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
    auto error = error_of([&] { ReportWriter report(directory_fd_, "reslt.txt"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::open_failed);
    EXPECT_EQ(error->report(), "\r\nrun-time error F6101: OPEN(reslt.txt)\r\n- cannot open file: " +
                                   std::string(std::strerror(EISDIR)) + "\r\n");
}

}  // namespace
}  // namespace sptrend
