#include "cli/km_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/csv_text.h"

namespace sptrend {
namespace {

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
    const auto curves = kaplan_meier(time, status, group, 3);
    const std::vector<std::string> labels = {"stage \"I\", early", "plain", "unused"};
    std::ostringstream out;
    write_km_table(out, curves, labels);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper");
    const std::string quoted = "\"stage \"\"I\"\", early\"";
    const KaplanMeierRow& first = curves[0].rows[0];
    EXPECT_EQ(lines[1], quoted + ",1,3,1,0," + shortest_number(2.0 / 3) + "," + shortest_number(first.std_err) + "," +
                            shortest_number(first.lower) + "," + shortest_number(first.upper));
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
        double back = -1;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(result.ec, std::errc()) << text;
        EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
        EXPECT_EQ(back, x) << text;
    }
    EXPECT_EQ(shortest_number(0.1), "0.1");  // shortest, not 17 digits
    EXPECT_EQ(shortest_number(1022), "1022");
    EXPECT_EQ(shortest_number(std::numeric_limits<double>::quiet_NaN()), "");
}

// A table of many blocks written to a descriptor is the ostream's table byte for byte, and
// is written as it is formed: while a reader takes it from a pipe, the heap never holds more
// than a few blocks of it (the whole text is some 40 times that).
TEST(KmTable, DescriptorTableIsStreamedInBlocks) {
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (int i = 0; i < 200000; ++i) {
        time.push_back(1 + i * 1e-3 + (i % 2) * 1e-7);
        status.push_back(i % 3 != 0);
        group.push_back(1 + i % 2);
    }
    const std::vector<KaplanMeierCurve> curves = kaplan_meier(time, status, group, 2);
    const std::vector<std::string> labels = {"low dose", "high, dose"};
    std::ostringstream expected;
    write_km_table(expected, curves, labels);
    ASSERT_GT(expected.str().size(), 40 * km_table_block);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::string received;
    received.reserve(expected.str().size());  // the reader allocates nothing while it reads
    const size_t heap_before = mallinfo2().uordblks;
    size_t heap_most = heap_before;
    std::thread reader([&] {
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
            heap_most = std::max(heap_most, mallinfo2().uordblks);
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    const int error = write_km_table(pipe_ends[1], curves, labels);
    ::close(pipe_ends[1]);
    reader.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(received, expected.str());
    EXPECT_LT(heap_most - heap_before, 4 * km_table_block);

    // A write that fails is reported with the system's error number, and the table stops there.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(write_km_table(full, curves, labels), ENOSPC);
    ::close(full);
}

}  // namespace
}  // namespace sptrend
