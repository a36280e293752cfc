#include "cli/cli_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sptrend::cli {

namespace {

std::optional<double> finite(double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; }

// A probability as the outputs print it: in [0, 1], or missing when it is not a number.
std::optional<double> probability(double p) {
    return std::isfinite(p) ? std::optional<double>(std::clamp(p, 0.0, 1.0)) : std::nullopt;
}

double clamped(double p) { return std::isnan(p) ? p : std::clamp(p, 0.0, 1.0); }

// The permutation values with each probability in [0, 1].
PermutationValues clamped(PermutationValues values) {
    if (values.exact) {
        for (double* p : {&values.exact->p, &values.exact->mid_p, &values.exact->p_two_sided}) *p = clamped(*p);
    }
    if (MonteCarloTail* tail = values.monte_carlo ? &*values.monte_carlo : nullptr) {
        for (double* p : {&tail->p, &tail->mid_p, &tail->p_two_sided, &tail->ci_low, &tail->ci_high}) *p = clamped(*p);
    }
    return values;
}

template <typename T>
Value value(const std::optional<T>& x) {
    return x ? Value(*x) : Value();
}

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

// A permutation value of the step that ran: the tail's member, or missing.
template <typename Tail, typename Member>
Value tail_value(const std::optional<Tail>& tail, Member member) {
    return tail ? Value((*tail).*member) : Value();
}

using S = const SchemeReport&;
const auto exact = [](S s) -> const std::optional<PermutationTail>& { return s.permutation.exact; };
const auto monte_carlo = [](S s) -> const std::optional<MonteCarloTail>& { return s.permutation.monte_carlo; };

// The fields in the order JSON and CSV write them. The text table orders its columns by
// their positions, which put the test of equal groups last.
const SchemeField fields[] = {
    {"name", [](S s) { return Value(s.name); }, true, {"scheme", 0, false}},
    {"U", [](S s) { return value(s.U); }, true, {"U", 1, false}},
    {"sd", [](S s) { return value(s.sd); }, true, {"sd", 2, false}},
    {"z", [](S s) { return value(s.z); }, true, {"z", 3, false}},
    {"direction", [](S s) { return Value(s.direction == Direction::upper ? "upper" : "lower"); }, true, {}},
    {"normal_p", [](S s) { return value(s.normal_p); }, true, {"normal p", 4, true}},
    {"normal_p_two_sided", [](S s) { return value(s.normal_p_two_sided); }, true, {"2-sided", 5, true}},
    {"saddlepoint_p", [](S s) { return value(s.saddlepoint_p); }, true, {"saddlepoint p", 6, true}},
    {"saddlepoint_p_two_sided", [](S s) { return value(s.saddlepoint_p_two_sided); }, true, {"2-sided", 7, true}},
    {"saddlepoint_status", [](S s) { return Value(s.saddlepoint_status); }, true, {}},
    {"bound",
     [](S s) {
         if (s.bound == BoundHit::none) return Value();
         return Value(s.bound == BoundHit::lower ? "lower" : "upper");
     },
     true,
     {}},
    {"exact_p", [](S s) { return value(s.exact_p()); }, true, {"exact p", 8, true}},
    {"chi_square", [](S s) { return value(s.chi_square); }, true, {"chi-square", 14, false}},
    {"chi_square_df", [](S s) { return value(s.chi_square_df); }, true, {"df", 15, false}},
    {"chi_square_p", [](S s) { return value(s.chi_square_p); }, true, {"p", 16, true}},
    {"trend_chi_square", [](S s) { return value(s.trend_chi_square); }, true, {"trend chi-square", 17, false}},
    {"trend_chi_square_p", [](S s) { return value(s.trend_chi_square_p); }, true, {"p", 18, true}},
    {"perm_sd", [](S s) { return value(s.permutation.sd); }, false, {}},
    {"exact_mid_p", [](S s) { return tail_value(exact(s), &PermutationTail::mid_p); }, false, {"mid-p", 9, true}},
    {"exact_p_two_sided",
     [](S s) { return tail_value(exact(s), &PermutationTail::p_two_sided); },
     false,
     {"2-sided", 10, true}},
    {"perm_p", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::p); }, false, {"perm p", 11, true}},
    {"perm_mid_p", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::mid_p); }, false, {}},
    {"perm_p_two_sided", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::p_two_sided); }, false, {}},
    {"perm_ci_low",
     [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::ci_low); },
     false,
     {"99% CI low", 12, true}},
    {"perm_ci_high",
     [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::ci_high); },
     false,
     {"high", 13, true}},
    {"perm_B", [](S s) { return tail_value(monte_carlo(s), &MonteCarloTail::B); }, false, {}},
    {"perm_seed",
     [](S s) {
         const auto& tail = monte_carlo(s);
         return tail ? Value(static_cast<int64_t>(tail->seed)) : Value();
     },
     false,
     {}},
};

std::string p_text(std::optional<double> p) {
    if (!p) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%#.4g", *p);
    return text;
}

}  // namespace

Direction reported_direction(const SchemeResult& result) { return result.direction; }

std::span<const SchemeField> scheme_fields() { return fields; }

bool field_written(const SchemeField& field, std::span<const SchemeReport> schemes) {
    if (field.always) return true;
    return std::any_of(schemes.begin(), schemes.end(), [&field](const SchemeReport& scheme) {
        return !std::holds_alternative<std::monostate>(field.value(scheme));
    });
}

SchemeReport scheme_report(const SchemeResult& result, const PermutationValues& permutation) {
    const bool on_bound = result.bound != BoundHit::none;
    // At a bound the exact p-value replaces the approximations of U's p-value; the variance
    // and the test of equal groups still stand where they were computed.
    const bool has_variance = std::isfinite(result.variance) && result.completed(SchemeStage::normal_approximation);
    const bool has_normal = !on_bound && has_variance;
    const SaddlepointOutcome& saddle = result.saddlepoint;
    const bool has_saddle = has_normal && !result.stop && std::isfinite(saddle.p);
    SchemeReport report;
    report.name = scheme_name(result.scheme);
    if (result.completed(SchemeStage::statistic)) report.U = finite(result.statistic);
    if (has_variance && result.variance > 0.0) report.sd = finite(std::sqrt(result.variance));
    if (has_variance) report.z = finite(result.z);
    report.direction = reported_direction(result);
    if (has_normal) {
        report.normal_p = probability(result.normal_p);
        report.normal_p_two_sided = probability(result.normal_p_two_sided);
        // z^2 is chi-square on 1 df; its upper tail is the normal p of both tails.
        if (report.z) report.trend_chi_square = *report.z * *report.z;
        if (report.trend_chi_square) report.trend_chi_square_p = report.normal_p_two_sided;
    }
    if (has_saddle) {
        report.saddlepoint_p = probability(saddle.p);
        report.saddlepoint_p_two_sided = probability(2.0 * saddle.p);
    }
    report.saddlepoint_status = status_text(result);
    report.bound = result.bound;
    if (on_bound) report.bound_probability = probability(result.bound_probability);
    report.chi_square = finite(result.equality.chi_square);
    if (result.equality.degrees_of_freedom > 0) report.chi_square_df = result.equality.degrees_of_freedom;
    report.chi_square_p = probability(result.equality.p);
    report.permutation = clamped(permutation);
    return report;
}

namespace {

// The first time at which y of the curve's rows is at or below 1/2, as survfit's median
// takes it: a value within rounding of 1/2 that a later row falls below gives the midpoint
// of its time and that row's; rows where y is undefined are passed over.
template <typename Y>
std::optional<double> first_time_at_half(const std::vector<KaplanMeierRow>& rows, Y y) {
    const double tolerance = std::sqrt(std::numeric_limits<double>::epsilon());
    for (size_t k = 0; k < rows.size(); ++k) {
        const double at = y(rows[k]);
        if (std::isnan(at) || !(at < 0.5 + tolerance)) continue;
        if (std::abs(at - 0.5) < tolerance) {
            for (size_t j = k + 1; j < rows.size(); ++j) {
                if (y(rows[j]) < at) return (rows[k].time + rows[j].time) / 2.0;
            }
        }
        return rows[k].time;
    }
    return std::nullopt;
}

// The limits of S on the log scale, survfit's default: S exp(-+ q se(log S)), where
// se(log S) = se(S) / S is Greenwood's.
double log_limit(const KaplanMeierRow& row, double sign) {
    if (!(row.survival > 0.0) || std::isnan(row.std_err)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(1.0, row.survival * std::exp(sign * km_limit_quantile * row.std_err / row.survival));
}

}  // namespace

MedianSurvival median_survival(const KaplanMeierCurve& curve) {
    MedianSurvival median;
    median.median = first_time_at_half(curve.rows, [](const KaplanMeierRow& row) { return row.survival; });
    // The lower limit of S falls to 1/2 first: it gives the median's lower limit.
    median.lower = first_time_at_half(curve.rows, [](const KaplanMeierRow& row) { return log_limit(row, -1.0); });
    median.upper = first_time_at_half(curve.rows, [](const KaplanMeierRow& row) { return log_limit(row, 1.0); });
    return median;
}

bool default_scores(std::span<const GroupRow> groups) {
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].score != static_cast<double>(g)) return false;
    }
    return true;
}

std::vector<std::string> figure_test_lines(std::span<const SchemeReport> schemes, const std::string& scheme,
                                           bool plain_words) {
    const auto it = std::find_if(schemes.begin(), schemes.end(),
                                 [&scheme](const SchemeReport& report) { return report.name == scheme; });
    if (it == schemes.end()) return {};
    const SchemeReport& report = *it;
    char statistic[48];
    std::snprintf(statistic, sizeof statistic, "U = %.4g", report.U.value_or(0.0));
    std::vector<std::string> lines = {
        "Trend test (" + scheme + "): " + statistic,
        std::string(plain_words ? "later groups" : "higher scores") +
            (report.direction == Direction::upper ? ": fewer events than expected" : ": more events than expected"),
    };
    if (report.bound != BoundHit::none) {
        lines.push_back("exact p = " + p_text(report.exact_p()) + " (on a bound)");
    } else {
        lines.push_back("saddlepoint p = " + p_text(report.saddlepoint_p));
        lines.push_back("normal p = " + p_text(report.normal_p));
    }
    return lines;
}

}  // namespace sptrend::cli
