#include "cli/permutation_step.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/data_error.h"
#include "perm/permutation.h"

namespace sptrend::cli {

namespace {

// The largest sample whose exact distribution is worth estimating when it was not asked
// for: beyond it the estimate alone says no.
constexpr int32_t largest_sample_to_suggest_exact = 200;

void set_value(SchemeRow& row, const std::string& key, Value value) {
    for (Field& field : row) {
        if (field.key == key) {
            field.value = std::move(value);
            return;
        }
    }
    row.push_back({key, std::move(value)});
}

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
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
    return options.exact || options.permutations > 0 || N <= largest_sample_to_suggest_exact;
}

void add_permutation_values(const CliOptions& options, const SortedSample& sample, const Analysis& analysis,
                            CliReport& report) {
    const PermutationInput input{sample.group, sample.group_size, analysis.group_scores};
    std::vector<std::vector<double>> scores;
    std::vector<Direction> direction;
    for (const SchemeResult& scheme : analysis.schemes) {
        scores.push_back(scheme.score);
        direction.push_back(scheme.direction);
    }
    const bool asked = options.exact || options.permutations > 0;
    if (!asked) {
        if (sample.N <= largest_sample_to_suggest_exact && exact_is_quick(estimate_exact_work(input, scores))) {
            report.notes.push_back(
                "The exact permutation p-values would take a few seconds here: run again with --exact to see them.");
        }
        return;
    }
    const int threads = run_threads(options);
    for (size_t k = 0; k < scores.size(); ++k) {
        set_value(report.schemes[k], "perm_sd", permutation_moments(input, scores[k]).sd);
    }
    if (options.exact) {
        const double budget = options.exact_memory_gib * 1024.0 * 1024.0 * 1024.0;
        const ExactWork work = estimate_exact_work(input, scores);
        if (!exact_fits(work, budget)) {
            throw DataError(options.file + ": the exact permutation distribution would need about " +
                            gib(work.peak_bytes) + " of memory, more than the budget of " + gib(budget) +
                            " (--exact-memory); use --permutations B for a Monte Carlo estimate instead");
        }
        std::vector<PermutationTail> tails;
        try {
            tails = exact_permutation_tails(input, scores, direction, {.memory_budget = budget, .threads = threads});
        } catch (const ExactBudgetExceeded& error) {
            throw DataError(options.file + ": " + error.what() + "; use --permutations B for a Monte Carlo estimate");
        }
        for (size_t k = 0; k < tails.size(); ++k) {
            set_value(report.schemes[k], "exact_p", tails[k].p);
            set_value(report.schemes[k], "exact_mid_p", tails[k].mid_p);
            set_value(report.schemes[k], "exact_p_two_sided", tails[k].p_two_sided);
        }
        return;
    }
    ProgressLine progress;
    const std::vector<MonteCarloTail> tails =
        monte_carlo_tails(input, scores, direction, options.permutations, options.seed, threads,
                          [&progress](double fraction) { progress(fraction); });
    for (size_t k = 0; k < tails.size(); ++k) {
        SchemeRow& row = report.schemes[k];
        set_value(row, "perm_p", tails[k].p);
        set_value(row, "perm_mid_p", tails[k].mid_p);
        set_value(row, "perm_p_two_sided", tails[k].p_two_sided);
        set_value(row, "perm_ci_low", tails[k].ci_low);
        set_value(row, "perm_ci_high", tails[k].ci_high);
        set_value(row, "perm_B", tails[k].B);
        set_value(row, "perm_seed", static_cast<int64_t>(tails[k].seed));
    }
    report.notes.push_back("Monte Carlo permutation p-values from " + std::to_string(options.permutations) +
                           " random arrangements of the group labels, seed " + std::to_string(options.seed) +
                           " (--seed); the interval is a 99% Clopper-Pearson interval.");
}

}  // namespace sptrend::cli
