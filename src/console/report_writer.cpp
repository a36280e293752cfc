#include "console/report_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "console/run_errors.h"
#include "console/sample_input.h"
#include "io/file_io.h"
#include "numeric/numerical_kernels.h"

namespace sptrend {

namespace {

// The decimal digits of |x| rounded half up to 17 significant digits, and the decimal
// exponent e with |x| = 0.D1D2...D17 * 10^e. Zero gives seventeen zeros and e = 0.
//
// printf prints the exact binary value to as many digits as asked (a double has at
// most 767 significant decimal digits), so the rounding below works on the exact
// decimal expansion and rounds ties up, not to even as printf itself would.
struct SignificantDigits {
    char digit[17];
    int exponent;
};

SignificantDigits significant_digits(double x) {
    SignificantDigits result{};
    if (x == 0.0) {
        std::memset(result.digit, '0', sizeof result.digit);
        result.exponent = 0;
        return result;
    }
    char text[800];
    std::snprintf(text, sizeof text, "%.766e", std::fabs(x));
    // text: d.ddd...e±XX with 767 significant digits, all exact.
    const char* mantissa_end = std::strchr(text, 'e');
    int exponent = std::atoi(mantissa_end + 1) + 1;
    result.digit[0] = text[0];
    for (int k = 1; k < 17; ++k) result.digit[k] = text[k + 1];
    if (text[18] >= '5') {
        int k = 16;
        while (k >= 0 && result.digit[k] == '9') result.digit[k--] = '0';
        if (k >= 0) {
            ++result.digit[k];
        } else {
            result.digit[0] = '1';
            ++exponent;
        }
    }
    result.exponent = exponent;
    return result;
}

}  // namespace

std::string format_fixed(double x, int w, int d) {
    SignificantDigits sig = significant_digits(x);
    int n = sig.exponent;      // integer digits
    int k = sig.exponent + d;  // significant digits to keep
    std::string kept;
    if (k >= 0) {
        int keep = std::min(k, 16);
        kept.assign(sig.digit, static_cast<size_t>(keep));
        // Second rounding, on the 17-digit string: only the first dropped digit counts.
        if (sig.digit[keep] >= '5') {
            int p = keep - 1;
            while (p >= 0 && kept[static_cast<size_t>(p)] == '9') kept[static_cast<size_t>(p--)] = '0';
            if (p >= 0) {
                ++kept[static_cast<size_t>(p)];
            } else {
                kept.insert(kept.begin(), '1');
                ++n;
                ++k;
            }
        }
    }
    bool zero = kept.find_first_not_of('0') == std::string::npos;
    std::string text;
    if (x < 0.0 && !zero) text += '-';
    // Digits beyond the kept ones print as 0.
    auto digit_at = [&kept](int position) {
        return position < static_cast<int>(kept.size()) ? kept[static_cast<size_t>(position)] : '0';
    };
    for (int p = 0; p < n; ++p) text += digit_at(p);
    if (d == 0 && n <= 0) text += '0';
    text += '.';
    for (int p = 0; p < d; ++p) {
        int position = n + p;  // index into the kept digits; negative before the first
        text += position < 0 ? '0' : digit_at(position);
    }
    if (static_cast<int>(text.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - text.size(), ' ') + text;
}

std::string format_integer(int32_t v, int w) {
    std::string text = std::to_string(v);
    if (static_cast<int>(text.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - text.size(), ' ') + text;
}

ReportWriter::ReportWriter(int directory_fd, std::string name)
    : fd_(open_run_file(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY)),
      name_(std::move(name)) {}

ReportWriter::~ReportWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ReportWriter::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        throw RunTimeError(RunTimeFault::write_failed, FileOperation::write, name_, std::strerror(errno));
    }
}

void ReportWriter::write_line(std::string_view line) {
    // No value reaches the report after an arithmetic fault.
    check_arithmetic_faults();
    auto fail = [this](int error) {
        return RunTimeError(RunTimeFault::write_failed, FileOperation::write, name_, std::strerror(error));
    };
    if (!cut_) {
        // Only a regular file can be cut; a device such as a terminal is written as it is.
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) throw fail(errno);
        cut_ = true;
    }
    std::string text(line);
    text += "\r\n";
    // The line reaches the system now, so no later end of the run can lose it.
    if (const int error = io::write_fully(fd_, text)) throw fail(error);
}

void ReportWriter::write_free_format(std::string_view first, std::string_view second) {
    FreeFormatRecord record;
    if (!first.empty()) record.add_text(first);
    if (!second.empty()) record.add_text(second);
    for (const auto& line : record.finish()) write_line(line);
}

void ReportWriter::write_statistic_record(std::string_view scheme_label, int32_t n, double statistic) {
    std::string label(scheme_label.substr(0, 3));
    label.insert(0, 3 - label.size(), ' ');
    write_line(" using " + label + "   n=" + format_integer(n, 3) + "   Statistic=" + format_fixed(statistic, 8, 4));
    write_line("");
}

void ReportWriter::write_bound_record(BoundHit hit, std::string_view scheme_label) {
    write_free_format(hit == BoundHit::lower ? "you hit the lower bound of the support using "
                                             : "you hit the upper bound of the support using ",
                      scheme_label);
    write_free_format("", "");
}

void ReportWriter::write_saddlepoint_failure_record() {
    write_free_format("you can not use Saddlepoint Approx. t_hat=0", "");
}

void ReportWriter::write_p_value_records(double skovgaard_p_value, double normal_p_value) {
    write_line("P_value using cont. Skovgaard approximation=" + format_fixed(skovgaard_p_value, 12, 8));
    write_line("P_value using the Normal approximation=" + format_fixed(normal_p_value, 20, 16));
    write_line("");
}

void ReportWriter::write_elapsed_record(double elapsed_time) {
    write_line("Elapsed Time =" + format_fixed(elapsed_time, 12, 3));
}

}  // namespace sptrend
