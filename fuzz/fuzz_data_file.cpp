// The free-format reader on data.txt: the first bytes of the input choose N, G and how
// the group sizes are typed, the rest is the file. read_sample reads it through the
// same descriptor lines the run uses; check_sample, layout_warnings and
// compute_at_risk follow. Values read must be finite, errors must be well-formed
// reports, and the risk sets must equal their definition counted row by row.
#include <cmath>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fuzz_checks.h"
#include "run/run_driver.h"
#include "run/run_errors.h"
#include "run/sample_input.h"

using namespace sptrend;
using sptrend_fuzz::require;

namespace {

int memory_file(std::string_view text) {
    const int fd = ::memfd_create("data.txt", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        require(n > 0, "write to the memory file failed");
        written += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// R_i = N - #{j < i : time_j < time_i}, counted directly.
std::vector<double> at_risk_by_definition(const std::vector<double>& time) {
    const size_t N = time.size();
    std::vector<double> at_risk(N);
    for (size_t i = 0; i < N; ++i) {
        size_t smaller = 0;
        for (size_t j = 0; j < i; ++j) smaller += time[j] < time[i] ? 1 : 0;
        at_risk[i] = static_cast<double>(N - smaller);
    }
    return at_risk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    SampleData sample;
    sample.N = 1 + static_cast<int32_t>((data[0] | (data[1] << 8)) % 300);
    sample.G = 1 + data[2] % 8;
    const uint8_t size_mode = data[3];
    const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);

    const int fd = memory_file(text);
    bool read = false;
    try {
        DescriptorLines lines(fd, "data.txt");
        FreeFormatReader reader(lines, "data.txt");
        read_sample(reader, sample);
        read = true;
    } catch (const RunTimeError& error) {
        sptrend_fuzz::check_error_report(error);
    }
    ::close(fd);
    if (!read) return 0;

    const size_t N = static_cast<size_t>(sample.N);
    require(sample.time.size() == N && sample.status.size() == N && sample.group.size() == N &&
                sample.ties.size() == N,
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
    bool in_range = true;
    bool consistent = true;
    std::vector<int32_t> found(static_cast<size_t>(sample.G), 0);
    for (int32_t g : sample.group) {
        if (g < 1 || g > sample.G) in_range = false;
        else ++found[static_cast<size_t>(g - 1)];
    }
    consistent = in_range && found == sample.group_size;
    try {
        check_sample(sample);
        require(consistent, "check_sample accepted groups that do not match the typed sizes");
    } catch (const RunTimeError& error) {
        sptrend_fuzz::check_error_report(error);
        require(!consistent, "check_sample rejected a consistent sample: " + error.description());
        require(error.fault() ==
                    (in_range ? RunTimeFault::group_size_mismatch : RunTimeFault::group_outside_range),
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
