// The free-format reader on data.txt: the first bytes of the input choose N, G and how
// the group sizes are typed, the rest is the file. read_sample reads it through the
// same descriptor lines the run uses, and again through in-memory lines: both reads
// must end alike, bit for bit. Every value read must equal an independent reading of
// the value syntax (the text rewritten in C's form and converted by strtod). Then
// check_sample, layout_warnings and compute_at_risk: errors must be well-formed
// reports, and the risk sets must equal their definition counted row by row.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classic/weight_schemes.h"
#include "console/run_driver.h"
#include "console/run_errors.h"
#include "console/sample_input.h"
#include "fuzz_checks.h"

using namespace sptrend;
using sptrend_fuzz::memory_file;
using sptrend_fuzz::require;

namespace {

// R_i = N - #{j < i : time_j < time_i}, counted directly.
std::vector<double> at_risk_by_definition(std::span<const double> time) {
    const size_t N = time.size();
    std::vector<double> at_risk(N);
    for (size_t i = 0; i < N; ++i) {
        size_t smaller = 0;
        for (size_t j = 0; j < i; ++j) smaller += time[j] < time[i] ? 1 : 0;
        at_risk[i] = static_cast<double>(N - smaller);
    }
    return at_risk;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool digits_only(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value syntax read independently: [sign] digits [. digits] with at least one
// digit, then optionally E, e, D or d with an optionally signed integer, or a sign and
// an integer alone. Rewritten as [-]mantissa e[-]exponent for strtod; inputs are short,
// so an exponent capped at a million still means exactly 0 or too large.
enum class RealSyntax { valid, out_of_range, invalid };
RealSyntax reference_real(std::string_view text, double& value) {
    std::string c_form;
    size_t p = 0;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        if (text[p] == '-') c_form += '-';
        ++p;
    }
    const size_t integer_start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    std::string_view integer_digits = text.substr(integer_start, p - integer_start);
    std::string_view fraction_digits;
    if (p < text.size() && text[p] == '.') {
        const size_t fraction_start = ++p;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
        fraction_digits = text.substr(fraction_start, p - fraction_start);
    }
    if (integer_digits.empty() && fraction_digits.empty()) return RealSyntax::invalid;
    c_form += std::string(integer_digits.empty() ? "0" : integer_digits) + "." + std::string(fraction_digits);
    if (p < text.size()) {
        std::string_view exponent = text.substr(p);
        const char letter = exponent.front();
        if (letter == 'E' || letter == 'e' || letter == 'D' || letter == 'd')
            exponent.remove_prefix(1);
        else if (letter != '+' && letter != '-')
            return RealSyntax::invalid;
        bool negative = false;
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
            negative = exponent.front() == '-';
            exponent.remove_prefix(1);
        }
        if (!digits_only(exponent)) return RealSyntax::invalid;
        long long magnitude = 0;
        for (char c : exponent) magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1000000);
        c_form += (negative ? "e-" : "e") + std::to_string(magnitude);
    }
    errno = 0;
    value = std::strtod(c_form.c_str(), nullptr);
    return std::isinf(value) ? RealSyntax::out_of_range : RealSyntax::valid;
}

RealSyntax reference_integer(std::string_view text, int32_t& value) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!digits_only(digits)) return RealSyntax::invalid;
    errno = 0;
    const long long parsed = std::strtoll(std::string(text).c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return RealSyntax::out_of_range;
    value = static_cast<int32_t>(parsed);
    return RealSyntax::valid;
}

// Walks the 4N items of the file and checks each value read against the reference
// reading; returns false when an item ends the read (where read_sample must fail too).
bool check_values_against_reference(std::string_view text, const ConsoleSample& sample, bool read_succeeded) {
    TextLines lines{std::string(text)};
    FreeFormatReader reader(lines, "data.txt");
    reader.start_read();
    for (size_t i = 0; i < static_cast<size_t>(sample.N); ++i) {
        for (int column = 0; column < 4; ++column) {
            FreeFormatItem item;
            try {
                item = reader.next_item();
            } catch (const RunTimeError&) {
                require(!read_succeeded, "read_sample read past an item that ends the read");
                return false;
            }
            if (item.kind != FreeFormatItem::Kind::value) {
                require(!read_succeeded, "read_sample accepted a null value or a slash");
                return false;
            }
            const std::string where = "observation " + std::to_string(i + 1) + " column " + std::to_string(column + 1) +
                                      " '" + std::string(item.text.substr(0, 60)) + "'";
            if (column == 2) {
                int32_t expected = 0;
                const RealSyntax syntax = reference_integer(item.text, expected);
                if (syntax != RealSyntax::valid) {
                    require(!read_succeeded, "read_sample accepted an invalid group number: " + where);
                    return false;
                }
                if (read_succeeded) require(sample.group[i] == expected, "group number misread: " + where);
                continue;
            }
            double expected = 0.0;
            const RealSyntax syntax = reference_real(item.text, expected);
            if (syntax != RealSyntax::valid) {
                require(!read_succeeded, "read_sample accepted an invalid or too large real: " + where);
                return false;
            }
            if (!read_succeeded) continue;
            const double got = column == 0 ? sample.time[i] : column == 1 ? sample.status[i] : sample.ties[i];
            if (!same_bits(got, expected)) {
                char numbers[96];
                std::snprintf(numbers, sizeof numbers, " read as %a, the reference gives %a", got, expected);
                sptrend_fuzz::fail("real misread: " + where + numbers);
            }
        }
    }
    require(read_succeeded, "read_sample failed on a file whose 4N values all read");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    ConsoleSample sample;
    sample.N = 1 + static_cast<int32_t>((data[0] | (data[1] << 8)) % 300);
    sample.G = 1 + data[2] % 8;
    const uint8_t size_mode = data[3];
    const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);

    const int fd = memory_file("data.txt", text);
    bool read = false;
    std::string failure;
    try {
        DescriptorLines lines(fd, "data.txt");
        FreeFormatReader reader(lines, "data.txt");
        read_sample(reader, sample);
        read = true;
    } catch (const RunTimeError& error) {
        sptrend_fuzz::check_error_report(error);
        failure = error.report();
    }
    ::close(fd);

    // The same file from in-memory lines: the same end, the same bits.
    ConsoleSample again;
    again.N = sample.N;
    again.G = sample.G;
    try {
        TextLines lines{std::string(text)};
        FreeFormatReader reader(lines, "data.txt");
        read_sample(reader, again);
        require(read, "read from memory, the file read; from the descriptor it failed: " + failure);
        for (size_t i = 0; i < static_cast<size_t>(sample.N); ++i) {
            require(same_bits(sample.time[i], again.time[i]) && same_bits(sample.status[i], again.status[i]) &&
                        sample.group[i] == again.group[i] && same_bits(sample.ties[i], again.ties[i]),
                    "the two reads differ at observation " + std::to_string(i + 1));
        }
    } catch (const RunTimeError& error) {
        require(!read && error.report() == failure,
                "the two reads end differently: '" + failure + "' and '" + error.report() + "'");
    }
    check_values_against_reference(text, sample, read);
    if (!read) return 0;

    const size_t N = static_cast<size_t>(sample.N);
    require(sample.time.size() == N && sample.status.size() == N && sample.group.size() == N && sample.ties.size() == N,
            "read_sample did not fill every column with N values");
    for (size_t i = 0; i < N; ++i) {
        require(std::isfinite(sample.time[i]) && std::isfinite(sample.status[i]) && std::isfinite(sample.ties[i]),
                "a value read is not finite at observation " + std::to_string(i + 1));
    }

    // Group sizes as typed: either the counts found in the group column (a consistent
    // file passes the check) or an even split (most files fail it).
    sample.group_size.assign(static_cast<size_t>(sample.G), 0);
    if (size_mode % 2 == 0) {
        for (int32_t g : sample.group) {
            if (g >= 1 && g <= sample.G) ++sample.group_size[static_cast<size_t>(g - 1)];
        }
    } else {
        for (size_t i = 0; i < N; ++i) ++sample.group_size[i % static_cast<size_t>(sample.G)];
    }
    // The first observation with a status other than 0 or 1 or a group outside 1..G is
    // the one reported, its status before its group; then the counts.
    std::optional<RunTimeFault> row_fault;
    std::vector<int32_t> found(static_cast<size_t>(sample.G), 0);
    for (size_t i = 0; i < N; ++i) {
        const int32_t g = sample.group[i];
        if (!row_fault && sample.status[i] != 0.0 && sample.status[i] != 1.0) {
            row_fault = RunTimeFault::status_not_event_indicator;
        }
        if (!row_fault && (g < 1 || g > sample.G)) row_fault = RunTimeFault::group_outside_range;
        if (g >= 1 && g <= sample.G) ++found[static_cast<size_t>(g - 1)];
    }
    const bool consistent = !row_fault && found == sample.group_size;
    try {
        check_sample(sample);
        require(consistent, "check_sample accepted a status or groups it should have refused");
    } catch (const RunTimeError& error) {
        sptrend_fuzz::check_error_report(error);
        require(!consistent, "check_sample rejected a consistent sample: " + error.description());
        require(error.fault() == row_fault.value_or(RunTimeFault::group_size_mismatch),
                "check_sample gave the wrong fault: " + error.description());
    }

    const std::vector<std::string> warnings = layout_warnings(sample);
    require(warnings.size() <= 2, "more than two layout warnings");
    for (const auto& warning : warnings) {
        require(warning.rfind("warning: observation ", 0) == 0 && sptrend_fuzz::printable_ascii(warning),
                "malformed warning: " + warning);
    }
    bool ascending = true;
    for (size_t i = 1; i < N; ++i) ascending = ascending && !(sample.time[i] < sample.time[i - 1]);
    require(ascending || (!warnings.empty() && warnings[0].find("ascending") != std::string::npos),
            "rows out of order drew no warning");
    require(!ascending || warnings.empty() || warnings[0].find("ascending") == std::string::npos,
            "rows in ascending order drew an order warning");

    const std::vector<double> at_risk = compute_at_risk(sample.time);
    require(at_risk == at_risk_by_definition(sample.time), "compute_at_risk differs from the row-by-row count");
    return 0;
}
