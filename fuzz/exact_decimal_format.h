// A slow fixed-point formatter that works on the exact decimal expansion of a double,
// written apart from the report writer's formatter so that the two can be compared.
#pragma once

#include <string>

namespace sptrend_fuzz {

// All significant digits of |x| (finite, not zero) exactly: |x| = 0.digits * 10^exponent,
// digits without leading or trailing zeros.
struct ExactDecimal {
    std::string digits;
    int exponent = 0;
};
ExactDecimal exact_decimal(double x);

// x in w characters with d decimals: 17 significant digits of the exact value rounded
// half up, that string rounded half up again to min(e + d, 16) digits, no leading zero
// before the point, no minus sign on a value that prints as zero, w asterisks when the
// text is wider than w.
std::string slow_format_fixed(double x, int w, int d);

}  // namespace sptrend_fuzz
