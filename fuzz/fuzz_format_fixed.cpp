// format_fixed against the slow formatter on the exact decimal expansion, for fuzzed
// doubles, widths 1..30 and 0..20 decimals. Besides raw bit patterns the input can ask
// for exact binary fractions (whose expansions end in ...5 and so meet the first
// rounding's ties) and for decimal quotients (whose 17-digit strings meet the second
// rounding's ties).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "console/report_writer.h"
#include "exact_decimal_format.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    const int w = 1 + data[8] % 30;
    const int d = data[9] % 21;
    const int mode = size > 10 ? data[10] % 3 : 0;
    double x = 0.0;
    if (mode == 0) {
        std::memcpy(&x, &bits, sizeof x);
    } else if (mode == 1) {
        // A 40-bit integer times a power of two: an exact binary fraction.
        const auto whole = static_cast<int64_t>(bits & ((uint64_t{1} << 40) - 1)) * ((bits >> 63) ? -1 : 1);
        const int scale = static_cast<int>((bits >> 40) & 0x7f) - 90;
        x = std::ldexp(static_cast<double>(whole), scale);
    } else {
        // A 48-bit integer over a power of ten: near a short decimal.
        const auto whole = static_cast<int64_t>(bits & ((uint64_t{1} << 48) - 1)) * ((bits >> 63) ? -1 : 1);
        const int scale = static_cast<int>((bits >> 48) & 0x1f);
        x = static_cast<double>(whole) / std::pow(10.0, scale);
    }
    if (!std::isfinite(x)) return 0;  // the report never receives them

    const std::string fast = sptrend::format_fixed(x, w, d);
    const std::string slow = sptrend_fuzz::slow_format_fixed(x, w, d);
    if (fast != slow) {
        char value[64];
        std::snprintf(value, sizeof value, "%.17g (bits %016llx)", x, static_cast<unsigned long long>([&] {
                          uint64_t b = 0;
                          std::memcpy(&b, &x, sizeof b);
                          return b;
                      }()));
        sptrend_fuzz::fail("format_fixed(" + std::string(value) + ", " + std::to_string(w) + ", " + std::to_string(d) +
                           ") is '" + fast + "', the exact expansion gives '" + slow + "'");
    }
    return 0;
}
