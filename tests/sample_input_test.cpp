// In-process tests of the input side: the free-format reader and its value syntax, the
// sample reader, the checks at the door, the free-format line, and the console with its
// line control on redirected streams (pipes) and on a pseudo-terminal.
#include "console/sample_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/run_errors.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

// The first two lines of the report: the empty line and the line naming the error.
std::string heading(const RunTimeError& error) {
    std::string report = error.report();
    // The report itself begins with CR LF, so the search includes the dash; a search for CR LF
    // alone would stop at position 0 and return an empty string. If no description line is found,
    // find gives npos and the whole report comes back, which then fails the comparison.
    return report.substr(0, report.find("\r\n- "));
}

// Turns an item into a string, so that a whole sequence of values, nulls and slashes can be
// compared as one list. A value is shown as its raw text, before any integer or real syntax is
// applied to it.
std::string describe(const FreeFormatItem& item) {
    switch (item.kind) {
        case FreeFormatItem::Kind::value:
            return std::string(item.text);
        case FreeFormatItem::Kind::null:
            return "<null>";
        case FreeFormatItem::Kind::slash:
            return "<slash>";
    }
    // Reached only if kind holds none of the three enumerators; the question mark then matches no
    // expected item.
    return "?";
}

// ---------------------------------------------------------------------------------------
// The free-format reader: items of one read

struct ItemCase {
    const char* input;
    std::vector<std::string> items;  // every item of the input; the next one is the end of file
};

// A comma ends the value before it and is a null only where no value precedes it. In "2*,,5" the
// count with nothing after it gives two nulls, the first comma ends that group, the second gives a
// third null, and 5 follows. In "1,2,," the comma after 2 separates, the last one gives a null,
// and the end of the text adds nothing more.
const ItemCase item_cases[] = {
    {"1 2\t3  \t 4", {"1", "2", "3", "4"}},
    {"1,2 , 3 ,4", {"1", "2", "3", "4"}},
    {"1.5,1,2,1", {"1.5", "1", "2", "1"}},
    {"1,5", {"1", "5"}},                       // a decimal comma makes two values
    {"1\n2\r\n3\r\n4", {"1", "2", "3", "4"}},  // LF, CR LF, last line without line end
    {"1\r\n2\r\n", {"1", "2"}},
    {"\n\n  \n\t\n5\n\n", {"5"}},
    {"12\n,7", {"12", "7"}},  // a line end before a comma is a blank
    {"1,,2", {"1", "<null>", "2"}},
    {"1, ,2", {"1", "<null>", "2"}},
    {"1,\n,2", {"1", "<null>", "2"}},  // the line end between the commas counts as a blank
    {",1", {"<null>", "1"}},           // a comma at the start of a read
    {"  ,  1", {"<null>", "1"}},
    {",,", {"<null>", "<null>"}},
    {"1,2,,", {"1", "2", "<null>"}},
    {"3*0 7", {"0", "0", "0", "7"}},
    {"4*1", {"1", "1", "1", "1"}},
    {"2*1.5+2,x", {"1.5+2", "1.5+2", "x"}},
    {"2* 5", {"<null>", "<null>", "5"}},
    {"2*,5", {"<null>", "<null>", "5"}},
    {"2*,,5", {"<null>", "<null>", "<null>", "5"}},
    {"1*9", {"9"}},
    {"1/", {"1", "<slash>"}},
    {"1 / 2", {"1", "<slash>", "2"}},
    {"2*/", {"<null>", "<null>", "<slash>"}},
    {"1.5E2 1.5d2 1.5+2 -3", {"1.5E2", "1.5d2", "1.5+2", "-3"}},
    {"a*5 *5", {"a*5", "*5"}},  // no repeat count: left to the value syntax
};

TEST(FreeFormatReader, SplitsValuesNullsRepeatsAndSlashes) {
    for (const auto& c : item_cases) {
        SCOPED_TRACE(c.input);
        TextLines lines(c.input);
        FreeFormatReader reader(lines, "data.txt");
        // Each read begins with start_read, which marks the position where a leading comma counts
        // as a null value; the rows that start with a comma depend on it.
        reader.start_read();
        std::vector<std::string> items;
        // Takes exactly as many items as the row expects. A reader that splits a value too often
        // still has one left afterwards, so the end-of-file check below fails; one that splits too
        // little throws here and fails the test.
        for (size_t i = 0; i < c.items.size(); ++i) items.push_back(describe(reader.next_item()));
        EXPECT_EQ(items, c.items);
        auto error = error_of([&] { reader.next_item(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), RunTimeFault::end_of_file);
    }
}

// The fault must come at one exact item: items_before good ones are taken first, and the next call
// has to fail.
struct ItemErrorCase {
    const char* input;
    size_t items_before;  // items read without error before the failing one
    RunTimeFault fault;
};

// A count of zero is refused however it is written and even without a value, as in "00*5" and
// "0*". "2*3*4" is refused because the value after a count may not hold a count of its own,
// whereas "a*5" in the table above is plain text, since no digits stand before its star. A quote
// or parenthesis is also found behind a count.
const ItemErrorCase item_error_cases[] = {
    {"", 0, RunTimeFault::end_of_file},
    {"\n\r\n \n", 0, RunTimeFault::end_of_file},
    {"1 2 3", 3, RunTimeFault::end_of_file},
    {"0*5", 0, RunTimeFault::invalid_repeat_count},
    {"1 00*5", 1, RunTimeFault::invalid_repeat_count},
    {"0*", 0, RunTimeFault::invalid_repeat_count},
    {"2*3*4", 0, RunTimeFault::invalid_repeat_count},
    {"'abc'", 0, RunTimeFault::text_where_number_expected},
    {"1 \"abc\"", 1, RunTimeFault::text_where_number_expected},
    {"(1,2)", 0, RunTimeFault::text_where_number_expected},
    {"2*'a'", 0, RunTimeFault::text_where_number_expected},
    {"2*(1,2)", 0, RunTimeFault::text_where_number_expected},
};

TEST(FreeFormatReader, RejectsRepeatCountsTextAndPairsAndEndsAtEndOfFile) {
    for (const auto& c : item_error_cases) {
        SCOPED_TRACE(c.input);
        TextLines lines(c.input);
        FreeFormatReader reader(lines, "data.txt");
        reader.start_read();
        // These reads stand outside error_of, so a fault that comes too early escapes and fails
        // the test instead of passing for the expected one.
        for (size_t i = 0; i < c.items_before; ++i) reader.next_item();
        auto error = error_of([&] { reader.next_item(); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), c.fault);
        EXPECT_NE(error->report().find(": READ(data.txt)\r\n"), std::string::npos) << error->report();
    }
}

TEST(FreeFormatReader, StartReadMakesALeadingCommaANullAgain) {
    // "5," then ",": the second read starts with a comma, which is a null value; in the
    // middle of the first read the same comma would only separate.
    TextLines lines("5,\n,6\n");
    // The file name given to the reader is the one its errors report; CON stands for the dialogue
    // and data.txt for the sample file.
    FreeFormatReader reader(lines, "CON");
    reader.start_read();
    EXPECT_EQ(describe(reader.next_item()), "5");
    // Drops the rest of the first line, including the comma after the 5, before it has been read
    // as a separator. Without the start_read that follows, the comma of ",6" would take that part
    // and the next item would be 6 instead of a null.
    reader.discard_line();
    reader.start_read();
    EXPECT_EQ(describe(reader.next_item()), "<null>");
    EXPECT_EQ(describe(reader.next_item()), "6");
}

// ---------------------------------------------------------------------------------------
// Integer and real syntax

struct IntegerCase {
    const char* text;
    int32_t value;
};

// The last two rows are the ends of the four-byte range. The magnitude of the lower end,
// 2147483648, is one more than the largest int32_t, so a parser that builds the digits in an
// int32_t and negates afterwards cannot read it.
const IntegerCase integer_cases[] = {
    {"0", 0},
    {"7", 7},
    {"+5", 5},
    {"-12", -12},
    {"007", 7},
    {"-0", 0},
    {"2147483647", 2147483647},
    {"-2147483648", std::numeric_limits<int32_t>::min()},
};

TEST(ParseInteger, ReadsSignAndDigits) {
    for (const auto& c : integer_cases) {
        SCOPED_TRACE(c.text);
        // The file name and the item name do not affect the value; they are there for the error
        // text.
        EXPECT_EQ(parse_integer(c.text, "data.txt", "group"), c.value);
    }
}

// Shared by the integer and the real tables: a text and the fault it must end in.
struct SyntaxErrorCase {
    const char* text;
    RunTimeFault fault;
};

// Wrong characters and values out of range are separate faults. 4294967296 is 2 to the power 32
// and would wrap to 0 if cut to four bytes, and the last row is too large even for eight bytes, so
// the range must be watched while digits are added, not only at the end.
const SyntaxErrorCase integer_error_cases[] = {
    {"2.0", RunTimeFault::invalid_integer},
    {"2.", RunTimeFault::invalid_integer},
    {"1e3", RunTimeFault::invalid_integer},
    {"+", RunTimeFault::invalid_integer},
    {"-", RunTimeFault::invalid_integer},
    {"1-", RunTimeFault::invalid_integer},
    {"--1", RunTimeFault::invalid_integer},
    {"12a", RunTimeFault::invalid_integer},
    {"0x10", RunTimeFault::invalid_integer},
    {"", RunTimeFault::invalid_integer},
    {"2147483648", RunTimeFault::integer_out_of_range},
    {"-2147483649", RunTimeFault::integer_out_of_range},
    {"4294967296", RunTimeFault::integer_out_of_range},
    {"99999999999999999999999999", RunTimeFault::integer_out_of_range},
};

TEST(ParseInteger, RejectsOtherCharactersAndValuesBeyondFourBytes) {
    for (const auto& c : integer_error_cases) {
        SCOPED_TRACE(c.text);
        auto error = error_of([&] { parse_integer(c.text, "data.txt", "group of observation 3"); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), c.fault);
        // The item name passed in must come back in the description, since this is how the user
        // learns which observation holds the bad value.
        EXPECT_NE(error->description().find("group of observation 3"), std::string::npos) << error->description();
    }
}

struct RealCase {
    const char* text;
    double value;  // compared exactly: each is the correctly rounded value of its text
};

// The exponent may follow e, d, or just a sign: "1.5+2" is 1.5 times 10 to the power 2, that is
// 150, and "15-0" is 15 times 1. The point may stand first or last as long as the mantissa has a
// digit.
const RealCase real_cases[] = {
    {"150", 150.0},
    {"1.5E2", 150.0},
    {"1.5e2", 150.0},
    {"1.5d2", 150.0},
    {"1.5D2", 150.0},
    {"1.5+2", 150.0},
    {"1.5e+2", 150.0},
    {"1.5D+2", 150.0},
    {"1.5+3", 1500.0},
    {"1.5-1", 0.15},
    {"1.5d-1", 0.15},
    {"1.5E-1", 0.15},
    {"15-0", 15.0},
    {".5", 0.5},
    {"5.", 5.0},
    {"-.5", -0.5},
    {"+5", 5.0},
    {"-2.25e1", -22.5},
    {"0", 0.0},
    {"0.000", 0.0},
    {"12345678901234567890", 12345678901234567890.0},
    {"1.7976931348623157e308", DBL_MAX},
    {"2.2250738585072014d-308", DBL_MIN},
    // Too small for an 8-byte real: a subnormal number or 0, without error.
    {"2.5e-310", 2.5e-310},
    {"4.9406564584124654-324", std::numeric_limits<double>::denorm_min()},
    {"1e-400", 0.0},
    {"1d-99999", 0.0},
};

TEST(ParseReal, ReadsMantissaAndTheFourExponentForms) {
    for (const auto& c : real_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_real(c.text, "data.txt", "time"), c.value);
    }
    // The value underflows to zero but keeps its sign. The table cannot check this, because -0.0
    // and 0.0 compare equal, so the sign bit is read directly.
    EXPECT_TRUE(std::signbit(parse_real("-1e-400", "data.txt", "time")));
}

TEST(ParseReal, ALongMantissaTakesBackALargeExponent) {
    // Exponents are capped where they can only mean 0 or too large; the cap must leave
    // room for a mantissa that has as many digits as the exponent is large.
    const std::string zeros(150000, '0');
    // In the first row 1 followed by 150000 zeros is 10 to the power 150000, and the exponent
    // -150000 brings it back to 1. In the third row the digits 25 stand behind 150000 zeros, which
    // makes 2.5 times 10 to the power -150001, and the exponent 150001 gives 2.5. A zero mantissa
    // stays 0 under any exponent, so a huge exponent alone must not raise the range fault.
    struct {
        std::string text;
        double value;
    } cases[] = {
        {"1" + zeros + "e-150000", 1.0}, {"1" + zeros + "-150001", 0.1}, {"0." + zeros + "25d150001", 2.5},
        {"0e99999999999", 0.0},          {"0.0-99999999999", 0.0},       {"1e-99999999999999999999", 0.0},
    };
    for (const auto& c : cases) {
        // Prints only the two ends of a text that may be over 150000 characters long. Each text
        // must have at least 12 characters, or the start of the second substr would wrap around
        // and throw.
        SCOPED_TRACE(c.text.substr(0, 12) + "..." + c.text.substr(c.text.size() - 12));
        EXPECT_EQ(parse_real(c.text, "data.txt", "time"), c.value);
    }
    // Here the exponent takes back too little: 10 to the power 150000 times 10 to the power
    // -140000 leaves 10 to the power 10000, far above the largest double of about 1.8e308. The
    // long mantissa must not hide that.
    auto error = error_of([&] { parse_real("1" + zeros + "e-140000", "data.txt", "time"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::real_out_of_range);
}

// Several of these texts, such as "inf", "nan" and "0x10", are accepted by the C library's strtod,
// so a parser that hands the text straight to it would let them through. A mantissa without a
// digit fails even with a good exponent, as in ".e5". Overflow is a fault for either sign, while
// underflow, in the table above, is not.
const SyntaxErrorCase real_error_cases[] = {
    {".", RunTimeFault::invalid_real},
    {"-", RunTimeFault::invalid_real},
    {"e5", RunTimeFault::invalid_real},
    {".e5", RunTimeFault::invalid_real},
    {"1e", RunTimeFault::invalid_real},
    {"1e+", RunTimeFault::invalid_real},
    {"1.5+", RunTimeFault::invalid_real},
    {"1.5.2", RunTimeFault::invalid_real},
    {"1..5", RunTimeFault::invalid_real},
    {"--1", RunTimeFault::invalid_real},
    {"+-1", RunTimeFault::invalid_real},
    {"1x", RunTimeFault::invalid_real},
    {"1.5e2.0", RunTimeFault::invalid_real},
    {"1.5e2e3", RunTimeFault::invalid_real},
    {"1.5+-2", RunTimeFault::invalid_real},
    {"0x10", RunTimeFault::invalid_real},
    {"inf", RunTimeFault::invalid_real},
    {"nan", RunTimeFault::invalid_real},
    {"1q2", RunTimeFault::invalid_real},
    {"1e400", RunTimeFault::real_out_of_range},
    {"-1D400", RunTimeFault::real_out_of_range},
    {"1.8+308", RunTimeFault::real_out_of_range},
    // Just beyond the largest 8-byte real plus half a unit: rounds to infinity.
    {"1.7976931348623159e308", RunTimeFault::real_out_of_range},
    {"1e99999999999999999999", RunTimeFault::real_out_of_range},
};

TEST(ParseReal, RejectsNonNumbersAndValuesTooLarge) {
    // A syntax fault and a range fault both have to name the item, so the description is checked
    // for every row.
    for (const auto& c : real_error_cases) {
        SCOPED_TRACE(c.text);
        auto error = error_of([&] { parse_real(c.text, "data.txt", "ties of observation 2"); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), c.fault);
        EXPECT_NE(error->description().find("ties of observation 2"), std::string::npos) << error->description();
    }
}

// ---------------------------------------------------------------------------------------
// The sample

ConsoleSample read_text_sample(const std::string& text, int32_t n) {
    TextLines lines(text);
    FreeFormatReader reader(lines, "data.txt");
    ConsoleSample sample;
    // N has to be set before the call, since it tells read_sample how many observations of four
    // values to take. G stays unset: group numbers are not compared with the number of groups
    // until check_sample.
    sample.N = n;
    read_sample(reader, sample);
    return sample;
}

// The fields follow the order of the values in the file: time, status, group, ties. The group is
// the one column read with the integer syntax; the other three accept real forms.
struct Columns {
    std::vector<double> time;
    std::vector<double> status;
    std::vector<int32_t> group;
    std::vector<double> ties;
};

// Comparing whole vectors also compares their lengths, so an observation too many or too few fails
// here as well.
void expect_columns(const ConsoleSample& sample, const Columns& expected) {
    EXPECT_EQ(sample.time, expected.time);
    EXPECT_EQ(sample.status, expected.status);
    EXPECT_EQ(sample.group, expected.group);
    EXPECT_EQ(sample.ties, expected.ties);
}

struct SampleCase {
    const char* text;
    int32_t n;
    Columns expected;
};

// Shared by the first six rows of the next table, which write the same twelve values in different
// layouts. It must stay above that table, which copies it while the file's globals are initialized
// in order of definition.
const Columns three_observations = {{1, 2, 3.5}, {1, 0, 1}, {1, 2, 1}, {1, 1, 0}};

// Values are counted, not lines, so a line may hold part of an observation or several. In "4*1 2 0
// 2 1" one repeat fills all four columns of the first observation, including the integer group.
// "35-1" and ".35+1" both give 3.5. Statuses such as 5 or 150 pass here, because reading checks
// only the syntax; their range is left to check_sample.
const SampleCase sample_cases[] = {
    {"1 1 1 1\n2 0 2 1\n3.5 1 1 0\n", 3, three_observations},
    {"1,1,1,1,2,0,2,1,3.5,1,1,0", 3, three_observations},
    {"1\n1\n1\n1\n2\n0\n2\n1\n3.5\n1\n1\n0", 3, three_observations},
    {"1 1 1 1\r\n2 0 2 1\r\n3.5 1 1 0", 3, three_observations},
    {"1\t1\t1\t1\n\n2, 0 ,2 ,1\n35-1 1 1 0\n", 3, three_observations},
    {"3*1 1 2 0 2 1 .35+1,1,1,0", 3, three_observations},
    {"4*1 2 0 2 1", 2, {{1, 2}, {1, 0}, {1, 2}, {1, 1}}},
    {"1.5,1,2,1", 1, {{1.5}, {1}, {2}, {1}}},
    {"1,5 1 2", 1, {{1}, {5}, {1}, {2}}},  // decimal comma: two values
    {"1.5E2 1.5d2 1 1.5+2", 1, {{150}, {150}, {1}, {150}}},
    // More than 4N values: the rest is not read, whatever it holds.
    {"1 1 1 1 5 5 5 5 9", 1, {{1}, {1}, {1}, {1}}},
    {"1 1 1 1 not a number 'text' 0*5", 1, {{1}, {1}, {1}, {1}}},
    {"1 1 1 1/", 1, {{1}, {1}, {1}, {1}}},
};

TEST(ReadSample, ReadsFourValuesPerObservationInAnyLayout) {
    for (const auto& c : sample_cases) {
        SCOPED_TRACE(c.text);
        // The comparison takes place in the helper, so the trace set above is what names the
        // failing row.
        expect_columns(read_text_sample(c.text, c.n), c.expected);
    }
}

// The description is compared in full, so the wording, the quoted text and the observation number
// are all fixed by these rows.
struct SampleErrorCase {
    const char* text;
    int32_t n;
    RunTimeFault fault;
    const char* description;  // the report's second line without "- "
};

// Observations are numbered from 1 in the messages. For the huge N, storage set aside in advance
// would take 2000000000 times 28 bytes, about 56 GB, and the run would fail on memory before it
// met the end of the file. In ''x'' the inner quotes belong to the input and the outer ones to the
// message. Nulls and slashes, which keep the old value in the dialogue, are faults here because a
// new observation has no old value.
const SampleErrorCase sample_error_cases[] = {
    {"", 1, RunTimeFault::end_of_file, "end of file encountered"},
    {"1 1 1 1 2 0 2", 2, RunTimeFault::end_of_file, "end of file encountered"},
    // Storage follows the values read, so a huge N with a short file meets the end of file.
    {"1 1 1 1\n", 2000000000, RunTimeFault::end_of_file, "end of file encountered"},
    {"1 1 2.0 1", 1, RunTimeFault::invalid_integer, "integer value expected: '2.0' for group of observation 1"},
    {"1 1 1 1 2 0 9999999999 1", 2, RunTimeFault::integer_out_of_range,
     "integer value out of range: '9999999999' for group of observation 2"},
    {"abc 1 1 1", 1, RunTimeFault::invalid_real, "real value expected: 'abc' for time of observation 1"},
    {"1 1 1 1 2 1e999 1 1", 2, RunTimeFault::real_out_of_range,
     "real value too large: '1e999' for status of observation 2"},
    {"1 1 1 'x'", 1, RunTimeFault::text_where_number_expected, "number expected, text or pair found: ''x''"},
    {"1,,1,1", 1, RunTimeFault::value_left_unset,
     "value left unset: a null value leaves the status of observation 1 unset"},
    {",1,1,1", 1, RunTimeFault::value_left_unset,
     "value left unset: a null value leaves the time of observation 1 unset"},
    {"1 1 1 1 2 /", 2, RunTimeFault::value_left_unset,
     "value left unset: a slash leaves the status of observation 2 unset"},
    {"1 1 1 2*", 2, RunTimeFault::value_left_unset,
     "value left unset: a null value leaves the ties of observation 1 unset"},
    {"/", 1, RunTimeFault::value_left_unset, "value left unset: a slash leaves the time of observation 1 unset"},
};

TEST(ReadSample, RejectsShortFilesBadValuesAndValuesLeftUnset) {
    for (const auto& c : sample_error_cases) {
        SCOPED_TRACE(c.text);
        // A fault can come from the reader or from the value syntax; either way the report must
        // name READ and the file given to the reader.
        auto error = error_of([&] { read_text_sample(c.text, c.n); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), c.fault);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_NE(error->report().find(": READ(data.txt)\r\n"), std::string::npos) << error->report();
    }
}

// A file read through a descriptor in blocks: lines that cross a block boundary, a last
// line without a line end, and the line limit of a typed answer.
class TempFile : public ::testing::Test {
protected:
    // Creates a new empty file for each test, so tests running side by side do not share one.
    void SetUp() override {
        // This has to be a writable array, because mkstemp replaces the six X characters in place;
        // path_ takes the finished name only after that.
        char path[] = "/tmp/sptrend_input_XXXXXX";
        fd_ = ::mkstemp(path);
        ASSERT_GE(fd_, 0);
        path_ = path;
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, and fd_ is then still -1.
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    void write_text(const std::string& text) {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Writing leaves the file offset at the end, and the reader uses the same descriptor;
        // without going back to the start it would see an empty file.
        ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(TempFile, DescriptorLinesReadLinesAcrossBlockBoundaries) {
    // Over 2 MiB of observations of 22 characters, so that lines straddle the 1 MiB
    // blocks; the last line has no line end.
    constexpr int32_t n = 150000;
    std::string text;
    for (int32_t i = 1; i <= n; ++i) {
        char line[64];
        // Time is the line number, status is 1, the group runs through 1 to 3 and ties alternates
        // between 1 and 0. For i = 5 the values are 5, 1, 3 and 1. The loop after the read works
        // the expected values out again from the same formulas.
        std::snprintf(line, sizeof line, "%7d 1 %d %d%s", i, 1 + i % 3, i % 2, i == n ? "" : "\r\n");
        text += line;
        // The blanks, 0 to 6 of them, come after the line end and so open the next line. They make
        // the line lengths vary, so block boundaries fall at different places within a line. After
        // the last observation, 150000 % 7 = 4 blanks end the file.
        text += std::string(static_cast<size_t>(i % 7), ' ');
    }
    // Guards the fixture: with a shorter text fewer block boundaries would be crossed, and the
    // test could pass without trying what it is for.
    ASSERT_GT(text.size(), size_t{2} << 20);
    write_text(text);
    DescriptorLines lines(fd_, "data.txt");
    FreeFormatReader reader(lines, "data.txt");
    ConsoleSample sample;
    sample.N = n;
    read_sample(reader, sample);
    ASSERT_EQ(sample.time.size(), static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
        size_t k = static_cast<size_t>(i - 1);
        // ASSERT stops at the first wrong observation. One lost or doubled character shifts all
        // later values, and EXPECT would then print a failure for each of them.
        ASSERT_EQ(sample.time[k], i) << i;
        ASSERT_EQ(sample.status[k], 1.0) << i;
        ASSERT_EQ(sample.group[k], 1 + i % 3) << i;
        ASSERT_EQ(sample.ties[k], i % 2) << i;
    }
    // Nothing may be left after the last observation: its line has no line end but must have been
    // read completely, and the blanks behind it must not count as an item.
    auto error = error_of([&] { reader.next_item(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::end_of_file);
}

TEST_F(TempFile, DescriptorLinesRejectALineBeyondTheLimitOnly) {
    // The three lines have 130, 131 and 131 characters, each with a different ending: CR LF, LF
    // alone, and none.
    write_text(std::string(130, '1') + "\r\n" + std::string(131, '2') + "\n" + std::string(131, '3'));
    // The third argument is the longest line accepted: 130 characters pass and 131 are refused.
    DescriptorLines limited(fd_, "CON", 130);
    std::string_view line;
    ASSERT_TRUE(limited.next_line(line));
    EXPECT_EQ(line, std::string(130, '1'));  // the CR of CR LF is not counted
    auto error = error_of([&] { limited.next_line(line); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::line_too_long);
    EXPECT_EQ(heading(*error), "\r\nrun-time error F6508: READ(CON)");

    // Both readers share one descriptor, and the first has already moved its offset, so the file
    // is rewound before the second one starts.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    // Without the third argument there is no limit, and the same lines are all read.
    DescriptorLines unlimited(fd_, "data.txt");
    std::vector<size_t> sizes;
    while (unlimited.next_line(line)) sizes.push_back(line.size());
    // The first size is 130, not 131, so the CR is removed along with the LF; the last line is
    // delivered although the file ends without a line end.
    EXPECT_EQ(sizes, (std::vector<size_t>{130, 131, 131}));
}

// ---------------------------------------------------------------------------------------
// Checks at the door

struct CheckCase {
    std::vector<int32_t> group;
    int32_t G;
    std::vector<int32_t> group_size;
    // No value means that the sample must be accepted; the description is then not compared and
    // serves only as an empty trace.
    std::optional<RunTimeFault> fault;
    const char* description;
    std::vector<double> status = {};  // empty: every observation an event
};

// One case per line.
// clang-format off
const CheckCase check_cases[] = {
    {{1, 2, 1}, 2, {2, 1}, std::nullopt, ""},
    {{1, 3, 3}, 3, {1, 0, 2}, std::nullopt, ""},
    {{1, 3}, 2, {1, 1}, RunTimeFault::group_outside_range, "group number outside the groups: group 3 of observation 2 is outside 1..2"},
    {{0, 1}, 2, {1, 1}, RunTimeFault::group_outside_range, "group number outside the groups: group 0 of observation 1 is outside 1..2"},
    {{1, -1}, 1, {2}, RunTimeFault::group_outside_range, "group number outside the groups: group -1 of observation 2 is outside 1..1"},
    {{1, 1, 2}, 2, {1, 2}, RunTimeFault::group_size_mismatch, "group size differs from data.txt: group 1 was given size 1, 2 observations of it found"},
    {{1, 1, 1}, 2, {2, 1}, RunTimeFault::group_size_mismatch, "group size differs from data.txt: group 1 was given size 2, 3 observations of it found"},
    {{2, 2, 1}, 3, {1, 2, 0}, std::nullopt, ""},
    {{2, 2, 1}, 3, {1, 1, 1}, RunTimeFault::group_size_mismatch, "group size differs from data.txt: group 2 was given size 1, 2 observations of it found"},
    // Status: exactly 0 or 1 (a negative zero is 0); the value is shown as the shortest
    // decimal that reads back as it.
    {{1, 2, 1}, 2, {2, 1}, std::nullopt, "", {0.0, -0.0, 1.0}},
    {{1, 2, 1}, 2, {2, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 2 of observation 2 is neither 1 (an event) nor 0 (a censoring)", {1.0, 2.0, 0.0}},
    {{1, 2}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 0.5 of observation 1 is neither 1 (an event) nor 0 (a censoring)", {0.5, 1.0}},
    {{1, 2}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status -1 of observation 2 is neither 1 (an event) nor 0 (a censoring)", {0.0, -1.0}},
    {{1, 2}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 1e-320 of observation 1 is neither 1 (an event) nor 0 (a censoring)", {1e-320, 1.0}},
    {{1, 2}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 1.0000000000000002 of observation 1 is neither 1 (an event) nor 0 (a censoring)", {1.0000000000000002, 1.0}},
    // The first observation at fault is named; on one observation its status, the
    // column before the group. A status fault also comes before a size mismatch.
    {{1, 3}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 2 of observation 2 is neither 1 (an event) nor 0 (a censoring)", {1.0, 2.0}},
    {{3, 1}, 2, {1, 1}, RunTimeFault::group_outside_range, "group number outside the groups: group 3 of observation 1 is outside 1..2", {1.0, 2.0}},
    {{1, 1}, 2, {1, 1}, RunTimeFault::status_not_event_indicator, "status other than 0 or 1: status 2 of observation 2 is neither 1 (an event) nor 0 (a censoring)", {1.0, 2.0}},
};
// clang-format on

TEST(CheckSample, RejectsStatusesOtherThan0Or1GroupsOutsideTheRangeAndSizesDifferingFromTheCounts) {
    // Some rows hold two faults to fix the order of the checks. With groups 1, 1, sizes 1, 1 and
    // statuses 1, 2, both the status of observation 2 and the size of group 1 are wrong, and the
    // status is reported. With groups 3, 1 and the same statuses, the group of observation 1 is
    // reported, because an earlier observation comes first whatever its fault.
    for (const auto& c : check_cases) {
        SCOPED_TRACE(c.description);
        ConsoleSample sample;
        sample.N = static_cast<int32_t>(c.group.size());
        sample.G = c.G;
        sample.group_size = c.group_size;
        sample.group.assign(c.group.begin(), c.group.end());
        // Every observation starts as an event, so rows about groups and sizes need no statuses; a
        // row that lists some replaces them all and must give one for each observation.
        sample.status.assign(c.group.size(), 1.0);
        if (!c.status.empty()) sample.status.assign(c.status.begin(), c.status.end());
        auto error = error_of([&] { check_sample(sample); });
        // Checks both directions: an accepted sample must raise nothing, and a faulty one must
        // raise something. It also ensures that c.fault holds a value wherever it is dereferenced
        // below.
        ASSERT_EQ(error.has_value(), c.fault.has_value());
        if (!error) continue;
        EXPECT_EQ(error->fault(), *c.fault);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_NE(error->report().find(": READ(data.txt)\r\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// The free-format line

struct LineItem {
    // Selects which of the other two fields counts: text for a text item, value for an integer
    // item.
    bool is_text;
    std::string text;
    int32_t value;
};
LineItem T(std::string text) { return {true, std::move(text), 0}; }
LineItem I(int32_t value) { return {false, {}, value}; }
std::string blanks(size_t n) { return std::string(n, ' '); }
// The letters run from a to z and start again, so a piece cut at the wrong place usually differs
// from the expected one. A shorter result is always the start of a longer one, which lets the rows
// describe a continuation with substr.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

struct RecordCase {
    const char* name;
    std::vector<LineItem> items;
    std::vector<std::string> lines;
};

// A line has 80 columns and begins with one blank for line control, which leaves 79 for text. Text
// is cut wherever the line is full: 200 letters become 79, 79 and 42. A text that exactly fills a
// line opens the next one at once, so 79 letters are followed by a line holding only the control
// blank.
const std::vector<RecordCase>& record_cases() {
    // An integer takes 11 columns, right-aligned, and one more blank after another integer. It
    // stays on the line only if it ends by column 79: after 67 letters 1 + 67 + 11 = 79 fits,
    // after 68 the sum is 80 and it moves. Likewise 1 + 56 + 11 + 12 = 80 moves the second
    // integer. A moved integer starts in column 1, and the first blank of its field serves as the
    // control character.
    static const std::vector<RecordCase> cases = {
        {"no items", {}, {" "}},
        {"first prompt", {T("Enter the total # of points")}, {" Enter the total # of points"}},
        {"group prompt 1", {T("Enter # of point in group"), I(1)}, {" Enter # of point in group" + blanks(10) + "1"}},
        {"group prompt 12", {T("Enter # of point in group"), I(12)}, {" Enter # of point in group" + blanks(9) + "12"}},
        {"two text items run together", {T("ab"), T("cd")}, {" abcd"}},
        {"bound record",
         {T("you hit the lower bound of the support using "), T("Lrk")},
         {" you hit the lower bound of the support using Lrk"}},
        {"text of 78 fits", {T(letters(78))}, {" " + letters(78)}},
        {"text of 79 fills the line", {T(letters(79))}, {" " + letters(79), " "}},
        {"text of 80 is cut", {T(letters(80))}, {" " + letters(79), " " + letters(80).substr(79)}},
        {"text of 200 is cut twice",
         {T(letters(200))},
         {" " + letters(79), " " + letters(200).substr(79, 79), " " + letters(200).substr(158)}},
        {"text of 158 fills two lines", {T(letters(158))}, {" " + letters(79), " " + letters(158).substr(79), " "}},
        {"second text cut at the line end", {T(letters(70)), T("0123456789")}, {" " + letters(70) + "012345678", " 9"}},
        {"integer first: 1 + 11 columns", {I(5)}, {" " + blanks(10) + "5"}},
        {"integer after integer: 12 columns", {I(5), I(-6)}, {" " + blanks(10) + "5" + blanks(10) + "-6"}},
        {"integer after text: 11 columns", {I(5), T("x"), I(6)}, {" " + blanks(10) + "5x" + blanks(10) + "6"}},
        {"widest integer fills its field", {T("v"), I(std::numeric_limits<int32_t>::min())}, {" v-2147483648"}},
        {"integer fits in the last 12 columns", {T(letters(67)), I(7)}, {" " + letters(67) + blanks(10) + "7"}},
        {"integer that does not fit moves", {T(letters(68)), I(7)}, {" " + letters(68), blanks(10) + "7"}},
        {"integer after integer that does not fit moves",
         {T(letters(56)), I(1), I(2)},
         {" " + letters(56) + blanks(10) + "1", blanks(10) + "2"}},
        {"integer after a filled line", {T(letters(79)), I(5)}, {" " + letters(79), " " + blanks(10) + "5"}},
        {"seven integers",
         {I(1), I(2), I(3), I(4), I(5), I(6), I(7)},
         {" " + blanks(10) + "1" + blanks(11) + "2" + blanks(11) + "3" + blanks(11) + "4" + blanks(11) + "5" +
              blanks(11) + "6",
          blanks(10) + "7"}},
        {"text after a moved integer", {T(letters(68)), I(7), T("ab")}, {" " + letters(68), blanks(10) + "7ab"}},
    };
    return cases;
}

TEST(FreeFormatRecord, BuildsLinesOfEightyColumns) {
    for (const auto& c : record_cases()) {
        SCOPED_TRACE(c.name);
        FreeFormatRecord record;
        for (const auto& item : c.items) {
            // Items are added one at a time in order, since the width of an integer depends on
            // what was added before it.
            if (item.is_text)
                record.add_text(item.text);
            else
                record.add_integer(item.value);
        }
        std::vector<std::string> lines = record.finish();
        EXPECT_EQ(lines, c.lines);
        // The limit includes the control column, so the terminal shows at most 79 characters of a
        // line.
        for (const auto& line : lines) EXPECT_LE(line.size(), size_t{80}) << line;
        // The record starts afresh after finish.
        EXPECT_EQ(record.finish(), std::vector<std::string>{" "});
    }
}

// ---------------------------------------------------------------------------------------
// The console on redirected streams

class Pipes {
public:
    // The whole input is written before anyone reads, so it has to fit into the pipe's buffer, as
    // the short texts here do; a larger one would block in write. Closing the write end afterwards
    // lets the reader meet an end of file after the last byte instead of waiting for more.
    explicit Pipes(const std::string& input) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            throw std::runtime_error("write");
        }
        ::close(in[1]);
        input_ = in[0];
        output_read_ = out[0];
        output_ = out[1];
        ::fcntl(output_read_, F_SETFL, O_NONBLOCK);
    }
    ~Pipes() {
        ::close(input_);
        ::close(output_);
        ::close(output_read_);
    }
    // The descriptors stay the property of Pipes, which closes them in its destructor, so it is
    // declared before the Console that uses them and outlives it.
    int input() const { return input_; }
    int output() const { return output_; }
    // Everything written to the output so far.
    std::string written() {
        char block[4096];
        for (;;) {
            ssize_t n = ::read(output_read_, block, sizeof block);
            // The read end does not block, so an empty pipe returns -1 and ends the loop. The
            // write end is still open at this point, and a blocking read would wait forever for
            // more output.
            if (n <= 0) break;
            written_.append(block, static_cast<size_t>(n));
        }
        // Returns the text since the start and not only the new part, so each comparison in a test
        // repeats what was already written.
        return written_;
    }

private:
    int input_ = -1;
    int output_ = -1;
    int output_read_ = -1;
    std::string written_;
};

TEST(Console, RedirectedDialogueWritesEachLineEndBeforeTheNextLine) {
    // The four answers are N = 6, G = 2 and the sizes 3 and 3, which add up to N.
    Pipes pipes("6\n2\n3\n3\n");
    Console console(pipes.input(), pipes.output());
    EXPECT_FALSE(console.interactive());
    ConsoleSample sample;
    ask_counts(console, sample);
    // The line end of the second prompt is still missing: on redirected output it is held back
    // until the next line starts or the line is closed.
    EXPECT_EQ(pipes.written(), "Enter the total # of points\r\nEnter # of groups");
    ask_group_sizes(console, sample);
    EXPECT_TRUE(console.line_open());
    // Writing the message first ends the pending prompt line, then writes its own line with its
    // line end, so nothing is pending afterwards.
    console.write_stop_message();
    EXPECT_FALSE(console.line_open());
    EXPECT_EQ(pipes.written(),
              "Enter the total # of points\r\n"
              "Enter # of groups\r\n"
              "Enter # of point in group          1\r\n"
              "Enter # of point in group          2\r\n"
              "Stop - Program terminated.\r\n");
    EXPECT_EQ(sample.N, 6);
    EXPECT_EQ(sample.G, 2);
    EXPECT_EQ(sample.group_size, (std::vector<int32_t>{3, 3}));
}

TEST(Console, ShowLineUsesTheFirstCharacterAsLineControl) {
    Pipes pipes("");
    Console console(pipes.input(), pipes.output());
    console.close_line();  // nothing pending: writes nothing
    // The leading blank is not printed; it means that the text starts a new line. The line end
    // before "def" therefore comes from the second call, and the one after it waits.
    console.show_line(" abc");
    console.show_line(" def");
    EXPECT_EQ(pipes.written(), "abc\r\ndef");
    console.close_line();
    // The second call finds nothing pending and must not add an empty line.
    console.close_line();
    EXPECT_EQ(pipes.written(), "abc\r\ndef\r\n");
    FreeFormatRecord record;
    record.add_text(letters(79));
    console.show_record(record);  // the 79 characters, then a line holding one blank
    console.close_line();
    // The first CR LF after the letters is written when the record's second line starts. That line
    // holds only its control character and shows nothing, and close_line writes the second CR LF.
    EXPECT_EQ(pipes.written(), "abc\r\ndef\r\n" + letters(79) + "\r\n\r\n");
}

struct AnswerCase {
    const char* input;
    // The value the variable holds before the first read; it shows in the answers only where the
    // input has a null or a slash.
    int32_t initial;
    std::vector<int32_t> answers;  // the value after each successive read_answer
};

// In ", 6" the comma is a null for the only item asked for, so 9 stays, and the 6 is dropped with
// its line rather than kept for the next answer. Empty lines before a value are skipped, so they
// do not count as an answer.
const AnswerCase answer_cases[] = {
    {"12 7\n5\n", 0, {12, 5}},  // the 7 is discarded with the rest of the line
    {"12,7\n5", 0, {12, 5}},
    {"\n\n  \n\t\n12\n", 0, {12}},
    {"7\r\n8\r\n", 0, {7, 8}},
    {"7", 0, {7}},
    {" \t -3 \t", 0, {-3}},
    {"+4 x y z\n", 0, {4}},  // the rest of the line is not read at all
    {",\n5\n", 9, {9, 5}},   // a null value leaves the value as it was
    {", 6\n5\n", 9, {9, 5}},
    {"/ 4\n3\n", 9, {9, 3}},
    {"3*7\n8\n", 0, {7, 8}},  // the repeat does not reach the
                              // next answer
    {"2*\n8\n", 9, {9, 8}},
};

TEST(Console, ReadAnswerTakesTheFirstValueAndDropsTheRestOfItsLine) {
    for (const auto& c : answer_cases) {
        SCOPED_TRACE(c.input);
        Pipes pipes(c.input);
        Console console(pipes.input(), pipes.output());
        // Set once and then carried from read to read, since a null value or a slash keeps what
        // the last read left.
        int32_t value = c.initial;
        std::vector<int32_t> answers;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            console.read_answer(value);
            answers.push_back(value);
        }
        EXPECT_EQ(answers, c.answers);
        // One read more must find the input used up; a value left over from a dropped line or from
        // a repeat would appear here.
        auto error = error_of([&] { console.read_answer(value); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), RunTimeFault::end_of_file);
        EXPECT_EQ(pipes.written(), "");  // redirected reads write nothing
    }
}

struct DialogueErrorCase {
    const char* input;
    RunTimeFault fault;
    const char* description;
    // Shows how far the dialogue came: the last prompt listed is the one whose answer caused the
    // stop.
    const char* written;  // standard output when the run stops, before the pending line end
};

const char* const first_two = "Enter the total # of points\r\nEnter # of groups";
// The sizes -1 and 4 add up to 3, the right total, so only the check of each size as it is read
// catches them, and group 2 is never asked for. The sum is checked after the last size, so those
// rows show both size prompts. A comma as the first answer leaves N at its starting value 0, which
// is then refused as a count.
const DialogueErrorCase dialogue_error_cases[] = {
    {"0\n2\n", RunTimeFault::count_below_one, "count must be at least 1: the total # of points is 0",
     "Enter the total # of points"},
    {"-5\n2\n", RunTimeFault::count_below_one, "count must be at least 1: the total # of points is -5",
     "Enter the total # of points"},
    {",\n2\n", RunTimeFault::count_below_one, "count must be at least 1: the total # of points is 0",
     "Enter the total # of points"},
    {"x\n", RunTimeFault::invalid_integer, "integer value expected: 'x' for the answer", "Enter the total # of points"},
    {"6.0\n", RunTimeFault::invalid_integer, "integer value expected: '6.0' for the answer",
     "Enter the total # of points"},
    {"", RunTimeFault::end_of_file, "end of file encountered", "Enter the total # of points"},
    {"3\n0\n1\n", RunTimeFault::count_below_one, "count must be at least 1: the # of groups is 0", first_two},
    {"3\n-1\n1\n", RunTimeFault::count_below_one, "count must be at least 1: the # of groups is -1", first_two},
    {"3\n", RunTimeFault::end_of_file, "end of file encountered", first_two},
    {"3\n2\n-1\n4\n", RunTimeFault::negative_group_size, "group size must not be negative: group 1 has size -1",
     "Enter the total # of points\r\nEnter # of groups\r\nEnter # of point in group          1"},
    {"3\n2\n1\n1\n", RunTimeFault::group_sizes_not_n,
     "group sizes do not add up to the total # of points: they add up to 2, the total # of points is 3",
     "Enter the total # of points\r\nEnter # of groups\r\nEnter # of point in group          1\r\n"
     "Enter # of point in group          2"},
    {"3\n2\n1\n5\n", RunTimeFault::group_sizes_not_n,
     "group sizes do not add up to the total # of points: they add up to 6, the total # of points is 3",
     "Enter the total # of points\r\nEnter # of groups\r\nEnter # of point in group          1\r\n"
     "Enter # of point in group          2"},
    {"3\n2\n1\n", RunTimeFault::end_of_file, "end of file encountered",
     "Enter the total # of points\r\nEnter # of groups\r\nEnter # of point in group          1\r\n"
     "Enter # of point in group          2"},
};

TEST(Console, DialogueRejectsCountsBelowOneAndSizesThatDoNotAddUp) {
    for (const auto& c : dialogue_error_cases) {
        SCOPED_TRACE(c.input);
        Pipes pipes(c.input);
        Console console(pipes.input(), pipes.output());
        ConsoleSample sample;
        // Both steps run inside one call: a fault in ask_counts skips ask_group_sizes, so no
        // prompt for a group size follows a bad count.
        auto error = error_of([&] {
            ask_counts(console, sample);
            ask_group_sizes(console, sample);
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->fault(), c.fault);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_NE(error->report().find(": READ(CON)\r\n"), std::string::npos) << error->report();
        EXPECT_EQ(pipes.written(), c.written);
        // At the end of the run the prompt's pending line end is written.
        EXPECT_TRUE(console.line_open());
        // Called only after the output has been compared, so that the prompt without its line end
        // and the line end itself are checked separately.
        console.close_line_quietly();
        EXPECT_EQ(pipes.written(), std::string(c.written) + "\r\n");
    }
}

TEST(Console, AWriteThatFailsIsTheWriteError) {
    Pipes pipes("");
    // A second pipe serves as the output, and pipes supplies only the input.
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    ::close(closed[0]);  // nobody reads: writing gives EPIPE (SIGPIPE ignored below)
    // By default SIGPIPE ends the process, and write would never return its error to the console.
    // The old handler is put back before the assertions, so a failed one cannot leave the signal
    // ignored for later tests.
    auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    Console console(pipes.input(), closed[1]);
    auto error = error_of([&] { console.show_line(" abc"); });
    std::signal(SIGPIPE, old_handler);
    ::close(closed[1]);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::write_failed);
    EXPECT_EQ(heading(*error), "\r\nrun-time error F6102: WRITE(CON)");
}

// ---------------------------------------------------------------------------------------
// The console on a terminal: the answer goes on the line below its prompt, and a line of
// more than 130 characters is a read error.

class Terminal : public ::testing::Test {
protected:
    // Opens a pair of connected ends: the console gets the slave as its terminal, and the test
    // plays the user on the master.
    void SetUp() override {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // Raw mode: no echo and no translation, so the master sees exactly the bytes written.
        termios mode{};
        ASSERT_EQ(::tcgetattr(slave_, &mode), 0);
        ::cfmakeraw(&mode);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &mode), 0);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        ::close(slave_);
        ::close(master_);
    }
    // The slave end still blocks, so a test must type the answers before the console reads them;
    // they wait in the terminal's input queue until then.
    void type(const std::string& text) {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string shown() {
        char block[4096];
        for (;;) {
            ssize_t n = ::read(master_, block, sizeof block);
            // The master does not block, so the loop ends as soon as nothing more is waiting. As
            // with Pipes, the text is gathered from the start of the test.
            if (n <= 0) break;
            shown_.append(block, static_cast<size_t>(n));
        }
        return shown_;
    }
    int master_ = -1;
    int slave_ = -1;
    std::string shown_;
};

TEST_F(Terminal, AnswersStandOnTheirOwnLines) {
    // The same descriptor serves for input and output, so both are terminals and the console
    // counts as interactive.
    Console console(slave_, slave_);
    ASSERT_TRUE(console.interactive());
    type("6\n2\n3\n3\n");
    ConsoleSample sample;
    ask_counts(console, sample);
    // Unlike a redirected dialogue, the line end of each prompt is written before its read.
    EXPECT_EQ(shown(), "Enter the total # of points\r\nEnter # of groups\r\n");
    EXPECT_FALSE(console.line_open());
    ask_group_sizes(console, sample);
    // Each prompt's line end has already been written before its read, so nothing is pending even
    // after the last answer.
    EXPECT_FALSE(console.line_open());
    console.write_stop_message();
    // The typed answers are not echoed in raw mode; the line ends before each read are
    // the program's, the ones after are the user's.
    EXPECT_EQ(shown(),
              "Enter the total # of points\r\n"
              "Enter # of groups\r\n"
              "Enter # of point in group          1\r\n"
              "Enter # of point in group          2\r\n"
              "Stop - Program terminated.\r\n");
    EXPECT_EQ(sample.group_size, (std::vector<int32_t>{3, 3}));
}

TEST_F(Terminal, ALineOfMoreThan130CharactersIsAReadError) {
    Console console(slave_, slave_);
    int32_t value = 0;
    // The first line has 128 + 2 = 130 characters and is accepted; the second has 129 + 2 = 131
    // and is refused. Both hold the same number, so only the length can make the difference.
    type(std::string(128, ' ') + "12\n" + std::string(129, ' ') + "12\n");
    console.read_answer(value);
    EXPECT_EQ(value, 12);
    auto error = error_of([&] { console.read_answer(value); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::line_too_long);
    EXPECT_EQ(heading(*error), "\r\nrun-time error F6508: READ(CON)");
}

TEST_F(Terminal, InputAtATerminalWithOutputRedirectedKeepsTheLineLimitButNotTheLineEnds) {
    // Line control needs both ends at a terminal; the line limit only the input.
    Pipes output("");
    // Input comes from the terminal while output goes to a pipe, so the two conditions can be told
    // apart.
    Console console(slave_, output.output());
    EXPECT_FALSE(console.interactive());
    type("4\n" + std::string(131, '5') + "\n");
    ConsoleSample sample;
    FreeFormatRecord record;
    record.add_text("Enter the total # of points");
    console.show_record(record);
    console.read_answer(sample.N);
    EXPECT_EQ(sample.N, 4);
    // The prompt's line end is still pending after the answer, as in a fully redirected dialogue.
    EXPECT_TRUE(console.line_open());
    EXPECT_EQ(output.written(), "Enter the total # of points");
    // The second line has 131 characters, one over the limit, and it is refused for its length
    // before its digits are judged as an integer, for which they would be out of range.
    auto error = error_of([&] { console.read_answer(sample.G); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->fault(), RunTimeFault::line_too_long);
}

TEST(Console, ALongLineIsAcceptedWhenInputIsRedirected) {
    // With 502 characters the line is far beyond the 130 allowed at a terminal, yet a pipe sets no
    // limit and the value behind the blanks is found.
    Pipes pipes(std::string(500, ' ') + "12\n");
    Console console(pipes.input(), pipes.output());
    int32_t value = 0;
    console.read_answer(value);
    EXPECT_EQ(value, 12);
}

}  // namespace
}  // namespace sptrend
