// The outcome of one scheme's saddlepoint p-value, as either arithmetic fills it: the value,
// the saddlepoint and the iteration, or the named stop that ended it.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sptrend {

enum class SaddlepointStatus {
    ok,             // p is the tail probability
    clamped,        // the formula left [0, 1]; p is the nearest bound, raw_p the formula's value
    zero_solution,  // the solution is degenerate (no spread of the statistic, or the zero test)
    not_converged,  // the Newton iteration did not converge
    failed,         // a numerical stop (singular Hessian, empty group, non-finite value)
};

struct SaddlepointOutcome {
    SaddlepointStatus status = SaddlepointStatus::failed;
    double p = std::numeric_limits<double>::quiet_NaN();      // one-sided, in the direction of U
    double raw_p = std::numeric_limits<double>::quiet_NaN();  // before clamping to [0, 1]
    std::vector<double> t_hat;                                // the saddlepoint
    int newton_passes = 0;
    bool converged = false;
    std::string reason;  // the named stop when not ok
};

// The status as the enumerator is spelled: "ok", "clamped", "zero_solution", "not_converged", "failed".
inline std::string_view saddlepoint_status_text(SaddlepointStatus status) {
    switch (status) {
        case SaddlepointStatus::ok:
            return "ok";
        case SaddlepointStatus::clamped:
            return "clamped";
        case SaddlepointStatus::zero_solution:
            return "zero_solution";
        case SaddlepointStatus::not_converged:
            return "not_converged";
        case SaddlepointStatus::failed:
            return "failed";
    }
    return "failed";
}

}  // namespace sptrend
