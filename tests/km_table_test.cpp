/*
 * Checks the CSV text written for Kaplan-Meier curves, from single fields up to a table of 200000
 * rows. The table tests build curves with kaplan_meier, write them through the ostream form of
 * write_km_table and compare the text, and the last one takes that output as the reference for the
 * form that passes blocks to a callback. Quoting and number formatting are also tested alone,
 * through csv_field and shortest_number.
 */
#include "cli/km_table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/csv_text.h"

namespace sptrend {
namespace {

// getline drops the newline, so a last line without one looks the same here, and a quoted label
// holding a newline would be split in two.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(KmTable, HeaderRowsQuotedLabelsAndEmptyLimits) {
    // Group 1: 1, 2+, 3 (S = 2/3, then 0); group 2: 5+ (S = 1); group 3 empty.
    const std::vector<double> time = {3, 1, 2, 5};
    const std::vector<double> status = {1, 1, 0, 0};
    const std::vector<int32_t> group = {1, 1, 1, 2};
    // Three groups are declared but only 1 and 2 occur. The empty third adds no line, hence the
    // header plus four rows below.
    const auto curves = kaplan_meier(time, status, group, 3);
    const std::vector<std::string> labels = {"stage \"I\", early", "plain", "unused"};
    std::ostringstream out;
    write_km_table(out, curves, labels);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper");
    const std::string quoted = "\"stage \"\"I\"\", early\"";
    const KaplanMeierRow& first = curves[0].rows[0];
    // Survival is worked out by hand: one event among 3 at risk leaves 2/3. The standard error and
    // limits come from the curve itself, so for them only the formatting is tested.
    EXPECT_EQ(lines[1], quoted + ",1,3,1,0," + shortest_number(2.0 / 3) + "," + shortest_number(first.std_err) + "," +
                            shortest_number(first.lower) + "," + shortest_number(first.upper));
    // The 11 characters after the label are ",2,2,0,1,0.", which stops before the digits of the
    // survival.
    EXPECT_EQ(lines[2].substr(0, quoted.size() + 11), quoted + ",2,2,0,1,0.");
    EXPECT_EQ(lines[3], quoted + ",3,1,1,0,0,,,");  // S = 0: no standard error, no limits
    EXPECT_EQ(lines[4], "plain,5,1,0,1,1,0,,");     // S = 1: standard error 0, no limits
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(KmTable, FieldsAreQuotedOnlyWhenNeeded) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"adeno", "adeno"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded ", "\" padded \""},
        {"in side", "in side"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
}

TEST(KmTable, NumbersReadBackToTheSameDouble) {
    const double values[] = {0.1,       2.0 / 3, 1e-300, 5e-324, 123456789012345678.0,    0.077244409523654231,
                             1 - 1e-16, 1e21,    0,      1,      std::nextafter(1.0, 0.0)};
    for (double x : values) {
        const std::string text = shortest_number(x);
        // No value in the list is -1, and from_chars leaves its target alone on failure, so a
        // failed parse cannot pass the comparison.
        double back = -1;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(result.ec, std::errc()) << text;
        EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
        EXPECT_EQ(back, x) << text;
    }
    EXPECT_EQ(shortest_number(0.1), "0.1");  // shortest, not 17 digits
    EXPECT_EQ(shortest_number(1022), "1022");
    // NaN never equals itself, so it could not go through the loop above.
    EXPECT_EQ(shortest_number(std::numeric_limits<double>::quiet_NaN()), "");
}

// A table of many blocks handed out block by block is the ostream's table byte for byte, and
// is handed out as it is formed: the heap never holds more than a few blocks of it (the whole
// text is some 40 times that); a block writer that fails stops the table there.
TEST(KmTable, TableIsHandedOutInBlocks) {
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (int i = 0; i < 200000; ++i) {
        // Times rise with i, so no two rows of a group share a time. Odd i, which form group 2,
        // get an extra 1e-7 and so longer text: i = 3 gives 1.0030001.
        time.push_back(1 + i * 1e-3 + (i % 2) * 1e-7);
        status.push_back(i % 3 != 0);
        group.push_back(1 + i % 2);
    }
    const std::vector<KaplanMeierCurve> curves = kaplan_meier(time, status, group, 2);
    const std::vector<std::string> labels = {"low dose", "high, dose"};
    std::ostringstream expected;
    write_km_table(expected, curves, labels);
    ASSERT_GT(expected.str().size(), 40 * km_table_block);

    std::string received;
    received.reserve(expected.str().size());  // the receiver allocates nothing while it receives
    const size_t heap_before = mallinfo2().uordblks;
    // Starting from the earlier reading keeps the unsigned subtraction below from wrapping.
    size_t heap_most = heap_before;
    size_t blocks = 0;
    write_km_table(curves, labels, [&](std::string_view block) {
        heap_most = std::max(heap_most, mallinfo2().uordblks);
        EXPECT_LT(block.size(), km_table_block + 1024);
        received.append(block);
        ++blocks;
    });
    EXPECT_EQ(received, expected.str());
    EXPECT_GT(blocks, 40u);
    EXPECT_LT(heap_most - heap_before, 4 * km_table_block);

    size_t calls = 0;
    EXPECT_THROW(write_km_table(curves, labels,
                                [&calls](std::string_view) {
                                    // Counted before the throw, so the failing call is included
                                    // and a total of 1 means no block followed it.
                                    ++calls;
                                    throw std::runtime_error("no space left");
                                }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace sptrend
