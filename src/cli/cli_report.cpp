#include "cli/cli_report.h"

#include <algorithm>
#include <cmath>

namespace sptrend::cli {

namespace {

Value real(double x) { return std::isfinite(x) ? Value(x) : Value(); }

std::string status_text(const SchemeResult& result) {
    if (result.bound != BoundHit::none) return "bound";
    if (result.stop) {
        switch (result.stop->kind) {
            case NumericalStop::Kind::math_error:
                return std::string("failed: ") + MathError(result.stop->math_fault).description();
            case NumericalStop::Kind::library_stop:
                return "failed: " + result.stop->library_message;
            case NumericalStop::Kind::out_of_memory:
                return "failed: not enough memory";
        }
    }
    const SaddlepointOutcome& saddle = result.saddlepoint;
    if (saddle.status == SaddlepointStatus::ok) return "ok";
    std::string text(saddlepoint_status_text(saddle.status));
    if (!saddle.reason.empty()) text += ": " + saddle.reason;
    return text;
}

}  // namespace

const Value& value_of(const SchemeRow& row, std::string_view key) {
    static const Value null;
    for (const Field& field : row) {
        if (field.key == key) return field.value;
    }
    return null;
}

SchemeRow scheme_row(const SchemeResult& result) {
    const bool on_bound = result.bound != BoundHit::none;
    // At a bound the exact p-value replaces the approximations of U's p-value; the variance
    // and the test of equal groups still stand where they were computed.
    const bool has_variance = std::isfinite(result.variance) && result.completed(SchemeStage::normal_approximation);
    const bool has_normal = !on_bound && has_variance;
    const SaddlepointOutcome& saddle = result.saddlepoint;
    const bool has_saddle = has_normal && !result.stop && std::isfinite(saddle.p);
    const double sd = has_variance && result.variance > 0.0 ? std::sqrt(result.variance) : SchemeResult::nan;
    SchemeRow row = {
        {"name", std::string(scheme_label(result.scheme))},
        {"U", result.completed(SchemeStage::statistic) ? real(result.statistic) : Value()},
        {"sd", real(sd)},
        {"z", has_variance ? real(result.z) : Value()},
        {"direction", std::string(direction_text(result.direction))},
        {"normal_p", has_normal ? real(result.normal_p) : Value()},
        {"normal_p_two_sided", has_normal ? real(result.normal_p_two_sided) : Value()},
        {"saddlepoint_p", has_saddle ? real(saddle.p) : Value()},
        {"saddlepoint_p_two_sided", has_saddle ? real(std::min(1.0, 2.0 * saddle.p)) : Value()},
        {"saddlepoint_status", status_text(result)},
        {"bound", on_bound ? Value(std::string(result.bound == BoundHit::lower ? "lower" : "upper")) : Value()},
        {"exact_p", on_bound ? real(result.bound_probability) : Value()},
        {"chi_square", real(result.equality.chi_square)},
        {"chi_square_df",
         result.equality.degrees_of_freedom > 0 ? Value(int64_t{result.equality.degrees_of_freedom}) : Value()},
        {"chi_square_p", real(result.equality.p)},
    };
    return row;
}

}  // namespace sptrend::cli
