// The console's numbers of the core's math errors, shown as "run-time error M<number>".
#pragma once

#include <array>
#include <cstddef>

#include "numeric/numerical_kernels.h"

namespace sptrend {

struct MathErrorNumber {
    MathFault fault;
    int number;
};

// At each fault's value, its number.
inline constexpr std::array<MathErrorNumber, math_error_table.size()> math_error_numbers = {{
    {MathFault::sqrt_domain, 6101},
    {MathFault::log_domain, 6102},
    {MathFault::log_singularity, 6103},
    {MathFault::exp_overflow, 6104},
    {MathFault::pow_domain, 6105},
    {MathFault::pow_singularity, 6106},
    {MathFault::pow_overflow, 6107},
    {MathFault::invalid, 6201},
    {MathFault::divide_by_zero, 6202},
    {MathFault::overflow, 6203},
}};
static_assert([] {
    for (size_t k = 0; k < math_error_numbers.size(); ++k) {
        if (static_cast<size_t>(math_error_numbers[k].fault) != k) return false;
    }
    return true;
}());

// The number of a math error.
constexpr int math_error_number(MathFault fault) { return math_error_numbers[static_cast<size_t>(fault)].number; }

}  // namespace sptrend
