// The console's numbers of the core's math errors, shown as "run-time error M<number>".
#pragma once

#include "numeric/numerical_kernels.h"

namespace sptrend {

struct MathErrorNumber {
    MathFault fault;
    int number;
};

inline constexpr MathErrorNumber math_error_numbers[] = {
    {MathFault::sqrt_domain, 6101},  {MathFault::log_domain, 6102}, {MathFault::log_singularity, 6103},
    {MathFault::exp_overflow, 6104}, {MathFault::pow_domain, 6105}, {MathFault::pow_singularity, 6106},
    {MathFault::pow_overflow, 6107}, {MathFault::invalid, 6201},    {MathFault::divide_by_zero, 6202},
    {MathFault::overflow, 6203},
};

// The number of a math error (0 for a fault the table does not hold).
constexpr int math_error_number(MathFault fault) {
    for (const MathErrorNumber& entry : math_error_numbers) {
        if (entry.fault == fault) return entry.number;
    }
    return 0;
}

}  // namespace sptrend
