#include "cli/permutation_step.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/data_error.h"
#include "cli/messages.h"
#include "cli/process_memory.h"
#include "model/multivariate_normal.h"
#include "perm/max_test.h"
#include "perm/permutation.h"

namespace sptrend::cli {

namespace {

// The largest sample whose exact distribution is worth estimating when it was not asked
// for: beyond it the estimate alone says no (and the scores need not be kept).
constexpr int32_t largest_sample_to_try_exact = 1000;

// The exact values run unasked when their estimate is below this.
constexpr double seconds_of_exact_by_default = 1.0;

// A Monte Carlo run estimated to take longer says so once before it starts, on a terminal
// (where the progress line then follows) and in a log alike.
constexpr double seconds_worth_announcing = 5.0;

// A duration as a person would say it: seconds, minutes, hours or days.
std::string duration_text(double seconds) {
    char text[64];
    if (seconds < 90.0)
        std::snprintf(text, sizeof text, "%.0f seconds", seconds);
    else if (seconds < 90.0 * 60.0)
        std::snprintf(text, sizeof text, "%.0f minutes", seconds / 60.0);
    else if (seconds < 48.0 * 3600.0)
        std::snprintf(text, sizeof text, "%.1f hours", seconds / 3600.0);
    else
        std::snprintf(text, sizeof text, "%.0f days", seconds / 86400.0);
    return text;
}

// The estimate of a long Monte Carlo run, on standard error.
void announce_long_run(const PermutationInput& input, size_t vectors, int64_t B, int threads) {
    const double seconds = estimate_monte_carlo_seconds(input, static_cast<int>(vectors), B, threads);
    if (!(seconds > seconds_worth_announcing)) return;
    note(std::to_string(B) + " random arrangements (--permutations) of " + std::to_string(input.group.size()) +
         " rows in " + std::to_string(input.group_size.size()) + " groups on " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads") + ": about " + duration_text(seconds));
}

// The progress line on a terminal: the fraction done and the time left, rewritten in place.
class ProgressLine {
public:
    ProgressLine() : shown_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() {
        if (shown_ && written_) std::fputs("\r\033[K", stderr);
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    void operator()(double fraction) {
        if (!shown_ || fraction <= 0.0) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double left = elapsed * (1.0 - fraction) / fraction;
        std::fprintf(stderr, "\rpermutations: %3.0f%% done, about %.0f s left\033[K", 100.0 * fraction, left);
        std::fflush(stderr);
        written_ = true;
    }

private:
    bool shown_;
    bool written_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

bool permutation_needs_scores(const CliOptions& options, int32_t N) {
    if (options.exact || options.permutations > 0 || options.combo) return true;
    return !options.no_exact && N <= largest_sample_to_try_exact;
}

namespace {

// Whether the exact values run although they were not asked for: the estimate puts them
// under a second on one core and within the memory budget. Otherwise, when they would still
// take only a few seconds, a note says so.
bool exact_by_default(const CliOptions& options, int32_t N, const PermutationInput& input,
                      std::span<const std::vector<double>> scores, std::vector<std::string>& notes) {
    if (options.exact || options.no_exact || options.permutations > 0 || N > largest_sample_to_try_exact) return false;
    const ExactWork work = estimate_exact_work(input, scores);
    // Unasked, the budget is also the memory the process can have, without a warning.
    const double budget = std::min(options.exact_memory_gib * 1024.0 * 1024.0 * 1024.0, process_memory().bytes);
    if (exact_fits(work, budget) && estimate_exact_seconds(work) < seconds_of_exact_by_default) {
        notes.push_back(
            "Exact permutation p-values computed as their estimate is under a second (--no-exact "
            "skips them); report the exact p, else the saddlepoint p.");
        return true;
    }
    if (exact_is_quick(work)) {
        notes.push_back(
            "The exact permutation p-values would take a few seconds here: run again with --exact to see them.");
    }
    return false;
}

// The maximum test's statistic over the chosen schemes and its normal p, before any
// arrangement is drawn.
struct ComboSetup {
    std::vector<size_t> chosen;  // indices into the analysis's schemes
    MaxStatistic max;
    ComboReport report;
};

// The permutation covariance of the vectors' U: the sum of the strata's, each from its own rows
// and group counts (labels are permuted within a stratum); one stratum without strata.
std::vector<double> stratified_covariance(const SortedSample& sample, const PermutationInput& input,
                                          std::span<const std::vector<double>> scores) {
    const size_t K = scores.size();
    std::vector<int32_t> start = sample.stratum_start;
    if (start.empty()) start = {0, sample.N};
    std::vector<double> total(K * K, 0.0);
    for (size_t s = 0; s + 1 < start.size(); ++s) {
        const size_t first = static_cast<size_t>(start[s]), end = static_cast<size_t>(start[s + 1]);
        std::vector<int32_t> sizes(input.group_size.size(), 0);
        for (size_t i = first; i < end; ++i) ++sizes[static_cast<size_t>(input.group[i] - 1)];
        std::vector<std::span<const double>> rows;
        for (const auto& score : scores) rows.emplace_back(score.data() + first, end - first);
        const std::vector<double> part = permutation_covariance(sizes, input.coefficient, rows);
        for (size_t k = 0; k < K * K; ++k) total[k] += part[k];
    }
    return total;
}

ComboSetup combo_setup(const CliOptions& options, const SortedSample& sample, const Analysis& analysis,
                       const PermutationInput& input, std::span<const std::vector<double>> scores) {
    ComboSetup setup;
    std::vector<std::vector<double>> chosen_scores;
    std::vector<double> sd;
    for (const std::string& name : *options.combo) {
        for (size_t k = 0; k < analysis.schemes.size(); ++k) {
            if (scheme_name(analysis.schemes[k].scheme) != name) continue;
            if (scores[k].size() != static_cast<size_t>(sample.N)) {
                throw DataError(options.file + ": --combo: the scheme " + name + " has no scores to permute");
            }
            setup.chosen.push_back(k);
            chosen_scores.push_back(scores[k]);
            // The table's sd, on the scale of the coefficients the step works with.
            sd.push_back(std::ldexp(analysis.schemes[k].standard_deviation(), -analysis.trend_scale.exponent));
        }
    }
    setup.max = max_statistic(input, chosen_scores, sd);
    ComboReport& report = setup.report;
    report.schemes = *options.combo;
    report.statistic = setup.max.statistic;
    report.attained_by = report.schemes[setup.max.attained_by];
    const size_t K = chosen_scores.size();
    report.correlation = correlation_of(stratified_covariance(sample, input, chosen_scores), K);
    const BoxProbability normal =
        normal_max_abs_tail(report.correlation, K, report.statistic, normal_tail_tolerance, run_threads(options));
    report.normal_p = normal.outside;
    report.normal_error = normal.error;
    return setup;
}

// The exact p of the maximum by listing the arrangements, or a note that they are too many.
void exact_combo(const PermutationInput& input, std::span<const std::vector<double>> scores, int threads,
                 ComboSetup& setup, std::vector<std::string>& notes) {
    std::vector<std::vector<double>> chosen_scores;
    for (size_t k : setup.chosen) chosen_scores.push_back(scores[k]);
    setup.report.exact_p = exact_max_p(input, chosen_scores, setup.max, threads);
    if (!setup.report.exact_p && input.stratum_start.size() > 2) {
        notes.push_back(
            "--combo: the exact p of the maximum is not listed under strata; only its Monte Carlo value is available "
            "(--permutations B instead of --exact).");
    } else if (!setup.report.exact_p) {
        notes.push_back(
            "--combo: the exact p of the maximum lists every arrangement of the group labels, and here they number "
            "more than 10^7; only its Monte Carlo value is available (--permutations B instead of --exact).");
    }
}

// The Monte Carlo values of every scheme and, with --combo, of the maximum, on the same arrangements.
std::vector<MonteCarloTail> monte_carlo_values(const CliOptions& options, const PermutationInput& input,
                                               std::span<const std::vector<double>> scores,
                                               std::span<const Direction> direction, int threads,
                                               std::optional<ComboSetup>& combo,
                                               const std::function<void(double)>& progress) {
    ProgressLine line;
    auto report_progress = [&line, &progress](double fraction) {
        line(fraction);
        if (progress) progress(fraction);
    };
    if (!combo) {
        return monte_carlo_tails(input, scores, direction, options.permutations, options.seed, threads,
                                 report_progress);
    }
    const MonteCarloMax max = monte_carlo_max(input, scores, direction, combo->chosen, combo->max, options.permutations,
                                              options.seed, threads, report_progress);
    combo->report.perm_p = max.p;
    combo->report.perm_ci_low = max.ci_low;
    combo->report.perm_ci_high = max.ci_high;
    combo->report.perm_B = options.permutations;
    combo->report.perm_seed = options.seed;
    return max.tails;
}

}  // namespace

PermutationStep permutation_values(const CliOptions& options, const SortedSample& sample, const Analysis& analysis,
                                   const std::function<void(double)>& progress) {
    // The steps work with the analysis's scaled coefficients, as the analysis did; the
    // permutation p-values are those of the coefficients as given, and U and its
    // standard deviation are brought back to their scale.
    const std::vector<double> coefficient = analysis.trend_scale.scaled(analysis.group_scores);
    // A stratified sample's labels are permuted within its strata.
    const PermutationInput input{sample.group, sample.group_size, coefficient, sample.stratum_start};
    std::vector<std::vector<double>> scores;
    std::vector<Direction> direction;
    for (const SchemeResult& scheme : analysis.schemes) {
        scores.push_back(scheme.score);
        direction.push_back(scheme.direction);
    }
    PermutationStep step;
    const bool exact = options.exact || exact_by_default(options, sample.N, input, scores, step.notes);
    std::optional<ComboSetup> combo;
    if (options.combo) combo = combo_setup(options, sample, analysis, input, scores);
    if (!exact && options.permutations <= 0) {
        if (combo) {
            step.combo = std::move(combo->report);
            step.notes.push_back(
                "--combo: the p of the maximum is its normal approximation alone; --permutations B gives its "
                "permutation p from the arrangements the schemes share.");
        }
        return step;
    }
    const int threads = run_threads(options);
    step.schemes.resize(scores.size());
    const TrendScale& scale = analysis.trend_scale;
    for (size_t k = 0; k < scores.size(); ++k)
        step.schemes[k].sd = scale.to_coefficients(permutation_moments(input, scores[k]).sd);
    if (exact) {
        // The recursion checks its estimate against the budget before it starts; its
        // message says how much it would need, and the options that help follow.
        const double budget = options.exact_memory_gib * 1024.0 * 1024.0 * 1024.0;
        std::vector<PermutationTail> tails;
        try {
            tails = exact_permutation_tails(input, scores, direction, {.memory_budget = budget, .threads = threads});
        } catch (const ExactBudgetExceeded& error) {
            throw DataError(options.file + ": " + error.what() +
                            " (--exact-memory); use --permutations B for a Monte Carlo estimate instead");
        }
        for (size_t k = 0; k < tails.size(); ++k) {
            step.schemes[k].exact = tails[k];
            step.schemes[k].exact->statistic = scale.to_coefficients(tails[k].statistic);
        }
        if (combo) {
            exact_combo(input, scores, threads, *combo, step.notes);
            step.combo = std::move(combo->report);
        }
        return step;
    }
    announce_long_run(input, scores.size(), options.permutations, threads);
    const std::vector<MonteCarloTail> tails =
        monte_carlo_values(options, input, scores, direction, threads, combo, progress);
    if (combo) step.combo = std::move(combo->report);
    for (size_t k = 0; k < tails.size(); ++k) {
        step.schemes[k].monte_carlo = tails[k];
        step.schemes[k].monte_carlo->statistic = scale.to_coefficients(tails[k].statistic);
    }
    step.notes.push_back("Monte Carlo permutation p-values from " + std::to_string(options.permutations) +
                         " random arrangements of the group labels, seed " + std::to_string(options.seed) +
                         " (--seed); the interval is a 99% Clopper-Pearson interval.");
    return step;
}

}  // namespace sptrend::cli
