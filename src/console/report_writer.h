// The report file reslt.txt: its records, the two kinds of empty line, and the text
// rules of the fixed-layout fields. Every line reaches the operating system as it is
// written, so no later end of the run can lose it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "classic/trend_test.h"

namespace sptrend {

// x in a field of w characters with d decimals: 17 significant digits of the exact
// decimal value rounded half up, rounded again half up to the printed digits (at most
// 16 significant), no leading zero, no minus sign on a value that prints as zero;
// w asterisks when the text is wider than w.
std::string format_fixed(double x, int w, int d);
// v right-aligned in w characters; w asterisks when wider.
std::string format_integer(int32_t v, int w);

class ReportWriter {
public:
    // Opens (or creates) the file `name` in the directory `directory_fd` without cutting
    // it; the old content is cut when the first line is written.
    ReportWriter(int directory_fd, std::string name);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    void write_statistic_record(std::string_view scheme_label, int32_t n, double statistic);
    void write_bound_record(BoundHit hit, std::string_view scheme_label);
    void write_saddlepoint_failure_record();
    void write_p_value_records(double skovgaard_p_value, double normal_p_value);
    void write_elapsed_record(double elapsed_time);
    // Closes the file; a failure to close is a write error.
    void close();

private:
    void write_line(std::string_view line);
    void write_free_format(std::string_view first, std::string_view second);
    int fd_ = -1;
    std::string name_;
    bool cut_ = false;
};

}  // namespace sptrend
