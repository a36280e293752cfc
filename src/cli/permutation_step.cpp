#include "cli/permutation_step.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/data_error.h"
#include "cli/messages.h"
#include "cli/process_memory.h"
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
    if (options.exact || options.permutations > 0) return true;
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
    if (!exact && options.permutations <= 0) return step;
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
        return step;
    }
    announce_long_run(input, scores.size(), options.permutations, threads);
    ProgressLine line;
    const std::vector<MonteCarloTail> tails = monte_carlo_tails(
        input, scores, direction, options.permutations, options.seed, threads, [&line, &progress](double fraction) {
            line(fraction);
            if (progress) progress(fraction);
        });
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
